// The platform layer on POSIX systems.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform.h"
#include "PlatformShared.h"

const char kPathSeparators[] = "/";

namespace {

// Links are followed this many levels before the save gives up, as the
// system does when it opens a path.
constexpr int kMaxLinkDepth = 40;

// Side files are numbered up to this before the save gives up.
constexpr int kMaxSideFiles = 1000;

std::string reason(int error) {
  return std::strerror(error);
}

// "<what>: <the system's reason>", the form of every failure's report.
std::string failure(const std::string& what, int error) {
  return what + ": " + reason(error);
}

SaveResult notSaved(const std::string& what, int error) {
  return {SaveStatus::kNotSaved, failure(what, error), {}};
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

// Owns an open file descriptor, closing it when it goes unless close() has.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  bool isOpen() const { return fd_ >= 0; }
  int get() const { return fd_; }

  // Closes the descriptor now. Returns false, with errno set, when the
  // system reports a failure (a delayed write error, say).
  bool close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

// A new file that the save is writing: removed when this goes, whatever
// happened, unless it has been renamed into place.
class NewFile {
 public:
  NewFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~NewFile() {
    if (!path_.empty()) unlink(path_.c_str());
  }
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;

  const std::string& path() const { return path_; }
  FileDescriptor& descriptor() { return fd_; }
  // The file is in place under another name: nothing to remove.
  void keep() { path_.clear(); }

 private:
  std::string path_;
  FileDescriptor fd_;
};

// What the new file is to be when it is complete.
struct FinalMetadata {
  mode_t mode = 0;
  bool chown = false;      // only root hands on the owner
  bool keepGroup = false;  // otherwise, try to keep the group
  uid_t owner = 0;
  gid_t group = 0;
};

// The file that a save replaces, found by following links from its path.
struct Target {
  std::string path;
  bool exists = false;  // false: it is to be created (a dangling link's target)
  struct stat info {};  // what it is, when it exists
  std::string problem;  // when it may not be replaced: the step and the reason
};

// Returns true iff the system would refuse to follow the link `link`, whose
// details are `info`: in a sticky folder that everyone may write (such as
// /tmp), a link is followed only when it belongs to this user or to the
// folder's owner, so that nobody can plant one for another user's program.
// This is the rule of Linux's fs.protected_symlinks, kept whatever the
// system's own setting.
bool refusedLink(const std::string& link, const struct stat& info) {
  struct stat folder {};
  if (stat(folderOf(link).c_str(), &folder) != 0) return false;
  const bool shared = (folder.st_mode & S_ISVTX) != 0 && (folder.st_mode & S_IWOTH) != 0;
  return shared && info.st_uid != geteuid() && info.st_uid != folder.st_uid;
}

// Follows `path` through symbolic links to the file that a save replaces.
Target resolveTarget(const std::string& path) {
  Target target;
  target.path = path;
  for (int depth = 0; depth <= kMaxLinkDepth; ++depth) {
    if (lstat(target.path.c_str(), &target.info) != 0) {
      const int error = errno;
      if (error != ENOENT) target.problem = failure("cannot examine " + target.path, error);
      return target;
    }
    if (!S_ISLNK(target.info.st_mode)) {
      target.exists = true;
      return target;
    }
    if (refusedLink(target.path, target.info)) {
      target.problem = failure("cannot follow the link " + target.path, EACCES);
      return target;
    }
    std::string link(static_cast<size_t>(target.info.st_size) + 256, '\0');
    const ssize_t length = readlink(target.path.c_str(), link.data(), link.size());
    if (length < 0) {
      const int error = errno;
      target.problem = failure("cannot read the link " + target.path, error);
      return target;
    }
    link.resize(static_cast<size_t>(length));
    // A relative link is relative to the folder that holds it.
    target.path = link.empty() || link[0] == '/' ? link : pathIn(folderOf(target.path), link);
  }
  target.problem = failure("cannot follow " + path, ELOOP);
  return target;
}

// The time since `start`, on the monotonic clock.
long long elapsedMilliseconds(const timespec& start) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec - start.tv_sec) * 1000 +
         (now.tv_nsec - start.tv_nsec) / 1000000;
}

