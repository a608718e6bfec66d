// The platform layer on Windows.
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Platform.h"
#include "PlatformShared.h"

const char kPathSeparators[] = "/\\";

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

// Owns an open handle, closing it when it goes unless close() has.
class ScopedHandle {
 public:
  explicit ScopedHandle(HANDLE handle) : handle_(handle) {}
  ~ScopedHandle() {
    if (isOpen()) CloseHandle(handle_);
  }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;

  bool isOpen() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }

  // Closes the handle now. Returns false, with the thread's last error set,
  // when the system reports a failure.
  bool close() {
    const HANDLE handle = handle_;
    handle_ = INVALID_HANDLE_VALUE;
    return CloseHandle(handle) != 0;
  }

 private:
  HANDLE handle_;
};

// Keeps Ctrl-C and Ctrl-Break from ending the program half-way through a
// save; they count again once it is over.
class SaveGuard {
 public:
  SaveGuard() { SetConsoleCtrlHandler(nullptr, TRUE); }
  ~SaveGuard() { SetConsoleCtrlHandler(nullptr, FALSE); }
  SaveGuard(const SaveGuard&) = delete;
  SaveGuard& operator=(const SaveGuard&) = delete;
};

bool writeAll(HANDLE file, std::string_view bytes) {
  while (!bytes.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1 << 20));
    DWORD written = 0;
    if (!WriteFile(file, bytes.data(), chunk, &written, nullptr) || written == 0) return false;
    bytes.remove_prefix(written);
  }
  return true;
}

// Writes `bytes` to the C runtime's descriptor `fd`, which turns each
// newline into CR LF on a text-mode console, as text mode asks.
void writeDescriptor(int fd, const char* data, size_t size) {
  while (size > 0) {
    const unsigned chunk = static_cast<unsigned>(std::min<size_t>(size, 1 << 20));
    const int written = _write(fd, data, chunk);
    if (written <= 0) return;
    data += written;
    size -= static_cast<size_t>(written);
  }
}

// Creates a new, empty file beside `target` that no other program holds,
// and sets `temporary` to its name.
ScopedHandle createTemporary(const std::string& target, std::string& temporary) {
  for (int attempt = 0;; ++attempt) {
    temporary = temporaryName(target, GetCurrentProcessId(), attempt);
    const HANDLE file = CreateFileA(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS || attempt == 100) {
      return ScopedHandle(file);
    }
  }
}

}  // namespace

const char* textNewline() {
  return "\r\n";
}

void writeStandardOutput(const char* data, size_t size) {
  writeDescriptor(1, data, size);
}

void writeStandardError(std::string_view line) {
  writeDescriptor(2, line.data(), line.size());
}

InputRead readStandardInput(char* buffer, size_t capacity) {
  const unsigned chunk = static_cast<unsigned>(std::min<size_t>(capacity, 1 << 20));
  const int got = _read(0, buffer, chunk);
  if (got >= 0) return {static_cast<size_t>(got), {}};
  return {0, reason(GetLastError())};
}

FileRead readWholeFile(const std::string& path) {
  ScopedHandle file(CreateFileA(path.c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.isOpen()) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND) return {ReadStatus::kMissing, {}, {}};
    return {ReadStatus::kFailed, {}, reason(error)};
  }
  if (GetFileType(file.get()) != FILE_TYPE_DISK) {
    return {ReadStatus::kFailed, {}, "not a regular file"};
  }
  LARGE_INTEGER fileSize{};
  if (!GetFileSizeEx(file.get(), &fileSize)) {
    const DWORD error = GetLastError();
    return {ReadStatus::kFailed, {}, reason(error)};
  }
  // One buffer of the file's size and a byte more, so that the read that
  // finds the end needs no room of its own; a file that grows meanwhile gets
  // a larger one. Left uninitialised: the file's bytes fill it.
  size_t capacity = static_cast<size_t>(fileSize.QuadPart) + 1;
  std::unique_ptr<char[]> buffer(new char[capacity]);
  size_t size = 0;
  for (;;) {
    if (size == capacity) {
      std::unique_ptr<char[]> larger(new char[2 * capacity]);
      std::copy(buffer.get(), buffer.get() + size, larger.get());
      buffer = std::move(larger);
      capacity *= 2;
    }
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(capacity - size, 1 << 30));
    DWORD got = 0;
    if (!ReadFile(file.get(), buffer.get() + size, chunk, &got, nullptr)) {
      const DWORD error = GetLastError();
      return {ReadStatus::kFailed, FileContent(std::move(buffer), size), reason(error)};
    }
    if (got == 0) return {ReadStatus::kRead, FileContent(std::move(buffer), size), {}};
    size += got;
  }
}

SaveResult replaceFile(const std::string& path, const std::vector<std::string_view>& pieces) {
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
  ScopedHandle file = createTemporary(path, temporary);
  if (!file.isOpen()) {
    const DWORD error = GetLastError();
    return notSaved("cannot create a new file in " + folderOf(path), error);
  }
  // Each failing call's error is taken before anything else can change it.
  std::string step;
  DWORD error = ERROR_SUCCESS;
  for (size_t i = 0; step.empty() && i < pieces.size(); ++i) {
    if (!writeAll(file.get(), pieces[i])) {
      error = GetLastError();
      step = "cannot write " + temporary;
    }
  }
  if (step.empty() && !FlushFileBuffers(file.get())) {
    error = GetLastError();
    step = "cannot flush " + temporary + " to disk";
  }
  if (step.empty() && !file.close()) {
    error = GetLastError();
    step = "cannot close " + temporary;
  }
  if (step.empty() && !MoveFileExA(temporary.c_str(), path.c_str(),
                                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    error = GetLastError();
    step = "cannot rename " + temporary + " to " + path;
  }
  if (!step.empty()) {
    // The handle must be closed before the file can be deleted.
    if (file.isOpen()) file.close();
    DeleteFileA(temporary.c_str());
    return notSaved(step, error);
  }
  return {SaveStatus::kSaved, {}};
}
