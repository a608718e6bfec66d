// The platform's steps on Windows.
//
// Paths and messages are UTF-8 inside the program and UTF-16 at the
// system's wide-character calls. The console's streams are in text mode,
// as they have always been: each newline written goes out as CR LF, and
// standard input is read through the C runtime's text mode.
#include <io.h>
#include <windows.h>
// Needs windows.h before it.
#include <ntsecapi.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Path.h"
#include "Platform.h"

const char kPathSeparators[] = "/\\";

namespace {

// A rename that another program's open handle on the target refuses is
// tried again for this long, a step at a time.
constexpr ULONGLONG kRenameRetryMs = 2000;
constexpr DWORD kRenameRetryStepMs = 50;

// The most that one ReadFile or WriteFile call is given.
constexpr size_t kMaxChunk = 1 << 30;

std::wstring wide(std::string_view text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  std::wstring converted(static_cast<size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), size, converted.data(), length);
  return converted;
}

// `text` in the code page `codePage`.
std::string narrow(std::wstring_view text, UINT codePage = CP_UTF8) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int length =
      WideCharToMultiByte(codePage, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  std::string converted(static_cast<size_t>(length), '\0');
  WideCharToMultiByte(codePage, 0, text.data(), size, converted.data(), length, nullptr, nullptr);
  return converted;
}

// The system's text for `error`, without its closing full stop and newline.
std::string reason(DWORD error) {
  wchar_t* text = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message;
  try {
    message = length > 0 ? narrow({text, length}) : "error " + std::to_string(error);
  } catch (...) {
    LocalFree(text);
    throw;
  }
  LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                              message.back() == '.' || message.back() == ' ')) {
    message.pop_back();
  }
  return message;
}

bool alreadyExists(DWORD error) {
  return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS;
}

// The failure of `step` on `file` with the system's `error`.
Status failed(Step step, const std::string& file, DWORD error) {
  const Status::Code code = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND
                                ? Status::kNotFound
                            : alreadyExists(error) ? Status::kExists
                                                   : Status::kFailed;
  return {code, step, file, reason(error), {}};
}

// Owns a handle, closing it when it goes unless close() has. `invalid` is
// the value that means none: INVALID_HANDLE_VALUE for files, null for
// kernel objects such as mutexes.
class ScopedHandle {
 public:
  explicit ScopedHandle(HANDLE handle, HANDLE invalid = INVALID_HANDLE_VALUE)
      : handle_(handle), invalid_(invalid) {}
  ~ScopedHandle() {
    if (isOpen()) CloseHandle(handle_);
  }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;

  bool isOpen() const { return handle_ != invalid_; }
  HANDLE get() const { return handle_; }

  // Closes the handle now. Returns false, with the thread's last error set,
  // when the system reports a failure.
  bool close() {
    const HANDLE handle = handle_;
    handle_ = invalid_;
    return CloseHandle(handle) != 0;
  }

 private:
  HANDLE handle_;
  HANDLE invalid_;
};

// Writes all of `bytes` to `handle`. A pipe in no-wait mode that takes
// nothing for now is waited for when `waitForRoom`; a file that takes
// nothing has failed. Returns false, with the last error set, when the
// system refuses.
bool writeAll(HANDLE handle, std::string_view bytes, bool waitForRoom) {
  while (!bytes.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min(bytes.size(), kMaxChunk));
    DWORD written = 0;
    if (!WriteFile(handle, bytes.data(), chunk, &written, nullptr)) return false;
    if (written == 0) {
      if (!waitForRoom) {
        SetLastError(ERROR_WRITE_FAULT);
        return false;
      }
      Sleep(1);
    }
    bytes.remove_prefix(written);
  }
  return true;
}

bool isConsole(HANDLE handle) {
  DWORD mode = 0;
  return GetConsoleMode(handle, &mode) != 0;
}

