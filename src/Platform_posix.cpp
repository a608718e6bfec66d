// The platform's steps on POSIX systems.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "Path.h"
#include "Platform.h"

const char kPathSeparators[] = "/";

namespace {

// Links are followed this many levels before a path is given up, as the
// system does when it opens one.
constexpr int kMaxLinkDepth = 40;

std::string reason(int error) {
  return std::strerror(error);
}

// The failure of `step` on `file` with the system's `error`.
Status failed(Step step, const std::string& file, int error) {
  const Status::Code code = error == ENOENT   ? Status::kNotFound
                            : error == EEXIST ? Status::kExists
                                              : Status::kFailed;
  return {code, step, file, reason(error), {}};
}

bool wouldBlock(int error) {
  return error == EAGAIN || error == EWOULDBLOCK;
}

// Waits until `fd` is ready for `events` (a descriptor left non-blocking by
// another program).
void waitFor(int fd, short events) {
  pollfd ready{fd, events, 0};
  while (poll(&ready, 1, -1) < 0 && errno == EINTR) {
  }
}

// Writes all of `bytes` to `fd`, waiting where it takes no more for now.
// Returns false, with errno set, when the system refuses.
bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = write(fd, bytes.data(), bytes.size());
    if (written > 0) {
      bytes.remove_prefix(static_cast<size_t>(written));
    } else if (written < 0 && wouldBlock(errno)) {
      waitFor(fd, POLLOUT);
    } else if (written == 0 || errno != EINTR) {
      if (written == 0) errno = EIO;
      return false;
    }
  }
  return true;
}

FileIdentity identityOf(const struct stat& info) {
  FileIdentity identity;
  identity.device = static_cast<unsigned long long>(info.st_dev);
  identity.file = static_cast<unsigned long long>(info.st_ino);
  identity.size = static_cast<unsigned long long>(info.st_size);
  identity.modified = static_cast<long long>(info.st_mtim.tv_sec) * 1000000000LL +
                      static_cast<long long>(info.st_mtim.tv_nsec);
  identity.changed = static_cast<long long>(info.st_ctim.tv_sec) * 1000000000LL +
                     static_cast<long long>(info.st_ctim.tv_nsec);
  return identity;
}

int descriptor(std::intptr_t handle) {
  return static_cast<int>(handle);
}

// Returns true iff the system would refuse to follow the link `link`, whose
// details are `info`, under the rule of fs.protected_symlinks.
bool refusedLink(const std::string& link, const struct stat& info) {
  struct stat folder {};
  if (stat(folderOf(link).c_str(), &folder) != 0) return false;
  const bool shared = (folder.st_mode & S_ISVTX) != 0 && (folder.st_mode & S_IWOTH) != 0;
  return shared && info.st_uid != geteuid() && info.st_uid != folder.st_uid;
}

// The time since `start`, on the monotonic clock.
long long elapsedMilliseconds(const timespec& start) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec - start.tv_sec) * 1000 +
         (now.tv_nsec - start.tv_nsec) / 1000000;
}

// The permission bits of a new file: 0666 less the umask.
mode_t newFileMode() {
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

// The signal state that holdSignals() replaced, for releaseSignals().
sigset_t heldMask;
struct sigaction heldFileSizeAction {};

}  // namespace

const char* textNewline() {
  return "\n";
}

void prepareProcess() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
}

void writeStandardOutput(const char* data, size_t size) {
  writeAll(STDOUT_FILENO, std::string_view(data, size));
}

void writeStandardError(std::string_view line) {
  writeAll(STDERR_FILENO, line);
}

InputRead readStandardInput(char* buffer, size_t capacity) {
  for (;;) {
    const ssize_t got = read(STDIN_FILENO, buffer, capacity);
    if (got >= 0) return {static_cast<size_t>(got), {}};
    const int error = errno;
    if (wouldBlock(error)) {
      waitFor(STDIN_FILENO, POLLIN);
    } else if (error != EINTR) {
      return {0, reason(error)};
    }
  }
}

