// SPDX-License-Identifier: MIT
// The platform's steps on POSIX systems.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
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

// The signals that ask the run to end, and the first of them that arrived
// since prepareProcess(), or 0. Its handler also writes a byte to a pipe of
// the process's own, which a wait for standard input watches, so that a
// signal that comes just before the wait still ends it.
constexpr int kEndSignals[] = {SIGHUP, SIGTERM, SIGINT, SIGQUIT};
volatile sig_atomic_t requestedSignal = 0;
int requestPipe[2] = {-1, -1};

// Whether standard input was a terminal when the run began, and whether a
// hang-up ends the run (it was not ignored then, as nohup ignores it).
bool inputIsTerminal = false;
bool hangUpEnds = false;

void noteEndRequest(int signal) {
  if (requestedSignal == 0) requestedSignal = signal;
  const int saved = errno;
  if (requestPipe[1] >= 0) {
    const ssize_t ignored = write(requestPipe[1], "", 1);
    static_cast<void>(ignored);
  }
  errno = saved;
}

// Opens the pipe that the handler of kEndSignals writes to, on descriptors
// above the standard streams': one of those closed at the start would
// otherwise be the pipe. Without it, a request is seen when the wait ends.
void openRequestPipe() {
  int fds[2] = {-1, -1};
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  for (int i = 0; i < 2; ++i) {
    requestPipe[i] = fds[i] > STDERR_FILENO ? fds[i] : fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
  }
  for (int fd : fds) {
    if (fd <= STDERR_FILENO) close(fd);
  }
}

// Waits until `fd` is ready for `events` (a descriptor left non-blocking by
// another program), or, when `endable`, until an end has been requested.
void waitFor(int fd, short events, bool endable = false) {
  pollfd ready{fd, events, 0};
  while (poll(&ready, 1, -1) < 0 && errno == EINTR && !(endable && requestedSignal != 0)) {
  }
}

// Writes all of `bytes` to `fd`, waiting where it takes no more for now.
// Returns false, with errno set, when the system refuses. When `endable`
// (standard output), a write that cannot go on at once after an end has
// been requested is given up, so that a console that takes nothing cannot
// keep the run from ending.
bool writeAll(int fd, std::string_view bytes, bool endable = false) {
  while (!bytes.empty()) {
    const ssize_t written = write(fd, bytes.data(), bytes.size());
    const bool stopped = endable && requestedSignal != 0;
    if (written > 0) {
      bytes.remove_prefix(static_cast<size_t>(written));
      if (stopped && !bytes.empty()) return false;
    } else if (written < 0 && wouldBlock(errno)) {
      if (stopped) return false;
      waitFor(fd, POLLOUT, endable);
    } else if (written == 0 || errno != EINTR || stopped) {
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

// A descriptor, closed when this goes.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  int get() const { return fd_; }

 private:
  int fd_;
};

// Returns true iff a link owned by `linkOwner` in the folder `holder` is
// not followed, under the rule of fs.protected_symlinks: in a sticky folder
// that everyone may write, only this user's links and the folder owner's
// are.
bool refusedLink(const struct stat& holder, uid_t linkOwner) {
  const bool shared = (holder.st_mode & S_ISVTX) != 0 && (holder.st_mode & S_IWOTH) != 0;
  return shared && linkOwner != geteuid() && linkOwner != holder.st_uid;
}

// Adds the parts of `path` to `pending`, where the next part to walk is the
// last: its first part goes last. Empty parts and "." name the folder they
// are in and are left out.
void addParts(const std::string& path, std::vector<std::string>& pending) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    start = end + 1;
  }
  pending.insert(pending.end(), parts.rbegin(), parts.rend());
}

// The path of `part` in the folder whose path, without links, is `walked`
// ("" for the current folder). Since no part of `walked` is a link, ".."
// is the folder that holds the last one.
std::string partPath(const std::string& walked, const std::string& part) {
  if (part == "..") {
    const bool up = walked.empty() || walked == ".." ||
                    (walked.size() > 3 && walked.compare(walked.size() - 3, 3, "/..") == 0);
    if (up) return walked.empty() ? part : walked + "/" + part;
    if (walked == "/") return walked;
    const std::string folder = folderOf(walked);
    return folder == "." ? "" : folder;
  }
  if (walked.empty()) return part;
  return walked == "/" ? walked + part : walked + "/" + part;
}