// `text` as text mode writes it: each newline as CR LF.
std::string inTextMode(std::string_view text) {
  const size_t newlines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  std::string converted;
  converted.reserve(text.size() + newlines);
  for (char c : text) {
    if (c == '\n') converted += '\r';
    converted += c;
  }
  return converted;
}

// Writes `text` to the standard stream `which` in text mode, in one
// WriteFile where memory allows. Output that the stream does not take is
// dropped.
void writeText(DWORD which, std::string_view text, bool inSystemCodePage) {
  const HANDLE handle = GetStdHandle(which);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
  try {
    std::string converted = inTextMode(text);
    // The program's messages are UTF-8; a console shows its own code page,
    // and a file or pipe gets the ANSI code page, as the system's own
    // narrow messages are.
    if (inSystemCodePage) {
      converted = narrow(wide(converted), isConsole(handle) ? GetConsoleOutputCP() : CP_ACP);
    }
    writeAll(handle, converted, true);
  } catch (const std::bad_alloc&) {
    // Without memory for the converted copy, a piece at a time.
    char buffer[512];
    size_t used = 0;
    for (char c : text) {
      if (used + 2 > sizeof buffer) {
        if (!writeAll(handle, {buffer, used}, true)) return;
        used = 0;
      }
      if (c == '\n') buffer[used++] = '\r';
      buffer[used++] = c;
    }
    writeAll(handle, {buffer, used}, true);
  }
}