void holdSignals() {
  sigset_t blocked;
  sigfillset(&blocked);
  // What cannot be held, the faults that the program itself would raise,
  // and XFSZ, which is ignored instead: held, it would still end the
  // program once let through.
  for (int kept : {SIGKILL, SIGSTOP, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGXFSZ}) {
    sigdelset(&blocked, kept);
  }
  sigprocmask(SIG_BLOCK, &blocked, &heldMask);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGXFSZ, &ignore, &heldFileSizeAction);
}

void releaseSignals() {
  sigaction(SIGXFSZ, &heldFileSizeAction, nullptr);
  sigprocmask(SIG_SETMASK, &heldMask, nullptr);
}

void fillRandom(unsigned char* bytes, size_t size) {
  while (size > 0) {
    const ssize_t got = getrandom(bytes, size, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    bytes += got;
    size -= static_cast<size_t>(got);
  }
  // Without the system's source (a kernel too old for it) the clock gives
  // bytes that still differ.
  if (size > 0) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    unsigned long long seed = static_cast<unsigned long long>(now.tv_nsec) ^
                              (static_cast<unsigned long long>(getpid()) << 32);
    for (; size > 0; --size, ++bytes) {
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      *bytes = static_cast<unsigned char>(seed >> 56);
    }
  }
}

Status findTarget(const std::string& path, Target& target) {
  target = Target();
  target.path = path;
  struct stat info {};
  for (int depth = 0; depth <= kMaxLinkDepth; ++depth) {
    if (lstat(target.path.c_str(), &info) != 0) {
      const int error = errno;
      if (error == ENOENT) return {};
      return failed(Step::kExamine, target.path, error);
    }
    if (!S_ISLNK(info.st_mode)) {
      target.exists = true;
      target.regular = S_ISREG(info.st_mode);
      target.access.mode = info.st_mode & 07777;
      target.access.owner = info.st_uid;
      target.access.group = info.st_gid;
      return {};
    }
    if (refusedLink(target.path, info)) return failed(Step::kFollowLink, target.path, EACCES);
    std::string link(static_cast<size_t>(info.st_size) + 256, '\0');
    const ssize_t length = readlink(target.path.c_str(), link.data(), link.size());
    if (length < 0) {
      const int error = errno;
      return failed(Step::kReadLink, target.path, error);
    }
    link.resize(static_cast<size_t>(length));
    // A relative link is relative to the folder that holds it.
    target.path = link.empty() || link[0] == '/' ? link : pathIn(folderOf(target.path), link);
  }
  return failed(Step::kFollow, path, ELOOP);
}

Status checkWritable(const Target& target) {
  if (faccessat(AT_FDCWD, target.path.c_str(), W_OK, AT_EACCESS) == 0) return {};
  const int error = errno;
  return failed(Step::kWrite, target.path, error);
}

Status identityAt(const std::string& path, FileIdentity& identity) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) {
    const int error = errno;
    return failed(Step::kExamine, path, error);
  }
  identity = identityOf(info);
  return {};
}

std::vector<std::string> filesIn(const std::string& folder) {
  std::vector<std::string> names;
  DIR* entries = opendir(folder.c_str());
  if (entries == nullptr) return names;
  while (const dirent* entry = readdir(entries)) names.emplace_back(entry->d_name);
  closedir(entries);
  return names;
}

void removeFile(const std::string& path) {
  unlink(path.c_str());
}

Status renameOver(const std::string& from, const std::string& to) {
  if (rename(from.c_str(), to.c_str()) == 0) return {};
  const int error = errno;
  Status failure = failed(Step::kRename, from, error);
  failure.other = to;
  return failure;
}

Status publish(const std::string& from, const std::string& to) {
  // A second name, which link() never gives over an existing file; then
  // the first goes.
  if (link(from.c_str(), to.c_str()) != 0) {
    const int error = errno;
    Status failure = failed(Step::kRename, from, error);
    failure.other = to;
    return failure;
  }
  unlink(from.c_str());
  return {};
}

Status flushFolder(const std::string& folder) {
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 && errno == EACCES) {
    // A folder that this user may write but not read (mode 0300) cannot
    // be opened; sync() writes every file system out, and waits for it.
    sync();
    return {};
  }
  if (fd < 0 || fsync(fd) != 0) {
    const int error = errno;
    if (fd >= 0) close(fd);
    return failed(Step::kFlushFolder, folder, error);
  }
  close(fd);
  return {};
}