// Where a path leads once every link on the way is followed.
struct Resolved {
  Descriptor folder;  // the folder that holds the last part
  std::string name;   // the last part's name in it
  std::string path;   // the whole path, with no link in it
  bool exists = false;
  struct stat info {};  // when it exists: what the last part is
};

// Follows `path` a part at a time, as the system does when it opens a path,
// but applying the rule of fs.protected_symlinks to every link on the way
// (the folders as well as the file), whatever the system's own setting.
// Each part is opened without following it, relative to the folder opened
// before it, so that what is examined is what is used. A part that is not
// there ends the walk with `exists` false.
Status resolve(const std::string& path, Resolved& resolved) {
  const bool absolute = !path.empty() && path[0] == '/';
  std::string walked = absolute ? "/" : "";
  Descriptor folder(open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) {
    const int error = errno;
    return failed(Step::kExamine, absolute ? "/" : ".", error);
  }
  if (path.empty()) return failed(Step::kExamine, path, ENOENT);
  std::vector<std::string> pending;
  addParts(path, pending);
  // A path of the folder alone ("/", "."): the folder is its last part.
  if (pending.empty()) pending.emplace_back(".");
  int links = 0;
  while (!pending.empty()) {
    const std::string part = pending.back();
    pending.pop_back();
    const std::string here = partPath(walked, part);
    Descriptor entry(openat(folder.get(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (entry.get() < 0 || fstat(entry.get(), &info) != 0) {
      const int error = errno;
      if (error != ENOENT) return failed(Step::kExamine, here, error);
      // Not there: what a save would create, in the folder walked so far.
      resolved.path = here;
      for (auto rest = pending.rbegin(); rest != pending.rend(); ++rest) {
        resolved.path = partPath(resolved.path, *rest);
      }
      resolved.name = part;
      resolved.folder = std::move(folder);
      resolved.exists = false;
      return {};
    }
    if (S_ISLNK(info.st_mode)) {
      if (++links > kMaxLinkDepth) return failed(Step::kFollow, path, ELOOP);
      struct stat holder {};
      if (fstat(folder.get(), &holder) != 0) {
        const int error = errno;
        return failed(Step::kExamine, walked.empty() ? "." : walked, error);
      }
      if (refusedLink(holder, info.st_uid)) return failed(Step::kFollowLink, here, EACCES);
      std::string link(static_cast<size_t>(info.st_size) + 256, '\0');
      const ssize_t length = readlinkat(entry.get(), "", link.data(), link.size());
      if (length < 0) {
        const int error = errno;
        return failed(Step::kReadLink, here, error);
      }
      link.resize(static_cast<size_t>(length));
      // A link to nothing leads nowhere, as the system has it.
      if (link.empty()) return failed(Step::kReadLink, here, ENOENT);
      // An absolute link starts again from the root; a relative one goes on
      // from the folder that holds it.
      if (link[0] == '/') {
        folder = Descriptor(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        walked = "/";
        if (folder.get() < 0) {
          const int error = errno;
          return failed(Step::kExamine, walked, error);
        }
      }
      addParts(link, pending);
      if (pending.empty()) pending.emplace_back(".");
      continue;
    }
    if (pending.empty()) {
      resolved.path = here;
      resolved.name = part;
      resolved.folder = std::move(folder);
      resolved.exists = true;
      resolved.info = info;
      return {};
    }
    if (!S_ISDIR(info.st_mode)) return failed(Step::kExamine, here, ENOTDIR);
    folder = std::move(entry);
    walked = here;
  }
  return failed(Step::kExamine, path, ENOENT);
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

// The extended attribute that holds a file's POSIX access control list.
const char kAccessList[] = "system.posix_acl_access";

// Returns true iff the extended attribute `name` goes with a file's content
// to the file that replaces it: those that say who may use the file (an
// access control list, POSIX or NFSv4) or label it for the system's
// security policy (SELinux, Smack), and user attributes, which programs
// keep about the file (Wine and Samba keep its DOS attributes there).
// Others stay behind: a program's capabilities, or an integrity hash of the
// old content.
bool goesWithTheFile(std::string_view name) {
  return name == kAccessList || name == "system.nfs4_acl" || name == "security.selinux" ||
         name == "security.SMACK64" || name.substr(0, 5) == "user.";
}

// The names of the extended attributes of the file that `list` lists into
// a buffer (the file at a path, or an open one), or of none where its file
// system keeps none. Returns false, with errno set, when they cannot be
// listed.
template <typename List>
bool attributeNames(List list, std::vector<std::string>& names) {
  names.clear();
  std::string buffer;
  for (;;) {
    const ssize_t size = list(nullptr, 0);
    if (size < 0) return errno == ENOTSUP || errno == ENOSYS;
    buffer.resize(static_cast<size_t>(size));
    const ssize_t got = size == 0 ? 0 : list(buffer.data(), buffer.size());
    if (got < 0 && errno == ERANGE) continue;  // more of them since
    if (got < 0) return false;
    buffer.resize(static_cast<size_t>(got));
    break;
  }
  for (size_t start = 0; start < buffer.size();) {
    const size_t end = buffer.find('\0', start);
    names.push_back(buffer.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return true;
}

// Gives the new file `fd` at `path` the attributes of the file at `from`
// that go with the file, value for value, and takes away those of its own
// that `from` does not have (a folder's default access list gives a new
// file one). Fails with kGiveAttributes, naming the attribute.
Status copyAttributes(int fd, const std::string& path, const std::string& from) {
  const auto giving = [&](const std::string& name, int error) {
    return Status{Status::kFailed, Step::kGiveAttributes, path, reason(error), name};
  };
  std::vector<std::string> theirs;
  const bool listed = attributeNames(
      [&](char* list, size_t size) { return llistxattr(from.c_str(), list, size); }, theirs);
  if (!listed) return giving({}, errno);
  for (const std::string& name : theirs) {
    if (!goesWithTheFile(name)) continue;
    std::string value;
    ssize_t got = 0;
    do {
      const ssize_t size = lgetxattr(from.c_str(), name.c_str(), nullptr, 0);
      if (size < 0) {
        got = size;
        break;
      }
      value.resize(static_cast<size_t>(size));
      got = lgetxattr(from.c_str(), name.c_str(), value.data(), value.size());
    } while (got < 0 && errno == ERANGE);
    // Gone since it was listed: there is nothing of it to give.
    if (got < 0 && errno == ENODATA) continue;
    if (got < 0) return giving(name, errno);
    value.resize(static_cast<size_t>(got));
    if (fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) != 0) {
      return giving(name, errno);
    }
  }
  std::vector<std::string> own;
  const bool listedOwn =
      attributeNames([&](char* list, size_t size) { return flistxattr(fd, list, size); }, own);
  if (!listedOwn) return giving({}, errno);
  for (const std::string& name : own) {
    if (!goesWithTheFile(name)) continue;
    bool theirsToo = false;
    for (const std::string& other : theirs) theirsToo = theirsToo || other == name;
    if (!theirsToo && fremovexattr(fd, name.c_str()) != 0 && errno != ENODATA) {
      return giving(name, errno);
    }
  }
  return {};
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
  openRequestPipe();
  struct sigaction note {};
  note.sa_handler = noteEndRequest;
  sigfillset(&note.sa_mask);
  // No SA_RESTART: a read that waits for input returns when one arrives.
  note.sa_flags = 0;
  for (int signal : kEndSignals) {
    struct sigaction was {};
    if (sigaction(signal, nullptr, &was) == 0 && was.sa_handler == SIG_IGN) continue;
    sigaction(signal, &note, nullptr);
    if (signal == SIGHUP) hangUpEnds = true;
  }
  inputIsTerminal = isatty(STDIN_FILENO) == 1;
}

EndRequest endRequest() {
  switch (requestedSignal) {
    case 0:
      return EndRequest::kNone;
    case SIGINT:
    case SIGQUIT:
      return EndRequest::kInterrupt;
    default:
      return EndRequest::kClose;
  }
}

namespace {

// Ends the process by `signal`, with its default action, whatever its
// disposition and mask were.
[[noreturn]] void endBy(int signal) {
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signal, &fallback, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  raise(signal);
  // Not reached: the default action of each of these ends the process.
  _exit(128 + signal);
}

}  // namespace

void endAsRequested() {
  const int signal = requestedSignal;
  if (signal == 0) return;
  endBy(signal);
}

void writeStandardOutput(const char* data, size_t size) {
  writeAll(STDOUT_FILENO, std::string_view(data, size), true);
}

OutputWrite writeAnswer(const char* data, size_t size) {
  const bool written = size == 0 ? fcntl(STDOUT_FILENO, F_GETFL) >= 0
                                 : writeAll(STDOUT_FILENO, std::string_view(data, size));
  if (written) return {};
  const int error = errno;
  if (error == EPIPE) return {true, {}};
  return {false, reason(error)};
}

void endForGoneReader() {
  endBy(SIGPIPE);
}

void writeStandardError(std::string_view line) {
  writeAll(STDERR_FILENO, line);
}

InputRead readStandardInput(char* buffer, size_t capacity) {
  for (;;) {
    // Read only once input is there, or the wait would not end with a
    // request that comes just before it: its byte in the pipe ends it.
    pollfd ready[2] = {{STDIN_FILENO, POLLIN, 0}, {requestPipe[0], POLLIN, 0}};
    if (requestedSignal == 0 && poll(ready, 2, -1) < 0 && errno == EINTR) continue;
    if (requestedSignal != 0) return {};
    const ssize_t got = read(STDIN_FILENO, buffer, capacity);
    if (got >= 0) return {static_cast<size_t>(got), {}};
    const int error = errno;
    // A terminal that has gone away fails its reads, and may do so before
    // its SIGHUP has come: that is the hang-up, whichever comes first.
    if (error == EIO && inputIsTerminal && hangUpEnds) {
      noteEndRequest(SIGHUP);
      return {};
    }
    if (!wouldBlock(error) && error != EINTR) return {0, reason(error)};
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
  Resolved resolved;
  Status walked = resolve(path, resolved);
  if (!walked.ok()) return walked;
  target.path = resolved.path;
  if (!resolved.exists) return {};
  const struct stat& info = resolved.info;
  target.exists = true;
  target.regular = S_ISREG(info.st_mode);
  target.access.mode = info.st_mode & 07777;
  target.access.owner = info.st_uid;
  target.access.group = info.st_gid;
  return {};
}

Status checkWritable(const Target& target) {
  if ((target.access.mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
    return {Status::kFailed, Step::kWrite, target.path, kReadOnlyFile, {}};
  }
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

// How a run holds the lock file: by its byte-range lock, or, where the file
// system has none, by having made the file.
constexpr char kHeldByLock = 'L';
constexpr char kHeldByMaking = 'M';

// Claims the open lock file `fd` for a holder of the kind `how`: unless the
// file already says that the other kind holds it, appends `how`, then
// returns 1 iff the first mark in the file is `how`. Where some runs can
// take byte-range locks and others cannot (an NFS client whose lock
// manager is down), a run of each kind could otherwise believe it holds the
// file; the first mark decides between them, since appends come one after
// another. Returns 0 when the other kind holds it, -1 with errno set when
// the file cannot be marked or read.
int claim(int fd, char how) {
  char first = 0;
  ssize_t got = pread(fd, &first, 1, 0);
  if (got < 0) return -1;
  if (got == 1 && first != how) return 0;
  // Opened to append (see FolderLock), so that marks follow one another.
  ssize_t written = 0;
  do {
    written = write(fd, &how, 1);
  } while (written < 0 && errno == EINTR);
  if (written != 1) {
    if (written == 0) errno = EIO;
    return -1;
  }
  got = pread(fd, &first, 1, 0);
  if (got != 1) {
    if (got == 0) errno = EIO;
    return -1;
  }
  return first == how ? 1 : 0;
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
      fd = open(path.c_str(),
                O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode);
      int error = fd < 0 ? errno : 0;
      if (fd < 0 && error == EEXIST) {
        created = false;
        fd = open(path.c_str(), O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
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
      if (locked == 0 && !stillNamed(fd, path)) {
        close(fd);
        fd = -1;
        continue;
      }
      // Where the file system has no byte-range locks (or refuses them),
      // the file is held by the run that made it; one that stands is looked
      // for afresh, until it has gone.
      const bool heldByMaking = locked != 0 && locked != EAGAIN && locked != EACCES && created;
      if (locked == 0 || heldByMaking) {
        const int claimed = claim(fd, locked == 0 ? kHeldByLock : kHeldByMaking);
        if (claimed < 0) {
          const int error = errno;
          close(fd);
          failure_ = failed(Step::kLockFolder, path, error);
          return;
        }
        if (claimed == 1) break;
        // The other kind of run holds it, or one of that kind left it when
        // it was killed: looked for afresh, until it has gone. Only the run
        // that holds it removes it.
        close(fd);
        fd = -1;
        busy = locked == 0 ? State::kLeftBehind : State::kTimedOut;
      } else if (locked != EAGAIN && locked != EACCES) {
        close(fd);
        fd = -1;
        busy = State::kLeftBehind;
      }
      // Otherwise held by another run: the lock is tried again on the same
      // file.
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
  Resolved resolved;
  Status walked = resolve(path, resolved);
  if (!walked.ok()) return walked;
  if (!resolved.exists) return failed(Step::kOpen, path, ENOENT);
  // Only a regular file is opened: a device is never opened at all (its
  // open alone may act, as a tape's rewinds it), unless it takes the name
  // between this look and the open, and then it cannot become the run's
  // controlling terminal, and the look at what was opened refuses it.
  if (S_ISDIR(resolved.info.st_mode)) return failed(Step::kNotRegular, path, EISDIR);
  if (!S_ISREG(resolved.info.st_mode)) {
    return {Status::kFailed, Step::kNotRegular, path, kNotARegularFile, {}};
  }
  // Not blocking on open, so that a FIFO of that name cannot stall it.
  handle_ = openat(resolved.folder.get(), resolved.name.c_str(),
                   O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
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
    // The owner first, since a change of owner clears the set-user-ID and
    // set-group-ID bits.
    if (handOnOwner && fchown(fd, owner, group) != 0) {
      const int error = errno;
      return failed(Step::kGiveOwner, path_, error);
    }
    if (access == Access::kOwnerOnly) {
      mode &= S_IRWXU;
      // Whatever list the folder's default gave it goes, as far as it can:
      // the mode alone says who may use it.
      fremovexattr(fd, kAccessList);
    } else {
      // The group that the system gave the new file, which a set-group-ID
      // folder (or a mount with grpid) makes the folder's. A member of the
      // target's group gives it that group, as an editor would, so that a
      // catalogue shared by a group stays the group's; where this user may
      // not, the file keeps the group it was given, without the group's
      // access, which was the target group's.
      struct stat given {};
      if (fstat(fd, &given) != 0) {
        const int error = errno;
        return failed(Step::kGiveOwner, path_, error);
      }
      if (given.st_gid != group && fchown(fd, static_cast<uid_t>(-1), group) != 0) {
        mode &= ~static_cast<mode_t>(S_IRWXG | S_ISGID);
      }
      Status copied = copyAttributes(fd, path_, target.path);
      if (!copied.ok()) return copied;
    }
  } else if (access == Access::kOwnerOnly) {
    mode &= S_IRWXU;
    fremovexattr(fd, kAccessList);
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

bool standardOutputIsTerminal() {
  return isatty(STDOUT_FILENO) == 1;
}