// The identity of the open `file`, whose details are `info`. Its change
// time, which a program cannot set back as it can the write time, is asked
// for apart; a file system that does not keep one leaves it 0.
FileIdentity identityOf(HANDLE file, const BY_HANDLE_FILE_INFORMATION& info) {
  FileIdentity identity;
  identity.device = info.dwVolumeSerialNumber;
  identity.file = (static_cast<unsigned long long>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  identity.size = (static_cast<unsigned long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  identity.modified = static_cast<long long>(
      (static_cast<unsigned long long>(info.ftLastWriteTime.dwHighDateTime) << 32) |
      info.ftLastWriteTime.dwLowDateTime);
  FILE_BASIC_INFO basic{};
  if (GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic)) {
    identity.changed = basic.ChangeTime.QuadPart;
  }
  return identity;
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Opens the existing file at `path` with `access`, letting every other
// program go on with it as it likes.
HANDLE openShared(const std::string& path, DWORD access) {
  return CreateFileW(wide(path).c_str(), access, kShareAll, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

// The control events held off by holdSignals(), and what arrived meanwhile.
SRWLOCK holdLock = SRWLOCK_INIT;
bool signalsHeld = false;
bool stopPending = false;
// Signalled whenever the signals are not held.
HANDLE released = nullptr;

BOOL WINAPI onControlEvent(DWORD event) {
  const bool interrupt = event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
  const bool ending =
      event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT;
  if (!interrupt && !ending) return FALSE;
  for (;;) {
    AcquireSRWLockExclusive(&holdLock);
    // Not held: the process ends here, as the system's own handler would
    // end it, but with the lock taken, so that no save can begin meanwhile.
    if (!signalsHeld) ExitProcess(STATUS_CONTROL_C_EXIT);
    if (interrupt) {
      stopPending = true;
      ReleaseSRWLockExclusive(&holdLock);
      return TRUE;
    }
    // Closing, logging off, shutting down: the process ends when this
    // returns, so not before the save is over.
    ReleaseSRWLockExclusive(&holdLock);
    if (released != nullptr) WaitForSingleObject(released, INFINITE);
  }
}

void installControlHandler() {
  static const bool installed = [] {
    released = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    return SetConsoleCtrlHandler(onControlEvent, TRUE) != 0;
  }();
  static_cast<void>(installed);
}

}  // namespace

const char* textNewline() {
  return "\r\n";
}

void prepareProcess() {
  installControlHandler();
}

void writeStandardOutput(const char* data, size_t size) {
  writeText(STD_OUTPUT_HANDLE, std::string_view(data, size), false);
}

void writeStandardError(std::string_view line) {
  writeText(STD_ERROR_HANDLE, line, true);
}

InputRead readStandardInput(char* buffer, size_t capacity) {
  const unsigned chunk = static_cast<unsigned>(std::min(capacity, kMaxChunk));
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    _doserrno = 0;
    const int got = _read(0, buffer, chunk);
    if (got > 0) return {static_cast<size_t>(got), {}};
    if (got == 0) {
      // Ctrl-C ends a console read with nothing read before the control
      // handler ends the process: an interrupted read, not the end.
      if (GetLastError() == ERROR_OPERATION_ABORTED) {
        Sleep(10);
        continue;
      }
      return {0, {}};
    }
    const int error = errno;
    const unsigned long systemError = _doserrno;
    if (systemError != 0) return {0, reason(static_cast<DWORD>(systemError))};
    return {0, std::strerror(error)};
  }
}

void holdSignals() {
  installControlHandler();
  AcquireSRWLockExclusive(&holdLock);
  signalsHeld = true;
  if (released != nullptr) ResetEvent(released);
  ReleaseSRWLockExclusive(&holdLock);
}

void releaseSignals() {
  AcquireSRWLockExclusive(&holdLock);
  signalsHeld = false;
  const bool stop = stopPending;
  stopPending = false;
  if (released != nullptr) SetEvent(released);
  ReleaseSRWLockExclusive(&holdLock);
  // Ctrl-C or Ctrl-Break came during the save: the process ends now as the
  // system's handler would have ended it then.
  if (stop) ExitProcess(STATUS_CONTROL_C_EXIT);
}

void fillRandom(unsigned char* bytes, size_t size) {
  while (size > 0) {
    const ULONG chunk = static_cast<ULONG>(std::min<size_t>(size, 1 << 16));
    if (!RtlGenRandom(bytes, chunk)) break;
    bytes += chunk;
    size -= chunk;
  }
  // Without the system's source the clock gives names that still differ;
  // creating the file exclusively keeps it safe.
  if (size > 0) {
    LARGE_INTEGER now{};
    QueryPerformanceCounter(&now);
    unsigned long long seed = static_cast<unsigned long long>(now.QuadPart) ^
                              (static_cast<unsigned long long>(GetCurrentProcessId()) << 32);
    for (; size > 0; --size, ++bytes) {
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      *bytes = static_cast<unsigned char>(seed >> 56);
    }
  }
}

Status findTarget(const std::string& path, Target& target) {
  target = Target();
  target.path = path;
  const DWORD attributes = GetFileAttributesW(wide(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND) return {};
    return failed(Step::kExamine, path, error);
  }
  target.exists = true;
  target.regular = (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  // The read-only attribute is what this user may not write by; kept for
  // checkWritable.
  target.access.mode = attributes;
  return {};
}

Status checkWritable(const Target& target) {
  if ((target.access.mode & FILE_ATTRIBUTE_READONLY) != 0) {
    return failed(Step::kWrite, target.path, ERROR_ACCESS_DENIED);
  }
  // Its access list is what the system checks when it opens it.
  const ScopedHandle file(openShared(target.path, GENERIC_WRITE));
  if (!file.isOpen()) {
    const DWORD error = GetLastError();
    // Another program holds it open and does not share writing: the system
    // granted the access before it looked at the sharing.
    if (error == ERROR_SHARING_VIOLATION) return {};
    return failed(Step::kWrite, target.path, error);
  }
  if (GetFileType(file.get()) != FILE_TYPE_DISK) {
    return {Status::kFailed, Step::kNotRegular, target.path, {}, {}};
  }
  return {};
}

Status identityAt(const std::string& path, FileIdentity& identity) {
  const ScopedHandle file(openShared(path, FILE_READ_ATTRIBUTES));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!file.isOpen() || !GetFileInformationByHandle(file.get(), &info)) {
    const DWORD error = GetLastError();
    return failed(Step::kExamine, path, error);
  }
  identity = identityOf(file.get(), info);
  return {};
}

std::vector<std::string> filesIn(const std::string& folder) {
  std::vector<std::string> names;
  WIN32_FIND_DATAW entry{};
  const HANDLE found = FindFirstFileW(wide(pathIn(folder, "*")).c_str(), &entry);
  if (found == INVALID_HANDLE_VALUE) return names;
  do {
    if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      names.push_back(narrow(entry.cFileName));
    }
  } while (FindNextFileW(found, &entry));
  FindClose(found);
  return names;
}

void removeFile(const std::string& path) {
  DeleteFileW(wide(path).c_str());
}

Status renameOver(const std::string& from, const std::string& to) {
  const std::wstring source = wide(from);
  const std::wstring destination = wide(to);
  const ULONGLONG start = GetTickCount64();
  for (;;) {
    if (MoveFileExW(source.c_str(), destination.c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return {};
    }
    const DWORD error = GetLastError();
    // Another program that has `to` open without letting it be deleted
    // refuses it for as long as it holds it.
    const bool inUse = error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION;
    if (!inUse || GetTickCount64() - start >= kRenameRetryMs) {
      Status failure = failed(Step::kRename, from, error);
      failure.other = to;
      return failure;
    }
    Sleep(kRenameRetryStepMs);
  }
}

Status publish(const std::string& from, const std::string& to) {
  // Without MOVEFILE_REPLACE_EXISTING a move never replaces a file.
  if (MoveFileExW(wide(from).c_str(), wide(to).c_str(), MOVEFILE_WRITE_THROUGH)) return {};
  const DWORD error = GetLastError();
  Status failure = failed(Step::kRename, from, error);
  failure.other = to;
  return failure;
}

Status flushFolder(const std::string&) {
  return {};
}

namespace {

// How long a save waits between looks at a lock that another run holds.
constexpr DWORD kLockPauseMs = 20;

// Windows 10's disposition with flags (FileDispositionInfoEx), which the
// headers declare only for builds that need Windows 10 1607; older systems
// refuse it.
constexpr auto kFileDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
constexpr DWORD kDispositionDelete = 0x1;
constexpr DWORD kDispositionPosixSemantics = 0x2;

// Returns true iff `path` still names the open `file`: a run that held it
// may have removed it while this one waited for it.
bool stillNamed(HANDLE file, const std::string& path) {
  BY_HANDLE_FILE_INFORMATION info{};
  FileIdentity named;
  return GetFileInformationByHandle(file, &info) && identityAt(path, named).ok() &&
         identityOf(file, info).sameFile(named);
}

}  // namespace

// A lock file that the system removes once the last handle on it is
// closed, as it is when a run that held it is killed, so that none is left
// between saves; locked with LockFileEx, which the server of a share holds
// for every machine. It is opened for writing and shared with nobody who
// reads, so that nobody who may only read can open it to lock it.
FolderLock::FolderLock(const std::string& path, const Target&, int waitMilliseconds) : path_(path) {
  const std::wstring name = wide(path);
  const ULONGLONG start = GetTickCount64();
  HANDLE file = INVALID_HANDLE_VALUE;
  for (;;) {
    if (file == INVALID_HANDLE_VALUE) {
      file = CreateFileW(name.c_str(), GENERIC_WRITE | DELETE | FILE_READ_ATTRIBUTES,
                         FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
      if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        // A folder that takes no new file.
        const DWORD attributes = GetFileAttributesW(name.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES && GetLastError() == ERROR_FILE_NOT_FOUND) {
          failure_ = failed(Step::kCreateIn, folderOf(path), error);
          return;
        }
        // Removed by the run that held it but still open in another that
        // waited for it; or open in something that does not share it.
        if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) {
          failure_ = failed(Step::kLockFolder, path, error);
          return;
        }
      }
    }
    if (file != INVALID_HANDLE_VALUE) {
      OVERLAPPED whole{};
      if (LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                     MAXDWORD, &whole)) {
        if (stillNamed(file, path)) break;
        CloseHandle(file);
        file = INVALID_HANDLE_VALUE;
        continue;
      }
      const DWORD error = GetLastError();
      // Held by another run: the lock is tried again on the same file.
      if (error != ERROR_LOCK_VIOLATION && error != ERROR_IO_PENDING) {
        CloseHandle(file);
        failure_ = failed(Step::kLockFolder, path, error);
        return;
      }
    }
    if (GetTickCount64() - start >= static_cast<ULONGLONG>(waitMilliseconds)) {
      if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
      state_ = State::kTimedOut;
      return;
    }
    Sleep(kLockPauseMs);
  }
  handle_ = reinterpret_cast<std::intptr_t>(file);
  state_ = State::kHeld;
}

