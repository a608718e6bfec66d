#include "PlatformFile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

#ifdef _WIN32
const char kSeparators[] = "/\\";
#else
const char kSeparators[] = "/";
#endif

// The folder part of `path`: "." for a bare name.
std::string folderOf(const std::string& path) {
  const size_t slash = path.find_last_of(kSeparators);
  if (slash == std::string::npos) return ".";
  if (slash == 0) return path.substr(0, 1);
  return path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
  const size_t slash = path.find_last_of(kSeparators);
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The name of the `attempt`th candidate for a new file beside `target`.
std::string temporaryName(const std::string& target, unsigned long processId, int attempt) {
  const std::string folder = folderOf(target);
  const std::string prefix = baseOf(target) == target ? "" : folder + "/";
  return prefix + "." + baseOf(target) + ".tmp-" + std::to_string(processId) + "-" +
         std::to_string(attempt);
}

}  // namespace

#ifdef _WIN32
namespace {

// The system's text for `error`, without its closing full stop and newline.
std::string reason(DWORD error) {
  char* text = nullptr;
  const DWORD length = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string message = length > 0 ? std::string(text, length) : "error " + std::to_string(error);
  LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                              message.back() == '.' || message.back() == ' ')) {
    message.pop_back();
  }
  return message;
}

SaveResult notSaved(const std::string& what, DWORD error) {
  return {SaveStatus::kNotSaved, what + ": " + reason(error)};
}

// Keeps Ctrl-C and Ctrl-Break from ending the program half-way through a
// save; they count again once it is over.
class SaveGuard {
 public:
  SaveGuard() { SetConsoleCtrlHandler(nullptr, TRUE); }
  ~SaveGuard() { SetConsoleCtrlHandler(nullptr, FALSE); }
  SaveGuard(const SaveGuard&) = delete;
  SaveGuard& operator=(const SaveGuard&) = delete;
};

bool writeAll(HANDLE file, const std::string& content) {
  size_t done = 0;
  while (done < content.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(content.size() - done, 1 << 20));
    DWORD written = 0;
    if (!WriteFile(file, content.data() + done, chunk, &written, nullptr) || written == 0) {
      return false;
    }
    done += written;
  }
  return true;
}

}  // namespace

const char* textNewline() {
  return "\r\n";
}

void writeStandardOutput(const char* data, size_t size) {
  // The C runtime's _write turns each newline into CR LF on a text-mode
  // console, as text mode asks.
  while (size > 0) {
    const unsigned chunk = static_cast<unsigned>(std::min<size_t>(size, 1 << 20));
    const int written = _write(1, data, chunk);
    if (written <= 0) return;
    data += written;
    size -= static_cast<size_t>(written);
  }
}

ReadResult readWholeFile(const std::string& path, std::string& content) {
  content.clear();
  const HANDLE file = CreateFileA(path.c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND) return {ReadStatus::kMissing, {}};
    return {ReadStatus::kFailed, reason(error)};
  }
  if (GetFileType(file) != FILE_TYPE_DISK) {
    CloseHandle(file);
    return {ReadStatus::kFailed, "not a regular file"};
  }
  char buffer[65536];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file, buffer, sizeof buffer, &got, nullptr)) {
      const DWORD error = GetLastError();
      CloseHandle(file);
      return {ReadStatus::kFailed, reason(error)};
    }
    if (got == 0) break;
    content.append(buffer, got);
  }
  CloseHandle(file);
  return {ReadStatus::kRead, {}};
}