// Holds the save's lock on a folder, for as long as it lives: one advisory
// lock on the folder itself, so that no lock file is ever left behind.
// The descriptor serves to flush the folder too.
class FolderLock {
 public:
  explicit FolderLock(const std::string& folder)
      : fd_(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (!fd_.isOpen()) {
      error_ = errno;
      return;
    }
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    while (flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
      const int failed = errno;
      if (failed == EINTR) continue;
      if (wouldBlock(failed)) {
        if (elapsedMilliseconds(start) >= kLockWaitMilliseconds) {
          timedOut_ = true;
          return;
        }
        const timespec pause{0, 20000000};  // 20 ms
        nanosleep(&pause, nullptr);
        continue;
      }
      // A file system that has no such locks (NFS emulates them with locks
      // that a folder cannot take) still lets the save go ahead: the check
      // against what was loaded is made all the same.
      if (failed != ENOLCK && failed != EOPNOTSUPP && failed != EBADF && failed != EINVAL) {
        error_ = failed;
      }
      return;
    }
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

  // 0 when the save may go ahead (locked, or on a file system without such
  // locks); otherwise the system's error.
  int error() const { return error_; }
  // True when the lock stayed held by another for kLockWaitMilliseconds.
  bool timedOut() const { return timedOut_; }
  int fd() const { return fd_.get(); }

 private:
  FileDescriptor fd_;
  int error_ = 0;
  bool timedOut_ = false;
};

// Removes what earlier saves into the folder left when they were killed
// before their rename: files named as temporaryName names them. Under the
// lock no other save is writing one.
void removeLeftovers(int folder) {
  const int listing = fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (listing < 0) return;
  DIR* entries = fdopendir(listing);
  if (entries == nullptr) {
    close(listing);
    return;
  }
  while (const dirent* entry = readdir(entries)) {
    if (isTemporaryName(entry->d_name)) unlinkat(folder, entry->d_name, 0);
  }
  closedir(entries);
}

// Returns true iff the file at `path` holds exactly `bytes`.
bool holdsExactly(const std::string& path, std::string_view bytes) {
  FileDescriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.isOpen()) return false;
  char buffer[65536];
  for (;;) {
    const ssize_t got = read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return bytes.empty();
    const size_t size = static_cast<size_t>(got);
    if (size > bytes.size() || bytes.compare(0, size, std::string_view(buffer, size)) != 0) {
      return false;
    }
    bytes.remove_prefix(size);
  }
}

// Returns why the target is no longer what `seen` describes, or an empty
// text when it is. A target that cannot be examined may have changed.
std::string changeSinceLoad(const Target& target, const FileSnapshot& seen) {
  struct stat now {};
  bool present = true;
  if (stat(target.path.c_str(), &now) != 0) {
    const int error = errno;
    if (error != ENOENT) return failure("cannot examine " + target.path, error);
    present = false;
  }
  switch (changeSince(seen, present, present ? identityOf(now) : FileIdentity())) {
    case Change::kNone:
      return {};
    case Change::kChanged:
      return kChangedSinceLoad;
    case Change::kMaybe:
      return holdsExactly(target.path, seen.bytes) ? "" : kChangedSinceLoad;
  }
  return kChangedSinceLoad;
}

// Writes `pieces` into `file`, gives it its final metadata, flushes it and
// closes it. Returns an empty text, or the step that failed and the reason.
std::string fill(NewFile& file, const std::vector<std::string_view>& pieces,
                 const FinalMetadata& final) {
  const int fd = file.descriptor().get();
  // Each failing call's errno is taken before anything else can change it.
  if (!std::all_of(pieces.begin(), pieces.end(),
                   [fd](std::string_view piece) { return writeAll(fd, piece); })) {
    const int error = errno;
    return failure("cannot write " + file.path(), error);
  }
  // The owner first, since a change of owner clears the set-user-ID and
  // set-group-ID bits; the mode after the last write, which clears them too.
  if (final.chown && fchown(fd, final.owner, final.group) != 0) {
    const int error = errno;
    return failure("cannot give the file's owner to " + file.path(), error);
  }
  // A member of the file's group keeps it, as an editor would, so that a
  // catalogue shared by a group stays the group's; where this user may not,
  // the file takes this user's group, as any new file does, without the
  // group's access.
  // The group's permission bits were given to the target's group, so they
  // go when the file cannot be that group's.
  mode_t mode = final.mode;
  if (final.keepGroup && fchown(fd, static_cast<uid_t>(-1), final.group) != 0) {
    mode &= ~static_cast<mode_t>(S_IRWXG | S_ISGID);
  }
  if (fchmod(fd, mode) != 0) {
    const int error = errno;
    return failure("cannot give the file's permissions to " + file.path(), error);
  }
  if (fsync(fd) != 0) {
    const int error = errno;
    return failure("cannot flush to disk " + file.path(), error);
  }
  if (!file.descriptor().close()) {
    const int error = errno;
    return failure("cannot close " + file.path(), error);
  }
  return {};
}