namespace {

// How long a save waits between looks at a lock that another run holds.
constexpr long kLockPauseNanoseconds = 20000000;  // 20 ms

// Takes a write lock on the whole of the open file `fd` without waiting:
// the open file description's own (F_OFD_SETLK), which the kernel lets go
// when the description is closed and no other descriptor shares, where the
// kernel has such locks; otherwise the process's (F_SETLK). Returns 0, or
// the system's error.
int lockWhole(int fd) {
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
#ifdef F_OFD_SETLK
  for (;;) {
    if (fcntl(fd, F_OFD_SETLK, &whole) == 0) return 0;
    if (errno != EINTR) break;
  }
  // EINVAL: a kernel older than these locks.
  if (errno != EINVAL) return errno;
#endif
  while (fcntl(fd, F_SETLK, &whole) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// Returns true iff the open file `fd` is still the one that `path` names:
// a run that held it may have removed it, as each does when it lets go,
// while this one waited for it.
bool stillNamed(int fd, const std::string& path) {
  struct stat open {};
  struct stat named {};
  return fstat(fd, &open) == 0 && lstat(path.c_str(), &named) == 0 && open.st_dev == named.st_dev &&
         open.st_ino == named.st_ino;
}

}  // namespace

// A lock file beside the target rather than a lock on the folder itself:
// opening it needs no permission to read the folder, and nobody who may
// only read can open it to lock it, as anyone can a folder; and a network
// file system passes byte-range locks on files to its server (NFS's lock
// manager), where a folder's flock() stays on one machine.
FolderLock::FolderLock(const std::string& path, const Target& target, int waitMilliseconds)
    : path_(path) {
  mode_t mode = S_IRUSR | S_IWUSR;
  if (target.exists && (target.access.mode & S_IWGRP) != 0) mode |= S_IRGRP | S_IWGRP;
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  int fd = -1;
  bool created = false;
  for (;;) {
    State busy = State::kTimedOut;
    if (fd < 0) {
      // Made anew where there is none, so that this run knows it made it.
      created = true;
      fd =
          open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode);
      int error = fd < 0 ? errno : 0;
      if (fd < 0 && error == EEXIST) {
        created = false;
        fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        error = fd < 0 ? errno : 0;
        // Removed meanwhile by the run that held it.
        if (fd < 0 && error == ENOENT) continue;
      }
      if (fd < 0) {
        if (error == ELOOP) {
          failure_ = failed(Step::kFollowLink, path, error);
          return;
        }
        if (created) {
          failure_ = failed(Step::kCreateIn, folderOf(path), error);
          return;
        }
        failure_ = failed(Step::kLockFolder, path, error);
        // Another user's lock file, which that user's run may hold, is
        // waited for as a lock is.
        if (error != EACCES) return;
        busy = State::kFailed;
      }
      struct stat info {};
      if (fd >= 0 && created) {
        // The bits exactly, whatever the umask; the group's only for the
        // target's own group.
        mode_t exact = mode;
        if ((exact & S_IWGRP) != 0 &&
            fchown(fd, static_cast<uid_t>(-1), static_cast<gid_t>(target.access.group)) != 0) {
          exact = S_IRUSR | S_IWUSR;
        }
        fchmod(fd, exact);
      } else if (fd >= 0 && (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))) {
        // Something else of that name, which is never taken for a lock file.
        close(fd);
        failure_ = {Status::kFailed, Step::kLockFolder, path, kNotARegularFile, {}};
        return;
      }
    }
    if (fd >= 0) {
      const int locked = lockWhole(fd);
      if (locked == 0) {
        if (stillNamed(fd, path)) break;
        close(fd);
        fd = -1;
        continue;
      }
      // Held by another run: the lock is tried again on the same file.
      if (locked != EAGAIN && locked != EACCES) {
        // Where the file system has no byte-range locks (or refuses them),
        // the file is held by the run that made it; one that stands is
        // looked for afresh, until it has gone.
        if (created) break;
        close(fd);
        fd = -1;
        busy = State::kLeftBehind;
      }
    }
    if (elapsedMilliseconds(start) >= waitMilliseconds) {
      if (fd >= 0) close(fd);
      state_ = busy;
      return;
    }
    const timespec pause{0, kLockPauseNanoseconds};
    nanosleep(&pause, nullptr);
  }
  handle_ = fd;
  state_ = State::kHeld;
}

