// The platform layer on Windows.
//
// Paths and messages are UTF-8 inside the program and UTF-16 at the
// system's wide-character calls. Standard output and standard error are
// written as text, each newline as CR LF; standard input is read as
// Console_windows.cpp reads it: a console's typed text as UTF-8, a file's
// or pipe's bytes as they are.
#include <windows.h>
// Needs windows.h before it.
#include <ntsecapi.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Console_windows.h"
#include "Platform.h"
#include "PlatformShared.h"

const char kPathSeparators[] = "/\\";

namespace {

// Side files are numbered up to this before the save gives up.
constexpr int kMaxSideFiles = 1000;

// A rename that another program's open handle on the target refuses is
// tried again for this long, a step at a time, before the new catalogue is
// kept beside the target instead.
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
  // Another program holds the file open and does not share it, or has
  // locked a part of it: said in the words that tell the user what to do
  // (close it there), which the system's own do at length or not at all.
  if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION) {
    return "it is open in another program";
  }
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

// "<what>: <the system's reason>", the form of every failure's report.
std::string failure(const std::string& what, DWORD error) {
  return what + ": " + reason(error);
}

SaveResult notSaved(const std::string& what, DWORD error) {
  return {SaveStatus::kNotSaved, failure(what, error), {}};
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
// write where memory allows. Output that the stream does not take is
// dropped.
void writeText(DWORD which, std::string_view text, bool asMessage) {
  const HANDLE handle = GetStdHandle(which);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
  try {
    std::string converted = inTextMode(text);
    // The program's messages are UTF-8. A console is given them in UTF-16,
    // so that any file's name and the system's reason show as they are,
    // whatever its code page; a file or pipe gets the ANSI code page, as
    // the system's own narrow messages are.
    if (asMessage) {
      if (isConsole(handle)) {
        writeConsole(handle, wide(converted));
        return;
      }
      converted = narrow(wide(converted), CP_ACP);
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

FileIdentity identityOf(const BY_HANDLE_FILE_INFORMATION& info) {
  FileIdentity identity;
  identity.device = info.dwVolumeSerialNumber;
  identity.file = (static_cast<unsigned long long>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  identity.size = (static_cast<unsigned long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  identity.modified = static_cast<long long>(
      (static_cast<unsigned long long>(info.ftLastWriteTime.dwHighDateTime) << 32) |
      info.ftLastWriteTime.dwLowDateTime);
  return identity;
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Opens the existing file at `path` with `access`, letting every other
// program go on with it as it likes.
HANDLE openShared(const std::string& path, DWORD access) {
  return CreateFileW(wide(path).c_str(), access, kShareAll, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

// The identity of the file at `path`; none when there is no such file, and
// none with `error` set when it cannot be examined.
std::optional<FileIdentity> identityAt(const std::string& path, DWORD& error) {
  error = ERROR_SUCCESS;
  const ScopedHandle file(openShared(path, FILE_READ_ATTRIBUTES));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!file.isOpen() || !GetFileInformationByHandle(file.get(), &info)) {
    const DWORD failed = GetLastError();
    if (failed != ERROR_FILE_NOT_FOUND && failed != ERROR_PATH_NOT_FOUND) error = failed;
    return std::nullopt;
  }
  return identityOf(info);
}

// Returns true iff the file at `path` holds exactly `bytes`.
bool holdsExactly(const std::string& path, std::string_view bytes) {
  const ScopedHandle file(openShared(path, GENERIC_READ));
  if (!file.isOpen()) return false;
  char buffer[65536];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr)) return false;
    if (got == 0) return bytes.empty();
    if (got > bytes.size() || bytes.compare(0, got, std::string_view(buffer, got)) != 0) {
      return false;
    }
    bytes.remove_prefix(got);
  }
}

// Returns why the target at `path` is no longer what `seen` describes, or
// an empty text when it is. A target that cannot be examined may have
// changed.
std::string changeSinceLoad(const std::string& path, const FileSnapshot& seen) {
  DWORD error = ERROR_SUCCESS;
  const std::optional<FileIdentity> now = identityAt(path, error);
  if (error != ERROR_SUCCESS) return failure("cannot examine " + path, error);
  switch (changeSince(seen, now.has_value(), now.value_or(FileIdentity()))) {
    case Change::kNone:
      return {};
    case Change::kChanged:
      return kChangedSinceLoad;
    case Change::kMaybe:
      return holdsExactly(path, seen.bytes) ? "" : kChangedSinceLoad;
  }
  return kChangedSinceLoad;
}

// The name of the save's lock on `folder`, or an empty name with the
// system's error when the folder cannot be examined: its volume's serial
// number and its file index after "Local\", so that every run in this
// session shares it however it names the folder (a short name, another
// drive letter, a link).
std::wstring lockName(const std::string& folder, DWORD& error) {
  const ScopedHandle handle(CreateFileW(wide(folder).c_str(), FILE_READ_ATTRIBUTES, kShareAll,
                                        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                                        nullptr));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!handle.isOpen() || !GetFileInformationByHandle(handle.get(), &info)) {
    error = GetLastError();
    return {};
  }
  wchar_t name[64];
  swprintf(name, sizeof name / sizeof name[0], L"Local\\tracklist-save:%08lx-%08lx%08lx",
           static_cast<unsigned long>(info.dwVolumeSerialNumber),
           static_cast<unsigned long>(info.nFileIndexHigh),
           static_cast<unsigned long>(info.nFileIndexLow));
  return name;
}

// Holds the save's lock on a folder, for as long as it lives: a named
// mutex, which leaves no file behind and which the system hands on when a
// run that held it is killed.
class FolderLock {
 public:
  explicit FolderLock(const std::string& folder) {
    const std::wstring name = lockName(folder, error_);
    if (name.empty()) return;
    mutex_ = CreateMutexW(nullptr, FALSE, name.c_str());
    if (mutex_ == nullptr) {
      error_ = GetLastError();
      return;
    }
    // An abandoned mutex is held all the same: the run that held it was
    // ended part-way, and what it left is cleared under the lock.
    const DWORD waited = WaitForSingleObject(mutex_, kLockWaitMilliseconds);
    if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) {
      held_ = true;
    } else if (waited == WAIT_TIMEOUT) {
      timedOut_ = true;
    } else {
      error_ = waited == WAIT_FAILED ? GetLastError() : ERROR_TIMEOUT;
    }
  }
  ~FolderLock() {
    if (held_) ReleaseMutex(mutex_);
    if (mutex_ != nullptr) CloseHandle(mutex_);
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

  // ERROR_SUCCESS when the lock is held or timed out; otherwise the
  // system's error.
  DWORD error() const { return held_ || timedOut_ ? ERROR_SUCCESS : error_; }
  // True when the lock stayed held by another for kLockWaitMilliseconds.
  bool timedOut() const { return timedOut_; }

 private:
  HANDLE mutex_ = nullptr;
  bool held_ = false;
  bool timedOut_ = false;
  DWORD error_ = ERROR_SUCCESS;
};

// Removes what earlier saves into `folder` left when they were killed
// before their rename: files named as temporaryName names them. Under the
// lock no other save is writing one.
void removeLeftovers(const std::string& folder) {
  WIN32_FIND_DATAW entry{};
  const HANDLE found = FindFirstFileW(wide(pathIn(folder, "*")).c_str(), &entry);
  if (found == INVALID_HANDLE_VALUE) return;
  struct Closer {
    HANDLE find;
    ~Closer() { FindClose(find); }
  } closer{found};
  do {
    if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
    const std::string name = narrow(entry.cFileName);
    if (isTemporaryName(name)) DeleteFileW(wide(pathIn(folder, name)).c_str());
  } while (FindNextFileW(found, &entry));
}

// A new file that the save is writing: removed when this goes, whatever
// happened, unless it has been renamed into place.
class NewFile {
 public:
  NewFile(std::string path, HANDLE handle) : path_(std::move(path)), handle_(handle) {}
  ~NewFile() {
    // A file is deleted only once no handle holds it.
    if (handle_.isOpen()) handle_.close();
    if (!path_.empty()) DeleteFileW(wide(path_).c_str());
  }
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;

  const std::string& path() const { return path_; }
  ScopedHandle& handle() { return handle_; }
  // The file is in place under another name: nothing to remove.
  void keep() { path_.clear(); }

 private:
  std::string path_;
  ScopedHandle handle_;
};

// Opens a new file at `path` that nobody else may open while this run
// writes it; it fails when anything of that name is there.
HANDLE createExclusive(const std::string& path) {
  return CreateFileW(wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Writes `pieces` into `file`, flushes it and closes it. Returns an empty
// text, or the step that failed and the reason.
std::string fill(NewFile& file, const std::vector<std::string_view>& pieces) {
  const HANDLE handle = file.handle().get();
  // Each failing call's error is taken before anything else can change it.
  const auto unwritten =
      std::find_if(pieces.begin(), pieces.end(),
                   [handle](std::string_view piece) { return !writeAll(handle, piece, false); });
  if (unwritten != pieces.end()) {
    const DWORD error = GetLastError();
    return failure("cannot write " + file.path(), error);
  }
  if (!FlushFileBuffers(handle)) {
    const DWORD error = GetLastError();
    return failure("cannot flush to disk " + file.path(), error);
  }
  if (!file.handle().close()) {
    const DWORD error = GetLastError();
    return failure("cannot close " + file.path(), error);
  }
  return {};
}

bool alreadyExists(DWORD error) {
  return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS;
}

// Renames the complete new `file` to a new side file beside `target`, with
// the smallest number that is free, never over an existing one.
SaveResult moveBeside(NewFile& file, const std::string& target, const std::string& why) {
  const std::wstring from = wide(file.path());
  for (int number = 1; number <= kMaxSideFiles; ++number) {
    const std::string side = sideFileName(target, number);
    if (MoveFileExW(from.c_str(), wide(side).c_str(), MOVEFILE_WRITE_THROUGH)) {
      file.keep();
      return {SaveStatus::kKeptBeside, why, side};
    }
    const DWORD error = GetLastError();
    if (alreadyExists(error)) continue;
    return notSaved(
        why + "; nor can it be kept beside: cannot rename " + file.path() + " to " + side, error);
  }
  return notSaved(why + "; nor can it be kept beside", ERROR_FILE_EXISTS);
}

// Writes the content straight to a new side file beside `target`, with the
// smallest number that is free, and flushes it. Returns the result that
// says where it is, or why it is not.
SaveResult writeBeside(const std::string& target, const std::vector<std::string_view>& pieces,
                       const std::string& why) {
  for (int number = 1; number <= kMaxSideFiles; ++number) {
    const std::string side = sideFileName(target, number);
    const HANDLE handle = createExclusive(side);
    if (handle == INVALID_HANDLE_VALUE) {
      const DWORD error = GetLastError();
      if (alreadyExists(error)) continue;
      return notSaved(why + "; nor can a new file be made beside it: cannot create " + side, error);
    }
    NewFile file(side, handle);
    const std::string problem = fill(file, pieces);
    if (!problem.empty()) {
      return {
          SaveStatus::kNotSaved, why + "; nor can a new file be made beside it: " + problem, {}};
    }
    file.keep();
    return {SaveStatus::kKeptBeside, why, side};
  }
  return notSaved(why + "; nor can a new file be made beside it", ERROR_FILE_EXISTS);
}

// Keeps the content in a new side file beside `target`: written whole and
// flushed under a temporary name first, then given the side file's name,
// so that a run ended on the way leaves a leftover that the next save
// removes, never a side file that holds part of a catalogue. Where that
// cannot be done, the side file is written under its own name.
SaveResult keepBeside(const std::string& target, const std::vector<std::string_view>& pieces,
                      const std::string& why) {
  std::string name = temporaryName(folderOf(target));
  const HANDLE handle = createExclusive(name);
  if (handle != INVALID_HANDLE_VALUE) {
    NewFile file(std::move(name), handle);
    if (fill(file, pieces).empty()) {
      SaveResult kept = moveBeside(file, target, why);
      if (kept.status == SaveStatus::kKeptBeside) return kept;
    }
  }
  return writeBeside(target, pieces, why);
}

// Returns true iff another program holds the existing file at `path` open
// and does not let it be deleted, which a rename over it (or of it) needs.
bool heldOpenElsewhere(const std::string& path) {
  const ScopedHandle file(CreateFileW(wide(path).c_str(), DELETE, kShareAll, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
  return !file.isOpen() && GetLastError() == ERROR_SHARING_VIOLATION;
}

// Renames `from` over `to`. Another program that has `to` open without
// letting it be deleted (an editor, a virus scanner, an indexer) refuses
// it for as long as it holds it: that is tried again for a while. Returns
// ERROR_SUCCESS or the system's error; a refusal that the system gives as
// access denied while another program holds either file is given as the
// sharing violation that it is.
DWORD renameOver(const std::string& from, const std::string& to) {
  const std::wstring source = wide(from);
  const std::wstring destination = wide(to);
  const ULONGLONG start = GetTickCount64();
  for (;;) {
    if (MoveFileExW(source.c_str(), destination.c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return ERROR_SUCCESS;
    }
    const DWORD error = GetLastError();
    const bool inUse = error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION;
    if (!inUse || GetTickCount64() - start >= kRenameRetryMs) {
      const bool held =
          error == ERROR_ACCESS_DENIED && (heldOpenElsewhere(to) || heldOpenElsewhere(from));
      return held ? ERROR_SHARING_VIOLATION : error;
    }
    Sleep(kRenameRetryStepMs);
  }
}

// Whether the existing file at `path` may be replaced: an empty text, or
// why not. The rename would replace a file that this user may not write
// (by its read-only attribute or by its access list); it is refused as the
// system refuses to open it for writing.
std::string replaceable(const std::string& path, DWORD attributes) {
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return path + " is not a regular file";
  if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
    return failure("cannot write " + path, ERROR_ACCESS_DENIED);
  }
  const ScopedHandle file(openShared(path, GENERIC_WRITE));
  if (!file.isOpen()) {
    const DWORD error = GetLastError();
    // Another program holds it open and does not share writing: the system
    // granted the access before it looked at the sharing.
    if (error == ERROR_SHARING_VIOLATION) return {};
    return failure("cannot write " + path, error);
  }
  if (GetFileType(file.get()) != FILE_TYPE_DISK) return path + " is not a regular file";
  return {};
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
  waitForEnterBeforeAnErrorWindowCloses();
}

void writeStandardOutput(const char* data, size_t size) {
  noteStandardOutput();
  writeText(STD_OUTPUT_HANDLE, std::string_view(data, size), false);
}

void writeStandardError(std::string_view line) {
  noteErrorLine();
  writeText(STD_ERROR_HANDLE, line, true);
}

InputRead readStandardInput(char* buffer, size_t capacity) {
  size_t size = 0;
  const DWORD error = readInput(buffer, capacity, size);
  if (error != ERROR_SUCCESS) return {0, reason(error)};
  return {size, {}};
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

FileRead readWholeFile(const std::string& path) {
  ScopedHandle file(CreateFileW(wide(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!file.isOpen()) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND) return {ReadStatus::kMissing, {}, {}, {}};
    return {ReadStatus::kFailed, {}, {}, reason(error)};
  }
  if (GetFileType(file.get()) != FILE_TYPE_DISK) {
    return {ReadStatus::kFailed, {}, {}, "not a regular file"};
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file.get(), &info)) {
    const DWORD error = GetLastError();
    return {ReadStatus::kFailed, {}, {}, reason(error)};
  }
  const unsigned long long fileSize = identityOf(info).size;
  if (fileSize >= static_cast<unsigned long long>(SIZE_MAX / 2)) throw std::bad_alloc();

  // One buffer of the file's size and a byte more, so that the read that
  // finds the end needs no room of its own; a file that grows meanwhile gets
  // a larger one. Left uninitialised: the file's bytes fill it.
  size_t capacity = static_cast<size_t>(fileSize) + 1;
  std::unique_ptr<char[]> buffer(new char[capacity]);
  size_t size = 0;
  for (;;) {
    if (size == capacity) {
      if (capacity > SIZE_MAX / 2) throw std::bad_alloc();
      std::unique_ptr<char[]> larger(new char[2 * capacity]);
      std::memcpy(larger.get(), buffer.get(), size);
      buffer = std::move(larger);
      capacity *= 2;
    }
    const DWORD chunk = static_cast<DWORD>(std::min(capacity - size, kMaxChunk));
    DWORD got = 0;
    if (!ReadFile(file.get(), buffer.get() + size, chunk, &got, nullptr)) {
      const DWORD error = GetLastError();
      return {ReadStatus::kFailed, FileContent(std::move(buffer), size), {}, reason(error)};
    }
    if (got > 0) {
      size += got;
      continue;
    }
    // What was read is what the save compares with later: the identity is
    // taken again, in case the file changed while it was read.
    if (GetFileInformationByHandle(file.get(), &info)) {
      // Its size is what was read: a file that another program was still
      // writing then is bigger now, and so counts as changed.
      FileIdentity identity = identityOf(info);
      identity.size = size;
      return {ReadStatus::kRead, FileContent(std::move(buffer), size), identity, {}};
    }
    const DWORD error = GetLastError();
    return {ReadStatus::kFailed, FileContent(std::move(buffer), size), {}, reason(error)};
  }
}

SaveResult replaceFile(const std::string& path, const std::vector<std::string_view>& pieces,
                       const FileSnapshot& seen) {
  const DWORD attributes = GetFileAttributesW(wide(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_NOT_FOUND) return notSaved("cannot examine " + path, error);
  } else {
    const std::string problem = replaceable(path, attributes);
    if (!problem.empty()) return {SaveStatus::kNotSaved, problem, {}};
  }

  const std::string folder = folderOf(path);
  const FolderLock lock(folder);
  if (lock.error() != ERROR_SUCCESS) {
    return notSaved("cannot lock the folder " + folder, lock.error());
  }
  // A run that changed nothing has nothing to keep beside a file that
  // another has changed: that file already holds all it had. (Compared
  // only then: it costs a pass over the whole catalogue.)
  const auto unchanged = [&] { return !seen.edited || sameBytes(pieces, seen.bytes); };
  if (lock.timedOut()) {
    if (unchanged()) return {SaveStatus::kSaved, {}, {}};
    return keepBeside(path, pieces, kLockHeldElsewhere);
  }
  removeLeftovers(folder);
  const std::string change = changeSinceLoad(path, seen);
  if (!change.empty()) {
    if (unchanged()) return {SaveStatus::kSaved, {}, {}};
    return keepBeside(path, pieces, change);
  }

  std::string name = temporaryName(folder);
  const HANDLE handle = createExclusive(name);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    return notSaved("cannot create a new file in " + folder, error);
  }
  NewFile file(std::move(name), handle);
  const std::string problem = fill(file, pieces);
  if (!problem.empty()) return {SaveStatus::kNotSaved, problem, {}};
  const DWORD error = renameOver(file.path(), path);
  if (error != ERROR_SUCCESS) {
    const std::string why = failure("cannot rename " + file.path() + " to " + path, error);
    SaveResult kept = moveBeside(file, path, why);
    // Another program may hold the new file too (a virus scanner opens
    // what has just been closed): the content is then kept anew.
    return kept.status == SaveStatus::kKeptBeside ? kept : keepBeside(path, pieces, why);
  }
  file.keep();
  return {SaveStatus::kSaved, {}, {}};
}