// Opens a new file at `path` for this user alone; it gets its final
// permissions only once it is complete, so nobody else can open it before.
int createExclusive(const std::string& path) {
  return open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
}

// The result of a save that could keep its content neither in place of the
// target (`why`) nor beside it (`problem`).
SaveResult notKept(const std::string& why, const std::string& problem) {
  return {SaveStatus::kNotSaved, why + "; nor can a new file be made beside it: " + problem, {}};
}

// Gives the complete, flushed `file` the name of the smallest free side file
// beside `target` as a second link, which never replaces an existing file.
// Returns that name; empty when no link can be made here (a file system
// without them) or every number is taken.
std::string linkBeside(const NewFile& file, const std::string& target) {
  for (int number = 1; number <= kMaxSideFiles; ++number) {
    std::string side = sideFileName(target, number);
    if (link(file.path().c_str(), side.c_str()) == 0) return side;
    if (errno != EEXIST) return {};
  }
  return {};
}

// Writes the content to a new side file beside `target`, with the smallest
// number that is free, and flushes it and its folder. Returns the result
// that says where it is, or why it is not.
SaveResult keepBeside(const std::string& target, const std::vector<std::string_view>& pieces,
                      const FinalMetadata& final, int folder, const std::string& why) {
  // The content is made whole and flushed under a temporary name first and
  // only then given the side file's name, so that a save killed on the way
  // leaves a leftover that the next save removes, never a side file that
  // holds part of a catalogue.
  {
    std::string name = temporaryName(folderOf(target));
    const int fd = createExclusive(name);
    if (fd >= 0) {
      NewFile file(std::move(name), fd);
      if (fill(file, pieces, final).empty()) {
        const std::string side = linkBeside(file, target);
        if (!side.empty()) {
          fsync(folder);
          return {SaveStatus::kKeptBeside, why, side};
        }
      }
    }
  }
  // Where that cannot be done, the side file is written under its own name.
  for (int number = 1; number <= kMaxSideFiles; ++number) {
    const std::string side = sideFileName(target, number);
    const int fd = createExclusive(side);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) {
      const int error = errno;
      return notKept(why, failure("cannot create " + side, error));
    }
    NewFile file(side, fd);
    const std::string problem = fill(file, pieces, final);
    if (!problem.empty()) return notKept(why, problem);
    file.keep();
    fsync(folder);
    return {SaveStatus::kKeptBeside, why, side};
  }
  return notSaved(why + "; nor can a new file be made beside it", EEXIST);
}