FolderLock::~FolderLock() {
  if (handle_ < 0) return;
  // Removed while it is still held, so that a run waiting on this file
  // finds, once it has the lock, that the file has gone and makes another.
  unlink(path_.c_str());
  close(descriptor(handle_));
}

InputFile::~InputFile() {
  if (handle_ >= 0) close(descriptor(handle_));
}

Status InputFile::open(const std::string& path) {
  path_ = path;
  // Not blocking on open, so that a FIFO of that name cannot stall it.
  handle_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (handle_ >= 0) return {};
  const int error = errno;
  return failed(Step::kOpen, path, error);
}

Status InputFile::identity(FileIdentity& identity) const {
  struct stat info {};
  if (fstat(descriptor(handle_), &info) != 0) {
    const int error = errno;
    return failed(Step::kExamine, path_, error);
  }
  if (S_ISDIR(info.st_mode)) return failed(Step::kNotRegular, path_, EISDIR);
  if (!S_ISREG(info.st_mode))
    return {Status::kFailed, Step::kNotRegular, path_, kNotARegularFile, {}};
  identity = identityOf(info);
  return {};
}

Status InputFile::read(char* buffer, size_t capacity, size_t& got) {
  for (;;) {
    const ssize_t size = ::read(descriptor(handle_), buffer, capacity);
    if (size >= 0) {
      got = static_cast<size_t>(size);
      return {};
    }
    const int error = errno;
    if (error != EINTR) return failed(Step::kRead, path_, error);
  }
}

NewFile::~NewFile() {
  if (!path_.empty()) unlink(path_.c_str());
  if (handle_ >= 0) close(descriptor(handle_));
}

Status NewFile::create(const std::string& path) {
  handle_ = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (handle_ < 0) {
    const int error = errno;
    return failed(Step::kCreate, path, error);
  }
  path_ = path;
  return {};
}

Status NewFile::write(std::string_view bytes) {
  if (writeAll(descriptor(handle_), bytes)) return {};
  const int error = errno;
  return failed(Step::kWrite, path_, error);
}

Status NewFile::finish(const Target& target, Access access) {
  const int fd = descriptor(handle_);
  mode_t mode = newFileMode();
  if (target.exists) {
    const uid_t owner = static_cast<uid_t>(target.access.owner);
    const gid_t group = static_cast<gid_t>(target.access.group);
    const bool likeTarget = access == Access::kLikeTarget;
    mode = likeTarget ? target.access.mode : mode & (target.access.mode | S_IRUSR | S_IWUSR);
    const bool handOnOwner = likeTarget && geteuid() == 0;
    const bool keepGroup = !handOnOwner && group != getegid();
    // The owner first, since a change of owner clears the set-user-ID and
    // set-group-ID bits.
    if (handOnOwner && fchown(fd, owner, group) != 0) {
      const int error = errno;
      return failed(Step::kGiveOwner, path_, error);
    }
    // A member of the target's group keeps it, as an editor would, so that
    // a catalogue shared by a group stays the group's; where this user may
    // not, the file takes this user's group, as any new file does, without
    // the group's access, which was the target group's.
    if (keepGroup && fchown(fd, static_cast<uid_t>(-1), group) != 0) {
      mode &= ~static_cast<mode_t>(S_IRWXG | S_ISGID);
    }
  }
  if (fchmod(fd, mode) != 0) {
    const int error = errno;
    return failed(Step::kGivePermissions, path_, error);
  }
  if (fsync(fd) != 0) {
    const int error = errno;
    return failed(Step::kFlush, path_, error);
  }
  handle_ = -1;
  if (close(fd) != 0) {
    const int error = errno;
    return failed(Step::kClose, path_, error);
  }
  return {};
}
