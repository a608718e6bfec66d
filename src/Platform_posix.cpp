// The platform layer on POSIX systems.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Platform.h"
#include "PlatformShared.h"

const char kPathSeparators[] = "/";

namespace {

// Links are followed this many levels before the save gives up, as the
// system does when it opens a path.
constexpr int kMaxLinkDepth = 40;

std::string reason(int error) {
  return std::strerror(error);
}

// "<what>: <the system's reason>", the form of every failure's report.
std::string failure(const std::string& what, int error) {
  return what + ": " + reason(error);
}

SaveResult notSaved(const std::string& what, int error) {
  return {SaveStatus::kNotSaved, failure(what, error)};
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

// Holds off the signals that would end the program half-way through a save,
// and keeps a file-size limit from killing it: a write past the limit then
// fails with EFBIG and the save is abandoned cleanly. Pending signals are
// delivered when the save is over.
class SaveGuard {
 public:
  SaveGuard() {
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGHUP);
    sigprocmask(SIG_BLOCK, &blocked, &savedMask_);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGXFSZ, &ignore, &savedFileSizeAction_);
  }
  ~SaveGuard() {
    sigaction(SIGXFSZ, &savedFileSizeAction_, nullptr);
    sigprocmask(SIG_SETMASK, &savedMask_, nullptr);
  }
  SaveGuard(const SaveGuard&) = delete;
  SaveGuard& operator=(const SaveGuard&) = delete;

 private:
  sigset_t savedMask_{};
  struct sigaction savedFileSizeAction_ {};
};

// The file that a save replaces, found by following links from its path.
struct Target {
  std::string path;
  bool exists = false;  // false: it is to be created (a dangling link's target)
  struct stat info {};  // what it is, when it exists
  std::string problem;  // when it could not be found: the step and the reason
};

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
    std::string link(static_cast<size_t>(target.info.st_size) + 256, '\0');
    const ssize_t length = readlink(target.path.c_str(), link.data(), link.size());
    if (length < 0) {
      const int error = errno;
      target.problem = failure("cannot read the link " + target.path, error);
      return target;
    }
    link.resize(static_cast<size_t>(length));
    // A relative link is relative to the folder that holds it.
    target.path = link.empty() || link[0] == '/' ? link : folderOf(target.path) + "/" + link;
  }
  target.problem = failure("cannot follow " + path, ELOOP);
  return target;
}

// Creates a new, empty file beside `target` that no other program holds,
// and sets `temporary` to its name.
FileDescriptor createTemporary(const std::string& target, std::string& temporary) {
  for (int attempt = 0;; ++attempt) {
    temporary = temporaryName(target, static_cast<unsigned long>(getpid()), attempt);
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST || attempt == 100) return FileDescriptor(fd);
  }
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

// Writes, flushes and closes the temporary file; on failure it is removed.
SaveResult fillTemporary(FileDescriptor& file, const std::string& temporary,
                         const std::vector<std::string_view>& pieces, const Target& target) {
  const int fd = file.get();
  // Each failing call's errno is taken before anything else can change it.
  const char* step = nullptr;
  int error = 0;
  if (target.exists && geteuid() == 0 && fchown(fd, target.info.st_uid, target.info.st_gid) != 0) {
    error = errno;
    step = "cannot give the file's owner to ";
  } else if (target.exists && fchmod(fd, target.info.st_mode & 07777) != 0) {
    error = errno;
    step = "cannot give the file's permissions to ";
  }
  for (size_t i = 0; step == nullptr && i < pieces.size(); ++i) {
    if (!writeAll(fd, pieces[i])) {
      error = errno;
      step = "cannot write ";
    }
  }
  if (step == nullptr && fsync(fd) != 0) {
    error = errno;
    step = "cannot flush to disk ";
  }
  if (step == nullptr && !file.close()) {
    error = errno;
    step = "cannot close ";
  }
  if (step != nullptr) {
    unlink(temporary.c_str());
    return notSaved(step + temporary, error);
  }
  return {SaveStatus::kSaved, {}};
}

// Flushes the folder itself, so that the rename survives a crash. Returns 0,
// or the system's error.
int syncFolder(const std::string& folder) {
  FileDescriptor fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.isOpen()) return errno;
  if (fsync(fd.get()) != 0) return errno;
  if (!fd.close()) return errno;
  return 0;
}

}  // namespace

const char* textNewline() {
  return "\n";
}

void writeStandardOutput(const char* data, size_t size) {
  while (size > 0) {
    const ssize_t written = write(STDOUT_FILENO, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    data += written;
    size -= static_cast<size_t>(written);
  }
}

void writeStandardError(std::string_view line) {
  while (!line.empty()) {
    const ssize_t written = write(STDERR_FILENO, line.data(), line.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    line.remove_prefix(static_cast<size_t>(written));
  }
}

InputRead readStandardInput(char* buffer, size_t capacity) {
  for (;;) {
    const ssize_t got = read(STDIN_FILENO, buffer, capacity);
    if (got >= 0) return {static_cast<size_t>(got), {}};
    if (errno != EINTR) return {0, reason(errno)};
  }
}

FileRead readWholeFile(const std::string& path) {
  // Not blocking on open, so that a FIFO of that name cannot stall start-up.
  FileDescriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.isOpen()) {
    const int error = errno;
    if (error == ENOENT) return {ReadStatus::kMissing, {}, {}};
    return {ReadStatus::kFailed, {}, reason(error)};
  }
  struct stat info {};
  if (fstat(fd.get(), &info) != 0) {
    const int error = errno;
    return {ReadStatus::kFailed, {}, reason(error)};
  }
  if (S_ISDIR(info.st_mode)) return {ReadStatus::kFailed, {}, reason(EISDIR)};
  if (!S_ISREG(info.st_mode)) return {ReadStatus::kFailed, {}, "not a regular file"};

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
      return {ReadStatus::kRead, FileContent(std::move(buffer), size), {}};
    } else if (errno != EINTR) {
      const int error = errno;
      return {ReadStatus::kFailed, FileContent(std::move(buffer), size), reason(error)};
    }
  }
}

SaveResult replaceFile(const std::string& path, const std::vector<std::string_view>& pieces) {
  SaveGuard guard;
  const Target target = resolveTarget(path);
  if (!target.problem.empty()) return {SaveStatus::kNotSaved, target.problem};
  if (target.exists && !S_ISREG(target.info.st_mode)) {
    return {SaveStatus::kNotSaved, target.path + " is not a regular file"};
  }
  // The rename would replace a read-only file too; refuse it as the system
  // refuses to open such a file for writing.
  if (target.exists && faccessat(AT_FDCWD, target.path.c_str(), W_OK, AT_EACCESS) != 0) {
    const int error = errno;
    return notSaved("cannot write " + target.path, error);
  }

  std::string temporary;
  FileDescriptor file = createTemporary(target.path, temporary);
  if (!file.isOpen()) {
    const int error = errno;
    return notSaved("cannot create a new file in " + folderOf(target.path), error);
  }
  SaveResult filled = fillTemporary(file, temporary, pieces, target);
  if (filled.status != SaveStatus::kSaved) return filled;
  if (rename(temporary.c_str(), target.path.c_str()) != 0) {
    const int error = errno;
    unlink(temporary.c_str());
    return notSaved("cannot rename " + temporary + " to " + target.path, error);
  }
  if (const int error = syncFolder(folderOf(target.path))) {
    return {SaveStatus::kSavedNotDurable,
            "cannot flush the folder " + folderOf(target.path) + " to disk: " + reason(error)};
  }
  return {SaveStatus::kSaved, {}};
}