FolderLock::~FolderLock() {
  if (handle_ == -1) return;
  const HANDLE file = reinterpret_cast<HANDLE>(handle_);
  // Its name goes at once where the file system can (POSIX semantics), so
  // that a handle that another program keeps on it does not keep the next
  // save from making it again; elsewhere it goes with the last handle.
  DWORD gone = kDispositionDelete | kDispositionPosixSemantics;
  SetFileInformationByHandle(file, kFileDispositionInfoEx, &gone, sizeof gone);
  CloseHandle(file);
}

InputFile::~InputFile() {
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

Status InputFile::open(const std::string& path) {
  path_ = path;
  const HANDLE file = CreateFileW(wide(path).c_str(), GENERIC_READ, kShareAll, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file == INVALID_HANDLE_VALUE) return failed(Step::kOpen, path, GetLastError());
  handle_ = reinterpret_cast<std::intptr_t>(file);
  return {};
}

Status InputFile::identity(FileIdentity& identity) const {
  const HANDLE file = reinterpret_cast<HANDLE>(handle_);
  if (GetFileType(file) != FILE_TYPE_DISK) {
    return {Status::kFailed, Step::kNotRegular, path_, kNotARegularFile, {}};
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file, &info)) {
    return failed(Step::kExamine, path_, GetLastError());
  }
  identity = identityOf(file, info);
  return {};
}