SaveResult replaceFile(const std::string& path, const std::string& content) {
  SaveGuard guard;
  const DWORD attributes = GetFileAttributesA(path.c_str());
  const bool exists = attributes != INVALID_FILE_ATTRIBUTES;
  if (exists && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return {SaveStatus::kNotSaved, path + " is not a regular file"};
  }
  // The rename would replace a read-only file too; refuse it as the system
  // refuses to open such a file for writing.
  if (exists && (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
    return notSaved("cannot write " + path, ERROR_ACCESS_DENIED);
  }

  std::string temporary;
  HANDLE file = INVALID_HANDLE_VALUE;
  for (int attempt = 0; file == INVALID_HANDLE_VALUE; ++attempt) {
    temporary = temporaryName(path, GetCurrentProcessId(), attempt);
    file = CreateFileA(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
    const DWORD error = file == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
    if (file == INVALID_HANDLE_VALUE && (error != ERROR_FILE_EXISTS || attempt == 100)) {
      return notSaved("cannot create a new file in " + folderOf(path), error);
    }
  }
  // Each failing call's error is taken before anything else can change it.
  std::string step;
  DWORD error = ERROR_SUCCESS;
  if (!writeAll(file, content)) {
    error = GetLastError();
    step = "cannot write " + temporary;
  } else if (!FlushFileBuffers(file)) {
    error = GetLastError();
    step = "cannot flush " + temporary + " to disk";
  }
  if (!CloseHandle(file) && step.empty()) {
    error = GetLastError();
    step = "cannot close " + temporary;
  }
  if (step.empty() && !MoveFileExA(temporary.c_str(), path.c_str(),
                                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    error = GetLastError();
    step = "cannot rename " + temporary + " to " + path;
  }
  if (!step.empty()) {
    DeleteFileA(temporary.c_str());
    return notSaved(step, error);
  }
  return {SaveStatus::kSaved, {}};
}
#else

namespace {

// Links are followed this many levels before the save gives up, as the
// system does when it opens a path.
constexpr int kMaxLinkDepth = 40;

std::string reason(int error) {
  return std::strerror(error);
}

SaveResult notSaved(const std::string& what, int error) {
  return {SaveStatus::kNotSaved, what + ": " + reason(error)};
}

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

// Follows `path` through symbolic links to the file that a save replaces.
// On success `target` is that path, and `exists` says whether it is there
// (a dangling link's target is created); `info` then describes it.
bool resolveTarget(const std::string& path, std::string& target, bool& exists, struct stat& info,
                   SaveResult& failure) {
  target = path;
  for (int depth = 0; depth <= kMaxLinkDepth; ++depth) {
    if (lstat(target.c_str(), &info) != 0) {
      if (errno != ENOENT) {
        failure = notSaved("cannot examine " + target, errno);
        return false;
      }
      exists = false;
      return true;
    }
    if (!S_ISLNK(info.st_mode)) {
      exists = true;
      return true;
    }
    std::string link(static_cast<size_t>(info.st_size) + 256, '\0');
    const ssize_t length = readlink(target.c_str(), link.data(), link.size());
    if (length < 0) {
      failure = notSaved("cannot read the link " + target, errno);
      return false;
    }
    link.resize(static_cast<size_t>(length));
    if (link.empty() || link[0] == '/') {
      target = link;
    } else {
      // A relative link is relative to the folder that holds it.
      std::string resolved = folderOf(target);
      resolved += '/';
      resolved += link;
      target = std::move(resolved);
    }
  }
  failure = notSaved("cannot follow " + path, ELOOP);
  return false;
}

// Creates a new, empty file beside `target` that no other program holds.
int createTemporary(const std::string& target, std::string& temporary) {
  for (int attempt = 0;; ++attempt) {
    temporary = temporaryName(target, static_cast<unsigned long>(getpid()), attempt);
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST || attempt == 100) return fd;
  }
}

bool writeAll(int fd, const std::string& content) {
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t written = write(fd, content.data() + done, content.size() - done);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(written);
  }
  return true;
}

// Writes, flushes and closes the temporary file; on failure it is removed.
SaveResult fillTemporary(int fd, const std::string& temporary, const std::string& content,
                         bool targetExists, const struct stat& target) {
  // Each failing call's errno is taken before anything else can change it.
  const char* step = nullptr;
  int error = 0;
  if (targetExists && geteuid() == 0 && fchown(fd, target.st_uid, target.st_gid) != 0) {
    error = errno;
    step = "cannot give the file's owner to ";
  } else if (targetExists && fchmod(fd, target.st_mode & 07777) != 0) {
    error = errno;
    step = "cannot give the file's permissions to ";
  } else if (!writeAll(fd, content)) {
    error = errno;
    step = "cannot write ";
  } else if (fsync(fd) != 0) {
    error = errno;
    step = "cannot flush to disk ";
  }
  if (step != nullptr) {
    close(fd);
    unlink(temporary.c_str());
    return notSaved(step + temporary, error);
  }
  if (close(fd) != 0) {
    const int closeError = errno;
    unlink(temporary.c_str());
    return notSaved("cannot close " + temporary, closeError);
  }
  return {SaveStatus::kSaved, {}};
}

// Flushes the folder itself, so that the rename survives a crash.
bool syncFolder(const std::string& folder, int& error) {
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    error = errno;
    return false;
  }
  const bool synced = fsync(fd) == 0;
  error = errno;
  const bool closed = close(fd) == 0;
  if (synced && !closed) error = errno;
  return synced && closed;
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

ReadResult readWholeFile(const std::string& path, std::string& content) {
  content.clear();
  // Not blocking on open, so that a FIFO of that name cannot stall start-up.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return {ReadStatus::kMissing, {}};
    return {ReadStatus::kFailed, reason(errno)};
  }
  struct stat info {};
  std::string refusal;
  if (fstat(fd, &info) != 0) {
    refusal = reason(errno);
  } else if (S_ISDIR(info.st_mode)) {
    refusal = reason(EISDIR);
  } else if (!S_ISREG(info.st_mode)) {
    refusal = "not a regular file";
  }
  if (!refusal.empty()) {
    close(fd);
    return {ReadStatus::kFailed, refusal};
  }
  char buffer[65536];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got > 0) {
      content.append(buffer, static_cast<size_t>(got));
    } else if (got == 0) {
      break;
    } else if (errno != EINTR) {
      const int error = errno;
      close(fd);
      return {ReadStatus::kFailed, reason(error)};
    }
  }
  close(fd);
  return {ReadStatus::kRead, {}};
}

SaveResult replaceFile(const std::string& path, const std::string& content) {
  SaveGuard guard;
  std::string target;
  bool exists = false;
  struct stat info {};
  SaveResult failure{SaveStatus::kNotSaved, {}};
  if (!resolveTarget(path, target, exists, info, failure)) return failure;
  if (exists && !S_ISREG(info.st_mode)) {
    return {SaveStatus::kNotSaved, target + " is not a regular file"};
  }
  // The rename would replace a read-only file too; refuse it as the system
  // refuses to open such a file for writing.
  if (exists && faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) {
    return notSaved("cannot write " + target, errno);
  }

  std::string temporary;
  const int fd = createTemporary(target, temporary);
  if (fd < 0) return notSaved("cannot create a new file in " + folderOf(target), errno);
  SaveResult filled = fillTemporary(fd, temporary, content, exists, info);
  if (filled.status != SaveStatus::kSaved) return filled;
  if (rename(temporary.c_str(), target.c_str()) != 0) {
    const int error = errno;
    unlink(temporary.c_str());
    return notSaved("cannot rename " + temporary + " to " + target, error);
  }
  int error = 0;
  if (!syncFolder(folderOf(target), error)) {
    return {SaveStatus::kSavedNotDurable,
            "cannot flush the folder " + folderOf(target) + " to disk: " + reason(error)};
  }
  return {SaveStatus::kSaved, {}};
}

#endif  // _WIN32
