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
#include <cstdio>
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
  const Status::Code code = error == ENOENT         ? Status::kNotFound
                            : error == EEXIST       ? Status::kExists
                            : error == ENAMETOOLONG ? Status::kTooLong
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
  // Gives up the descriptor, which the caller then closes.
  int release() { return std::exchange(fd_, -1); }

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

bool fillRandom(unsigned char* bytes, size_t size) {
  while (size > 0) {
    const ssize_t got = getrandom(bytes, size, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    bytes += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}

size_t nameLimit(const std::string& folder) {
  const long limit = pathconf(folder.c_str(), _PC_NAME_MAX);
  return limit > 0 ? static_cast<size_t>(limit) : 255;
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

Status publish(const std::string& from, const std::string& to) {
  // A second name, which link() never gives over an existing file; then
  // the first goes. A file system without hard links (FAT, some FUSE file
  // systems) may still rename without replacing.
  int error = 0;
  if (link(from.c_str(), to.c_str()) == 0) {
    unlink(from.c_str());
    return {};
  }
  error = errno;
  if (error == EPERM || error == EOPNOTSUPP || error == ENOSYS) {
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    // EINVAL: a file system that cannot rename without replacing either.
    if (errno != EINVAL && errno != ENOSYS) error = errno;
  }
  Status failure = failed(Step::kRename, from, error);
  failure.other = to;
  return failure;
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

// The byte kSaveLockByte, for a lock of `type` (F_WRLCK, F_RDLCK).
struct flock saveByte(short type) {
  struct flock range {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = static_cast<off_t>(kSaveLockByte);
  range.l_len = 1;
  return range;
}

// Tries to take a lock of `type` (F_WRLCK, F_RDLCK) on kSaveLockByte of the
// open file `fd`, without waiting: the open file description's own
// (F_OFD_SETLK), which the kernel lets go when the last descriptor that
// shares the description is closed, and which no other descriptor of this
// process closing the file lets go, as it would a process's lock. Returns
// 0, or the system's error.
int lockSaveByte(int fd, short type) {
  struct flock range = saveByte(type);
  while (fcntl(fd, F_OFD_SETLK, &range) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// Returns true iff `error`, from a lock, says that another program holds
// one that keeps it off; any other (ENOLCK, EOPNOTSUPP, EINVAL from a kernel
// older than open file description locks, EIO from a file server) says that
// no lock can be had there.
bool lockedElsewhere(int error) {
  return error == EAGAIN || error == EACCES;
}

// Returns 1 iff `path`, which has no link in it, still names the open file
// `fd`, 0 if it names another or none, and -1 with errno set when it cannot
// be looked at.
int stillNamed(int fd, const std::string& path) {
  struct stat open {};
  struct stat named {};
  if (fstat(fd, &open) != 0) return -1;
  if (lstat(path.c_str(), &named) != 0) return errno == ENOENT ? 0 : -1;
  return open.st_dev == named.st_dev && open.st_ino == named.st_ino ? 1 : 0;
}

// Returns true iff a file of `uid` may be a save's own, of a file whose
// owner is `owner`: this user's, the owner's or root's (who may save it
// with sudo), so that nobody else can put one there to hold a save off.
bool savedBy(uid_t uid, uid_t owner) {
  return uid == geteuid() || uid == owner || uid == 0;
}

// Returns true iff the open file `info` is one that a save may take for its
// lock file: a regular file with one name (a hard link under the name would
// make it another file's) that savedBy() a save of a file owned by `owner`.
bool trusted(const struct stat& info, uid_t owner) {
  return S_ISREG(info.st_mode) && info.st_nlink == 1 && savedBy(info.st_uid, owner);
}

}  // namespace

SaveLock::SaveLock(std::string target, std::string lockFile)
    : target_(std::move(target)), lockFile_(std::move(lockFile)) {}

SaveLock::~SaveLock() {
  letGo();
}

void SaveLock::letGo() {
  // The lock file goes while it is still held, so that a run waiting on it
  // finds, once it has it, that it is no longer named and takes another.
  if (madeLockFile_ || lockFileHandle_ >= 0) unlink(lockFile_.c_str());
  if (lockFileHandle_ >= 0) close(descriptor(lockFileHandle_));
  if (handle_ >= 0) close(descriptor(handle_));
  handle_ = -1;
  lockFileHandle_ = -1;
  held_ = false;
  madeLockFile_ = false;
}

SaveLock::Attempt SaveLock::takeLockFile() {
  const int fd = descriptor(handle_);
  // Only readers hold locks on the target, which keep any save from its
  // exclusive lock: the saves exclude each other by the lock file, never
  // followed, never written, and taken only where it is one a save may
  // have made (see trusted).
  const auto refused = [&](const std::string& why) {
    failure_ = lockFileRefused(target_, lockFile_, why);
    letGo();
    return Attempt::kFailed;
  };
  struct stat data {};
  if (fstat(fd, &data) != 0) return refused("cannot be checked: " + reason(errno));
  Descriptor lock(open(lockFile_.c_str(),
                       O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
  if (lock.get() < 0) return refused("cannot be opened: " + reason(errno));
  struct stat info {};
  // Not this program's: never removed.
  if (fstat(lock.get(), &info) != 0 || !trusted(info, data.st_uid)) {
    return refused(std::string("is ") + kNotThisProgramsLockFile);
  }
  const int locked = lockSaveByte(lock.get(), F_WRLCK);
  if (locked != 0 || stillNamed(lock.get(), lockFile_) != 1) {
    letGo();
    if (locked == 0 || lockedElsewhere(locked)) return Attempt::kBusy;
    failure_ = failed(Step::kLock, lockFile_, locked);
    return Attempt::kFailed;
  }
  lockFileHandle_ = lock.release();
  held_ = true;
  return Attempt::kHeld;
}

SaveLock::Attempt SaveLock::attempt() {
  if (handle_ < 0) {
    Resolved resolved;
    failure_ = resolve(target_, resolved);
    if (!failure_.ok()) return Attempt::kFailed;
    if (!resolved.exists) return Attempt::kGone;
    if (!S_ISREG(resolved.info.st_mode)) {
      failure_ = {Status::kFailed, Step::kNotRegular, target_, kNotARegularFile, {}};
      return Attempt::kFailed;
    }
    // A file that nobody may write is never replaced (see checkWritable),
    // even by root, who could open it.
    if ((resolved.info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
      failure_ = {Status::kFailed, Step::kWrite, target_, kReadOnlyFile, {}};
      return Attempt::kFailed;
    }
    // Never written; not blocking on the open (a FIFO put there since
    // cannot stall it), and never the controlling terminal.
    const int fd = openat(resolved.folder.get(), resolved.name.c_str(),
                          O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      // Renamed over, or made a link, since it was looked at.
      if (error == ENOENT || error == ELOOP) return Attempt::kMoved;
      // A lease on it (a file server's delegation, Samba's oplock) that the
      // system is breaking for this open.
      if (wouldBlock(error)) return Attempt::kBusy;
      failure_ = failed(Step::kWrite, target_, error);
      return Attempt::kFailed;
    }
    handle_ = fd;
    struct stat open {};
    if (fstat(fd, &open) != 0 || open.st_dev != resolved.info.st_dev ||
        open.st_ino != resolved.info.st_ino) {
      letGo();
      return Attempt::kMoved;
    }
  }
  const int fd = descriptor(handle_);
  if (!held_) {
    const int exclusive = lockSaveByte(fd, F_WRLCK);
    if (exclusive == 0) {
      held_ = true;
    } else if (!lockedElsewhere(exclusive)) {
      // No byte-range locks here: the lock file, made anew, holds it.
      const Descriptor made(open(lockFile_.c_str(),
                                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                                 0600));
      if (made.get() < 0) {
        const int error = errno;
        if (error == EEXIST) return Attempt::kLockFileStands;
        failure_ = failed(Step::kCreateIn, folderOf(lockFile_), error);
        return Attempt::kFailed;
      }
      madeLockFile_ = true;
      held_ = true;
    } else if (lockSaveByte(fd, F_RDLCK) != 0) {
      // Another save holds it.
      return Attempt::kBusy;
    } else {
      // A save that held it may have let go since: then it is this run's.
      if (lockSaveByte(fd, F_WRLCK) == 0) {
        held_ = true;
      } else {
        const Attempt byFile = takeLockFile();
        if (byFile != Attempt::kHeld) return byFile;
      }
    }
  }
  const int named = stillNamed(fd, target_);
  if (named < 0) {
    const int error = errno;
    failure_ = failed(Step::kExamine, target_, error);
    letGo();
    return Attempt::kFailed;
  }
  if (named == 0) {
    letGo();
    return Attempt::kMoved;
  }
  return Attempt::kHeld;
}

NewFileState newFileState(const std::string& path, const Target& target) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return NewFileState::kNotOurs;
  const Descriptor file(fd);
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
      !savedBy(info.st_uid, static_cast<uid_t>(target.access.owner))) {
    return NewFileState::kNotOurs;
  }
  // In a folder where only a file's owner may remove it, another's is left
  // alone, and never tried.
  struct stat folder {};
  const bool mayRemove =
      info.st_uid == geteuid() || (stat(folderOf(path).c_str(), &folder) == 0 &&
                                   ((folder.st_mode & S_ISVTX) == 0 || folder.st_uid == geteuid()));
  struct flock range = saveByte(F_WRLCK);
  if (fcntl(fd, F_OFD_GETLK, &range) != 0) {
    return mayRemove ? NewFileState::kNoLocks : NewFileState::kNotOurs;
  }
  // One with another name too (a link to the target, whose lock a save
  // holds) is no save's new file; a leftover's second name may be the side
  // file that its save was giving it.
  if (range.l_type != F_UNLCK) {
    return info.st_nlink == 1 ? NewFileState::kWritten : NewFileState::kNotOurs;
  }
  return mayRemove ? NewFileState::kLeft : NewFileState::kNotOurs;
}

long long monotonicMilliseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void pauseFor(int milliseconds) {
  timespec pause{milliseconds / 1000, static_cast<long>(milliseconds % 1000) * 1000000L};
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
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
  // Its name goes before its lock, so that no other save sees it left.
  if (!path_.empty()) unlink(path_.c_str());
  if (handle_ >= 0) close(descriptor(handle_));
  if (lockHandle_ >= 0) close(descriptor(lockHandle_));
}

Status NewFile::create(const std::string& path, const Target&) {
  handle_ = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (handle_ < 0) {
    const int error = errno;
    return failed(Step::kCreate, path, error);
  }
  path_ = path;
  // Without byte-range locks there is no telling it from a leftover; see
  // newFileState.
  lockSaveByte(descriptor(handle_), F_WRLCK);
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
  // A descriptor of its own keeps the file's lock once the one that wrote
  // it is closed, until it has its name (see newFileState).
  lockHandle_ = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  handle_ = -1;
  if (close(fd) != 0) {
    const int error = errno;
    return failed(Step::kClose, path_, error);
  }
  return {};
}

Status NewFile::replace(const std::string& target, SaveLock&) {
  if (rename(path_.c_str(), target.c_str()) != 0) {
    const int error = errno;
    Status failure = failed(Step::kRename, path_, error);
    failure.other = target;
    return failure;
  }
  keep();
  return {};
}

bool standardOutputIsTerminal() {
  return isatty(STDOUT_FILENO) == 1;
}