Status InputFile::read(char* buffer, size_t capacity, size_t& got) {
  const DWORD chunk = static_cast<DWORD>(std::min(capacity, kMaxChunk));
  DWORD size = 0;
  if (!ReadFile(reinterpret_cast<HANDLE>(handle_), buffer, chunk, &size, nullptr)) {
    return failed(Step::kRead, path_, GetLastError());
  }
  got = size;
  return {};
}

NewFile::~NewFile() {
  // A file is deleted only once no handle holds it.
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
  if (!path_.empty()) DeleteFileW(wide(path_).c_str());
}

Status NewFile::create(const std::string& path) {
  // Shared with nobody while this run writes it.
  const HANDLE file = CreateFileW(wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return failed(Step::kCreate, path, GetLastError());
  handle_ = reinterpret_cast<std::intptr_t>(file);
  path_ = path;
  return {};
}

Status NewFile::write(std::string_view bytes) {
  if (writeAll(reinterpret_cast<HANDLE>(handle_), bytes, false)) return {};
  return failed(Step::kWrite, path_, GetLastError());
}

Status NewFile::finish(const Target&, Access) {
  // The file keeps the access its folder gave it.
  const HANDLE file = reinterpret_cast<HANDLE>(handle_);
  if (!FlushFileBuffers(file)) return failed(Step::kFlush, path_, GetLastError());
  handle_ = -1;
  if (!CloseHandle(file)) return failed(Step::kClose, path_, GetLastError());
  return {};
}