// The metadata that the new content gets: the target's, or those of a new
// file (0666 less the umask).
mode_t newFileMode() {
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

FinalMetadata finalMetadata(const Target& target) {
  FinalMetadata final;
  if (target.exists) {
    final.mode = target.info.st_mode & 07777;
    final.chown = geteuid() == 0;
    final.keepGroup = !final.chown && target.info.st_gid != getegid();
    final.owner = target.info.st_uid;
    final.group = target.info.st_gid;
  } else {
    final.mode = newFileMode();
  }
  return final;
}

// The metadata of a side file: a new file of this run's own, never another
// user's (the target may have been put there by anyone), and never more
// open than either the target or a new file.
FinalMetadata sideFileMetadata(const Target& target) {
  FinalMetadata side;
  side.mode = newFileMode();
  if (target.exists) {
    side.mode &= target.info.st_mode | S_IRUSR | S_IWUSR;
    side.keepGroup = target.info.st_gid != getegid();
    side.group = target.info.st_gid;
  }
  return side;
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
  // names that still differ; creating the file exclusively keeps it safe.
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

FileRead readWholeFile(const std::string& path) {
  // Not blocking on open, so that a FIFO of that name cannot stall start-up.
  FileDescriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.isOpen()) {
    const int error = errno;
    if (error == ENOENT) return {ReadStatus::kMissing, {}, {}, {}};
    return {ReadStatus::kFailed, {}, {}, reason(error)};
  }
  struct stat info {};
  if (fstat(fd.get(), &info) != 0) {
    const int error = errno;
    return {ReadStatus::kFailed, {}, {}, reason(error)};
  }
  if (S_ISDIR(info.st_mode)) return {ReadStatus::kFailed, {}, {}, reason(EISDIR)};
  if (!S_ISREG(info.st_mode)) return {ReadStatus::kFailed, {}, {}, "not a regular file"};

  // One buffer of the file's size and a byte more, so that the read that
  // finds the end needs no room of its own; a file that grows meanwhile gets
  // a larger one. Left uninitialised: the file's bytes fill it.
  size_t capacity = static_cast<size_t>(info.st_size) + 1;
  std::unique_ptr<char[]> buffer(new char[capacity]);
  size_t size = 0;
  for (;;) {
    if (size == capacity) {
      std::unique_ptr<char[]> larger(new char[2 * capacity]);
      std::memcpy(larger.get(), buffer.get(), size);
      buffer = std::move(larger);
      capacity *= 2;
    }
    const ssize_t got = read(fd.get(), buffer.get() + size, capacity - size);
    if (got > 0) {
      size += static_cast<size_t>(got);
    } else if (got == 0) {
      // What was read is what the save compares with later: the identity
      // is taken again, in case the file changed while it was read.
      if (fstat(fd.get(), &info) == 0) {
        // Its size is what was read: a file that another program was
        // still writing then is bigger now, and so counts as changed.
        FileIdentity identity = identityOf(info);
        identity.size = size;
        return {ReadStatus::kRead, FileContent(std::move(buffer), size), identity, {}};
      }
      const int error = errno;
      return {ReadStatus::kFailed, FileContent(std::move(buffer), size), {}, reason(error)};
    } else if (errno != EINTR) {
      const int error = errno;
      return {ReadStatus::kFailed, FileContent(std::move(buffer), size), {}, reason(error)};
    }
  }
}

SaveResult replaceFile(const std::string& path, const std::vector<std::string_view>& pieces,
                       const FileSnapshot& seen) {
  const Target target = resolveTarget(path);
  if (!target.problem.empty()) return {SaveStatus::kNotSaved, target.problem, {}};
  if (target.exists && !S_ISREG(target.info.st_mode)) {
    return {SaveStatus::kNotSaved, target.path + " is not a regular file", {}};
  }
  // The rename would replace a read-only file too; refuse it as the system
  // refuses to open such a file for writing.
  if (target.exists && faccessat(AT_FDCWD, target.path.c_str(), W_OK, AT_EACCESS) != 0) {
    const int error = errno;
    return notSaved("cannot write " + target.path, error);
  }

  const std::string folder = folderOf(target.path);
  const FolderLock lock(folder);
  if (lock.error() != 0) return notSaved("cannot lock the folder " + folder, lock.error());
  const FinalMetadata side = sideFileMetadata(target);
  // A run that changed nothing has nothing to keep beside a file that
  // another has changed: that file already holds all it had. (Compared
  // only then: it costs a pass over the whole catalogue.)
  const auto unchanged = [&] { return !seen.edited || sameBytes(pieces, seen.bytes); };
  if (lock.timedOut()) {
    if (unchanged()) return {SaveStatus::kSaved, {}, {}};
    return keepBeside(target.path, pieces, side, lock.fd(), kLockHeldElsewhere);
  }
  removeLeftovers(lock.fd());
  const std::string change = changeSinceLoad(target, seen);
  if (!change.empty()) {
    if (unchanged()) return {SaveStatus::kSaved, {}, {}};
    return keepBeside(target.path, pieces, side, lock.fd(), change);
  }
  const FinalMetadata final = finalMetadata(target);

  std::string name = temporaryName(folder);
  const int fd = createExclusive(name);
  if (fd < 0) {
    const int error = errno;
    return notSaved("cannot create a new file in " + folder, error);
  }
  NewFile file(std::move(name), fd);
  const std::string problem = fill(file, pieces, final);
  if (!problem.empty()) return {SaveStatus::kNotSaved, problem, {}};
  if (rename(file.path().c_str(), target.path.c_str()) != 0) {
    const int error = errno;
    return keepBeside(target.path, pieces, side, lock.fd(),
                      failure("cannot rename " + file.path() + " to " + target.path, error));
  }
  file.keep();
  if (fsync(lock.fd()) != 0) {
    const int error = errno;
    return {SaveStatus::kSavedNotDurable,
            failure("cannot flush the folder " + folder + " to disk", error),
            {}};
  }
  return {SaveStatus::kSaved, {}, {}};
}

bool standardOutputIsTerminal() {
  return isatty(STDOUT_FILENO) == 1;
}
