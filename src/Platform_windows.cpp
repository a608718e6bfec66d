// SPDX-License-Identifier: MIT
// The platform's steps on Windows.
//
// Paths and messages are UTF-8 inside the program and UTF-16 at the
// system's wide-character calls. Standard output and standard error are
// written as text, each newline as CR LF; standard input is read as
// Console_windows.cpp reads it: a console's typed text as UTF-8, a file's
// or pipe's bytes as they are.
#include <windows.h>
// Need windows.h before them.
#include <aclapi.h>
#include <ntsecapi.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Console_windows.h"
#include "Path.h"
#include "Platform.h"
#include "Platform_windows.h"

const char kPathSeparators[] = "/\\";

namespace {

// Why a new file does not keep the target's encryption.
const char kNotEncrypted[] = "the file system did not encrypt it";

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

}  // namespace

std::wstring systemPath(std::string_view path) {
  std::wstring name = wide(path);
  // Already the system's own form: \\?\ (no change is made to it) or \\.\ (a
  // device).
  if (name.size() >= 4 && (name[0] == L'\\' || name[0] == L'/') &&
      (name[1] == L'\\' || name[1] == L'/') && (name[2] == L'?' || name[2] == L'.') &&
      (name[3] == L'\\' || name[3] == L'/')) {
    return name;
  }
  const DWORD size = name.empty() ? 0 : GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
  if (size == 0) return name;
  std::wstring full(size, L'\0');
  const DWORD length = GetFullPathNameW(name.c_str(), size, full.data(), nullptr);
  if (length == 0 || length >= size) return name;
  full.resize(length);
  // A device's name (CON, NUL, COM1), which the system gives as \\.\CON.
  if (full.rfind(L"\\\\.\\", 0) == 0) return full;
  if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
  if (full.size() >= 2 && full[1] == L':') return L"\\\\?\\" + full;
  return full;
}

namespace {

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

bool alreadyExists(DWORD error) {
  return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS;
}

// The failure of `step` on `file` with the system's `error`.
Status failed(Step step, const std::string& file, DWORD error) {
  const Status::Code code = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND
                                ? Status::kNotFound
                            : alreadyExists(error)                ? Status::kExists
                            : error == ERROR_FILENAME_EXCED_RANGE ? Status::kTooLong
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
    // The program's text is UTF-8. A console is given it in UTF-16, so
    // that any name, file name and reason shows as it is, whatever the
    // console's code page; a file or pipe gets the bytes of standard output
    // as they are, and messages in the code page that cmd's `type` and
    // PowerShell read them in: the console's output code page where the
    // program has a console (2>errors.txt at a prompt), the ANSI one where
    // it has none.
    if (isConsole(handle)) {
      writeConsole(handle, wide(converted));
      return;
    }
    if (asMessage) {
      const UINT console = GetConsoleOutputCP();
      converted = narrow(wide(converted), console != 0 ? console : CP_ACP);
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
FileIdentity identityOf(const BY_HANDLE_FILE_INFORMATION& info) {
  FileIdentity identity;
  identity.device = info.dwVolumeSerialNumber;
  identity.file = (static_cast<unsigned long long>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  identity.size = (static_cast<unsigned long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  return identity;
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Returns true iff another program holds the existing file at `path` open
// to read, write or delete it, whatever it shares: it is opened to be
// deleted and shared with nobody, which the system refuses as a sharing
// violation while any such handle is open, and as access denied, before
// it looks at the sharing, where this user may not delete it. (A holder
// that shares deleting, as indexers and virus scanners do, still keeps a
// file from being replaced by a rename, which the system then refuses as
// access denied.)
bool heldOpenElsewhere(const std::string& path) {
  const ScopedHandle file(CreateFileW(systemPath(path).c_str(), DELETE, 0, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
  return !file.isOpen() && GetLastError() == ERROR_SHARING_VIOLATION;
}

// Opens the existing file at `path` with `access`, letting every other
// program go on with it as it likes.
HANDLE openShared(const std::string& path, DWORD access) {
  return CreateFileW(systemPath(path).c_str(), access, kShareAll, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

// The first control event that asked the run to end, or -1; and an event
// that is set once one has, which a wait for standard input watches.
volatile LONG requestedEvent = -1;
HANDLE requestNoted = nullptr;

BOOL WINAPI onControlEvent(DWORD event) {
  const bool interrupt = event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
  const bool ending =
      event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT;
  if (!interrupt && !ending) return FALSE;
  InterlockedCompareExchange(&requestedEvent, static_cast<LONG>(event), -1);
  if (requestNoted != nullptr) SetEvent(requestNoted);
  if (interrupt) return TRUE;
  // Closing, logging off, shutting down: the system ends the process when
  // this returns, and at the latest about 5 seconds after the event. Until
  // then the main thread saves, and ends the process itself
  // (endAsRequested).
  Sleep(INFINITE);
  return TRUE;
}

void installControlHandler() {
  static const bool installed = [] {
    requestNoted = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return SetConsoleCtrlHandler(onControlEvent, TRUE) != 0;
  }();
  static_cast<void>(installed);
}

// Returns true iff the program runs under Wine, which keeps a file's access
// as its POSIX permission bits: the access list it shows is made from them,
// and a list that is set is made back into bits that give the group the
// owner's access, wider than the bits it was made from.
bool underWine() {
  static const bool wine =
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  return wine;
}

// The information `kind` of this run's token, in a buffer of its size;
// empty where it cannot be had.
std::vector<unsigned char> tokenInformation(TOKEN_INFORMATION_CLASS kind) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  GetTokenInformation(token, kind, nullptr, 0, &size);
  std::vector<unsigned char> information(size);
  if (size == 0 || !GetTokenInformation(token, kind, information.data(), size, &size)) {
    information.clear();
  }
  CloseHandle(token);
  return information;
}

// Gives the new file `file` an access list, protected from its folder's,
// that lets this user in alone; under Wine it is left as Wine made it.
// Returns the system's error, or ERROR_SUCCESS.
DWORD giveOwnerOnlyList(HANDLE file) {
  if (underWine()) return ERROR_SUCCESS;
  const std::vector<unsigned char> user = tokenInformation(TokenUser);
  if (user.empty()) return GetLastError();
  const PSID sid = reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid;
  const DWORD listSize = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid);
  std::vector<unsigned char> list(listSize);
  const PACL acl = reinterpret_cast<PACL>(list.data());
  if (!InitializeAcl(acl, listSize, ACL_REVISION) ||
      !AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid)) {
    return GetLastError();
  }
  return SetSecurityInfo(file, SE_FILE_OBJECT,
                         DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                         nullptr, acl, nullptr);
}

// Gives the new file `file` the access list that decideAccessList decides
// from the list of `target` and the one the folder gave the file, for a
// side file (`sideFile`) one that lets this user in. Under Wine the new
// file keeps the permission bits that Wine gave it. Returns the system's
// error, or ERROR_SUCCESS.
DWORD giveAccessList(HANDLE file, const std::string& target, bool sideFile) {
  if (underWine()) return ERROR_SUCCESS;
  PSECURITY_DESCRIPTOR theirs = nullptr;
  PSECURITY_DESCRIPTOR given = nullptr;
  DWORD error =
      GetNamedSecurityInfoW(systemPath(target).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                            nullptr, nullptr, nullptr, nullptr, &theirs);
  // A file system that keeps no access lists (FAT) has none to keep.
  if (error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION) {
    LocalFree(theirs);
    return ERROR_SUCCESS;
  }
  if (error == ERROR_SUCCESS) {
    error = GetSecurityInfo(file, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                            nullptr, nullptr, &given);
  }
  if (error == ERROR_SUCCESS) {
    // The saver's SIDs, as the system checks them: the user's and its
    // groups', a deny-only group's only for a deny entry.
    const std::vector<unsigned char> user = tokenInformation(TokenUser);
    const std::vector<unsigned char> groups = tokenInformation(TokenGroups);
    std::vector<SaverSid> saver;
    if (!user.empty())
      saver.push_back({reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid, false});
    if (!groups.empty()) {
      const auto* list = reinterpret_cast<const TOKEN_GROUPS*>(groups.data());
      for (DWORD i = 0; i < list->GroupCount; ++i) {
        const DWORD attributes = list->Groups[i].Attributes;
        const bool denyOnly = (attributes & SE_GROUP_USE_FOR_DENY_ONLY) != 0;
        if (denyOnly || (attributes & SE_GROUP_ENABLED) != 0) {
          saver.push_back({list->Groups[i].Sid, denyOnly});
        }
      }
    }
    const AccessListChoice choice = decideAccessList(theirs, given, saver, sideFile);
    if (choice.kind == AccessListChoice::kOwnerOnly) {
      error = giveOwnerOnlyList(file);
    } else if (choice.kind == AccessListChoice::kSet) {
      // Unprotected, the folder's entries are given again, as to any file
      // in it, after the target's own.
      const SECURITY_INFORMATION which =
          DACL_SECURITY_INFORMATION | (choice.isProtected ? PROTECTED_DACL_SECURITY_INFORMATION
                                                          : UNPROTECTED_DACL_SECURITY_INFORMATION);
      std::vector<unsigned char> list = choice.list;
      error = SetSecurityInfo(file, SE_FILE_OBJECT, which, nullptr, nullptr,
                              reinterpret_cast<PACL>(list.data()), nullptr);
    }
  }
  LocalFree(theirs);
  LocalFree(given);
  return error;
}

// Reads standard input once, as readStandardInput() does.
InputRead readOnce(char* buffer, size_t capacity) {
  size_t size = 0;
  const DWORD error = readInput(buffer, capacity, size);
  if (error != ERROR_SUCCESS) return {0, reason(error)};
  return {size, {}};
}

// Standard input is read on a thread of its own, so that the main thread
// can stop waiting for it when a control event asks the run to end: a
// console read cannot be woken otherwise. The thread reads only when the
// main thread asks, into a buffer of its own, which outlives any wait.
struct InputChannel {
  HANDLE wanted = nullptr;  // set by the main thread: read once
  HANDLE done = nullptr;    // set by the reading thread: `result` holds it
  char buffer[8192] = {};
  size_t capacity = 0;
  InputRead result;
  bool pending = false;  // the main thread's: a read was asked for, not yet taken
};
InputChannel channel;

DWORD WINAPI readingThread(void*) {
  for (;;) {
    WaitForSingleObject(channel.wanted, INFINITE);
    channel.result = readOnce(channel.buffer, channel.capacity);
    SetEvent(channel.done);
  }
}

// Starts the reading thread, once. Returns false when it cannot be.
bool startReading() {
  static const bool started = [] {
    channel.wanted = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    channel.done = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (channel.wanted == nullptr || channel.done == nullptr) return false;
    const HANDLE thread = CreateThread(nullptr, 0, readingThread, nullptr, 0, nullptr);
    if (thread == nullptr) return false;
    CloseHandle(thread);
    return true;
  }();
  return started;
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

OutputWrite writeAnswer(const char* data, size_t size) {
  noteStandardOutput();
  const HANDLE handle = GetStdHandle(STD_OUTPUT_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
    return {false, reason(ERROR_INVALID_HANDLE)};
  }
  bool written = true;
  if (size == 0) {
    written = GetFileType(handle) != FILE_TYPE_UNKNOWN || GetLastError() == NO_ERROR;
  } else if (isConsole(handle)) {
    written = writeConsole(handle, wide(inTextMode({data, size})));
  } else {
    written = writeAll(handle, inTextMode({data, size}), true);
  }
  if (written) return {};
  const DWORD error = GetLastError();
  // The reader has closed its end (Wine says the pipe is not connected).
  if (error == ERROR_NO_DATA || error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED) {
    return {true, {}};
  }
  return {false, reason(error)};
}

void endForGoneReader() {
  ExitProcess(1);
}

void writeStandardError(std::string_view line) {
  noteErrorLine();
  writeText(STD_ERROR_HANDLE, line, true);
}

InputRead readStandardInput(char* buffer, size_t capacity) {
  installControlHandler();
  // Without a thread of its own, standard input is read here, and an end
  // requested meanwhile is seen once the read is over.
  if (requestNoted == nullptr || !startReading()) {
    return endRequest() == EndRequest::kNone ? readOnce(buffer, capacity) : InputRead{};
  }
  if (endRequest() != EndRequest::kNone) return {};
  if (!channel.pending) {
    channel.capacity = std::min(capacity, sizeof channel.buffer);
    channel.pending = true;
    SetEvent(channel.wanted);
  }
  // What was read before the request is taken first.
  const HANDLE waits[2] = {channel.done, requestNoted};
  if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) return {};
  channel.pending = false;
  InputRead read = std::move(channel.result);
  std::memcpy(buffer, channel.buffer, read.size);
  return read;
}

EndRequest endRequest() {
  switch (InterlockedCompareExchange(&requestedEvent, -1, -1)) {
    case -1:
      return EndRequest::kNone;
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      return EndRequest::kInterrupt;
    default:
      return EndRequest::kClose;
  }
}

void endAsRequested() {
  if (endRequest() == EndRequest::kNone) return;
  // Interrupted in a window of its own, the run's last line (what it left)
  // stays on the screen until Enter, as an error line does at its end. A
  // read that was waiting when Ctrl-C came takes the Enter; without the
  // reading thread, the console is read here.
  if (endRequest() == EndRequest::kInterrupt && sayThatTheWindowWaits()) {
    if (channel.pending) {
      for (;;) {
        WaitForSingleObject(channel.done, INFINITE);
        const InputRead& read = channel.result;
        if (read.size == 0 || std::memchr(channel.buffer, '\n', read.size) != nullptr) break;
        SetEvent(channel.wanted);
      }
    } else {
      char keys[256];
      InputRead read;
      do {
        read = readOnce(keys, sizeof keys);
      } while (read.size > 0 && std::memchr(keys, '\n', read.size) == nullptr);
    }
  }
  // The status that the system's own handler ends a process with on every
  // control event.
  ExitProcess(STATUS_CONTROL_C_EXIT);
}

// A control event never ends the program where it arrives, so there is
// nothing to hold off: the run acts on it when it can (endRequest()).
void holdSignals() {
  installControlHandler();
}

void releaseSignals() {}

bool fillRandom(unsigned char* bytes, size_t size) {
  while (size > 0) {
    const ULONG chunk = static_cast<ULONG>(std::min<size_t>(size, 1 << 16));
    if (!RtlGenRandom(bytes, chunk)) return false;
    bytes += chunk;
    size -= chunk;
  }
  return true;
}

size_t nameLimit(const std::string& folder) {
  // Wine takes its names from the POSIX file system, whose limit is not
  // the volume's it shows (and it says so on standard error when asked).
  if (underWine()) return 255;
  wchar_t full[MAX_PATH + 1] = {};
  wchar_t root[MAX_PATH + 1] = {};
  DWORD longest = 0;
  if (GetFullPathNameW(wide(folder == "." ? "." : folder).c_str(), MAX_PATH, full, nullptr) > 0 &&
      GetVolumePathNameW(full, root, MAX_PATH) &&
      GetVolumeInformationW(root, nullptr, 0, nullptr, &longest, nullptr, nullptr, 0) &&
      longest > 0) {
    return longest;
  }
  return 255;
}

Status findTarget(const std::string& path, Target& target) {
  target = Target();
  target.path = path;
  const DWORD attributes = GetFileAttributesW(systemPath(path).c_str());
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
    return {Status::kFailed, Step::kWrite, target.path, kReadOnlyFile, {}};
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
  identity = identityOf(info);
  return {};
}

std::vector<std::string> filesIn(const std::string& folder) {
  std::vector<std::string> names;
  WIN32_FIND_DATAW entry{};
  const HANDLE found = FindFirstFileW(systemPath(pathIn(folder, "*")).c_str(), &entry);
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
  DeleteFileW(systemPath(path).c_str());
}

namespace {

// Renames the file at `from` over `to`, in one step; a refusal by another
// program that has `to` open is tried again for up to kRenameRetryMs.
Status renameOver(const std::string& from, const std::string& to) {
  const std::wstring source = systemPath(from);
  const std::wstring destination = systemPath(to);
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
      // A refusal that the system gives as access denied while another
      // program holds either file is the sharing violation that it is.
      const bool held = error == ERROR_ACCESS_DENIED && heldOpenElsewhere(to);
      Status failure = failed(Step::kRename, from, held ? ERROR_SHARING_VIOLATION : error);
      failure.other = to;
      return failure;
    }
    Sleep(kRenameRetryStepMs);
  }
}

}  // namespace

Status publish(const std::string& from, const std::string& to) {
  // Without MOVEFILE_REPLACE_EXISTING a move never replaces a file.
  if (MoveFileExW(systemPath(from).c_str(), systemPath(to).c_str(), MOVEFILE_WRITE_THROUGH))
    return {};
  const DWORD error = GetLastError();
  Status failure = failed(Step::kRename, from, error);
  failure.other = to;
  return failure;
}

Status flushFolder(const std::string& folder) {
  // The rename or the new name was asked to be written through
  // (MOVEFILE_WRITE_THROUGH), which Windows documents only for a move that
  // copies; the folder's entries are flushed as well where the file system
  // takes a flush of a folder (NTFS), for a handle that may add a file to
  // it, as this user may who just did. A file system or share that takes
  // none (FAT, some servers) refuses it, and the write-through is all
  // there is.
  const ScopedHandle handle(CreateFileW(systemPath(folder).c_str(), FILE_ADD_FILE | SYNCHRONIZE,
                                        kShareAll, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  DWORD error = ERROR_SUCCESS;
  if (!handle.isOpen() || !FlushFileBuffers(handle.get())) error = GetLastError();
  if (error == ERROR_SUCCESS || error == ERROR_ACCESS_DENIED || error == ERROR_INVALID_FUNCTION ||
      error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_PARAMETER) {
    return {};
  }
  return failed(Step::kFlushFolder, folder, error);
}

namespace {

// Windows 10 1709's rename with flags (FileRenameInfoEx), declared as the
// headers of later builds declare it.
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
constexpr DWORD kRenameReplaceIfExists = 0x1;
constexpr DWORD kRenamePosixSemantics = 0x2;

// Where kSaveLockByte is, for LockFileEx and UnlockFileEx.
OVERLAPPED saveByte() {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(kSaveLockByte & 0xFFFFFFFFu);
  at.OffsetHigh = static_cast<DWORD>(kSaveLockByte >> 32);
  return at;
}

// Takes a lock on kSaveLockByte of the open `file` without waiting:
// exclusive, or shared. Returns ERROR_SUCCESS, or the system's error.
DWORD lockSaveByte(HANDLE file, bool exclusive) {
  OVERLAPPED at = saveByte();
  const DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
  return LockFileEx(file, flags, 0, 1, 0, &at) ? ERROR_SUCCESS : GetLastError();
}

// Returns true iff `error`, from a lock, says that another program holds
// one there; any other says that no lock can be had (a share whose server
// has none).
bool lockedElsewhere(DWORD error) {
  return error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING;
}

// Returns 1 iff `path` still names the open `file`, 0 if it names another
// or none, and -1 with the last error set when it cannot be looked at.
int stillNamed(HANDLE file, const std::string& path) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file, &info)) return -1;
  FileIdentity named;
  const Status looked = identityAt(path, named);
  if (looked.code == Status::kNotFound) return 0;
  if (!looked.ok()) return -1;
  return identityOf(info).sameFile(named) ? 1 : 0;
}

// Returns true iff the open `file` is a regular file with one name, not a
// folder, a device or a link (a reparse point): one that a save may take
// for its lock file.
bool plainFile(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION info{};
  constexpr DWORD kNotPlain = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
  return GetFileType(file) == FILE_TYPE_DISK && GetFileInformationByHandle(file, &info) &&
         (info.dwFileAttributes & kNotPlain) == 0 && info.nNumberOfLinks == 1;
}

}  // namespace

SaveLock::SaveLock(std::string target, std::string lockFile)
    : target_(std::move(target)), lockFile_(std::move(lockFile)) {}

SaveLock::~SaveLock() {
  letGo();
}

void SaveLock::letGo() {
  // A lock file that this run made goes as its handle closes (it was made
  // to be deleted on close); one that stood is left as it is.
  if (lockFileHandle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(lockFileHandle_));
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = -1;
  lockFileHandle_ = -1;
  held_ = false;
  madeLockFile_ = false;
}

SaveLock::Attempt SaveLock::takeLockFile() {
  // Only readers hold locks on the target, which keep any save from its
  // exclusive lock: the saves exclude each other by the lock file, made
  // anew where there is none (and deleted as it closes), or else opened as
  // it stands, never deleted, never written, and taken only where it is a
  // regular file with one name.
  const auto refused = [&](const std::string& why) {
    failure_ = lockFileRefused(target_, lockFile_, why);
    letGo();
    return Attempt::kFailed;
  };
  const std::wstring name = systemPath(lockFile_);
  bool made = true;
  HANDLE lock = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_DELETE, nullptr,
                            CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (lock == INVALID_HANDLE_VALUE && alreadyExists(GetLastError())) {
    made = false;
    lock =
        CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  }
  if (lock == INVALID_HANDLE_VALUE) return refused("cannot be opened: " + reason(GetLastError()));
  if (!made && !plainFile(lock)) {
    CloseHandle(lock);
    return refused(std::string("is ") + kNotThisProgramsLockFile);
  }
  const DWORD locked = lockSaveByte(lock, true);
  if (locked != ERROR_SUCCESS || stillNamed(lock, lockFile_) != 1) {
    CloseHandle(lock);
    letGo();
    if (locked == ERROR_SUCCESS || lockedElsewhere(locked)) return Attempt::kBusy;
    failure_ = failed(Step::kLock, lockFile_, locked);
    return Attempt::kFailed;
  }
  lockFileHandle_ = reinterpret_cast<std::intptr_t>(lock);
  held_ = true;
  return Attempt::kHeld;
}

SaveLock::Attempt SaveLock::attempt() {
  if (handle_ == -1) {
    // Opened to read and write, never written, and shared with everyone,
    // so that no reader, writer or rename is kept from it. A link there is
    // locked as itself: a save on Windows replaces a link like a file.
    const HANDLE file =
        CreateFileW(systemPath(target_).c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      const DWORD error = GetLastError();
      if (error == ERROR_FILE_NOT_FOUND) return Attempt::kGone;
      // The read-only attribute is said as checkWritable says it.
      const DWORD attributes = GetFileAttributesW(systemPath(target_).c_str());
      const bool readOnly = error == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
                            (attributes & FILE_ATTRIBUTE_READONLY) != 0;
      failure_ = readOnly ? Status{Status::kFailed, Step::kWrite, target_, kReadOnlyFile, {}}
                          : failed(Step::kWrite, target_, error);
      // Another program that holds it without sharing it may let it go:
      // waited for as a lock is, its refusal the reason if it never does.
      return error == ERROR_SHARING_VIOLATION ? Attempt::kBusy : Attempt::kFailed;
    }
    failure_ = {};
    handle_ = reinterpret_cast<std::intptr_t>(file);
  }
  const HANDLE file = reinterpret_cast<HANDLE>(handle_);
  if (!held_) {
    const DWORD exclusive = lockSaveByte(file, true);
    if (exclusive == ERROR_SUCCESS) {
      held_ = true;
    } else if (!lockedElsewhere(exclusive)) {
      // No byte-range locks here: the lock file, made anew, holds it, and
      // goes with the last handle on it, even when the run is killed.
      const HANDLE made =
          CreateFileW(systemPath(lockFile_).c_str(), GENERIC_WRITE, FILE_SHARE_DELETE, nullptr,
                      CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
      if (made == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (alreadyExists(error) || error == ERROR_ACCESS_DENIED ||
            error == ERROR_SHARING_VIOLATION) {
          return Attempt::kLockFileStands;
        }
        failure_ = failed(Step::kCreateIn, folderOf(lockFile_), error);
        return Attempt::kFailed;
      }
      lockFileHandle_ = reinterpret_cast<std::intptr_t>(made);
      madeLockFile_ = true;
      held_ = true;
    } else if (lockSaveByte(file, false) != ERROR_SUCCESS) {
      // Another save holds it.
      return Attempt::kBusy;
    } else {
      // A save that held it may have let go since: then it is this run's.
      OVERLAPPED at = saveByte();
      UnlockFileEx(file, 0, 1, 0, &at);
      if (lockSaveByte(file, true) == ERROR_SUCCESS) {
        held_ = true;
      } else if (lockSaveByte(file, false) != ERROR_SUCCESS) {
        return Attempt::kBusy;
      } else {
        const Attempt byFile = takeLockFile();
        if (byFile != Attempt::kHeld) return byFile;
      }
    }
  }
  const int named = stillNamed(file, target_);
  if (named < 0) {
    failure_ = failed(Step::kExamine, target_, GetLastError());
    letGo();
    return Attempt::kFailed;
  }
  if (named == 0) {
    letGo();
    return Attempt::kMoved;
  }
  return Attempt::kHeld;
}

NewFileState newFileState(const std::string& path, const Target&) {
  const ScopedHandle file(
      CreateFileW(systemPath(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.isOpen()) {
    // Open in a save that shares it with nobody: it is writing it.
    return GetLastError() == ERROR_SHARING_VIOLATION ? NewFileState::kWritten
                                                     : NewFileState::kNotOurs;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  constexpr DWORD kNotPlain = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
  if (GetFileType(file.get()) != FILE_TYPE_DISK || !GetFileInformationByHandle(file.get(), &info) ||
      (info.dwFileAttributes & kNotPlain) != 0) {
    return NewFileState::kNotOurs;
  }
  const DWORD locked = lockSaveByte(file.get(), true);
  if (lockedElsewhere(locked)) {
    return info.nNumberOfLinks == 1 ? NewFileState::kWritten : NewFileState::kNotOurs;
  }
  if (locked == ERROR_SUCCESS) {
    OVERLAPPED at = saveByte();
    UnlockFileEx(file.get(), 0, 1, 0, &at);
  }
  // Under Wine a leftover's name may be a link to someone else's file,
  // which a delete would delete: the Linux program, which can tell, clears
  // them there.
  if (underWine()) return NewFileState::kNotOurs;
  return locked == ERROR_SUCCESS ? NewFileState::kLeft : NewFileState::kNoLocks;
}

long long monotonicMilliseconds() {
  return static_cast<long long>(GetTickCount64());
}

void pauseFor(int milliseconds) {
  Sleep(static_cast<DWORD>(milliseconds));
}

InputFile::~InputFile() {
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

Status InputFile::open(const std::string& path) {
  path_ = path;
  const std::wstring name = systemPath(path);
  const ULONGLONG start = GetTickCount64();
  for (;;) {
    const HANDLE file = CreateFileW(name.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      handle_ = reinterpret_cast<std::intptr_t>(file);
      return {};
    }
    DWORD error = GetLastError();
    // A refusal that the system gives as access denied while another
    // program holds the file (one that has deleted it but not closed it)
    // is said as what it is.
    if (error == ERROR_ACCESS_DENIED && heldOpenElsewhere(path)) error = ERROR_SHARING_VIOLATION;
    // Another program that has the file open without sharing it (an editor
    // as it saves, a virus scanner) lets it go in a moment, as at a rename.
    if (error != ERROR_SHARING_VIOLATION || GetTickCount64() - start >= kRenameRetryMs) {
      return failed(Step::kOpen, path, error);
    }
    Sleep(kRenameRetryStepMs);
  }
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
  identity = identityOf(info);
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
  // Its name goes while its lock still holds, so that no other save sees it
  // left: it shares deletion.
  if (!path_.empty()) DeleteFileW(systemPath(path_).c_str());
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

Status NewFile::create(const std::string& path, const Target& like) {
  // Shared with nobody while this run writes it; finish() gives it the
  // target's access list. Where a new file's list may not be changed (a
  // share that refuses it), it is made all the same, and finish() fails
  // only if its list is not the target's already. A target that is
  // encrypted gives a file encrypted from the start; finish() sees whether
  // the file system did encrypt it. Shared for deletion alone, so that this
  // run can rename it while it keeps it open, and its lock with it.
  const std::wstring name = systemPath(path);
  const DWORD attributes = like.exists && (like.access.mode & FILE_ATTRIBUTE_ENCRYPTED) != 0
                               ? FILE_ATTRIBUTE_ENCRYPTED
                               : FILE_ATTRIBUTE_NORMAL;
  HANDLE file = CreateFileW(name.c_str(), GENERIC_WRITE | WRITE_DAC | DELETE, FILE_SHARE_DELETE,
                            nullptr, CREATE_NEW, attributes, nullptr);
  if (file == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED) {
    file = CreateFileW(name.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                       attributes, nullptr);
  }
  if (file == INVALID_HANDLE_VALUE) return failed(Step::kCreate, path, GetLastError());
  handle_ = reinterpret_cast<std::intptr_t>(file);
  path_ = path;
  // Without byte-range locks there is no telling it from a leftover; see
  // newFileState.
  lockSaveByte(file, true);
  return {};
}

Status NewFile::write(std::string_view bytes) {
  if (writeAll(reinterpret_cast<HANDLE>(handle_), bytes, false)) return {};
  return failed(Step::kWrite, path_, GetLastError());
}

Status NewFile::finish(const Target& target, Access access) {
  const HANDLE file = reinterpret_cast<HANDLE>(handle_);
  // The catalogue of an encrypted data.txt is never kept in the clear where
  // others could have it: a file system that did not encrypt the new file
  // (FAT, a share without EFS, encryption turned off by policy) keeps the
  // target as it is, and a side file is for this user alone.
  if (access != Access::kOwnerOnly && target.exists &&
      (target.access.mode & FILE_ATTRIBUTE_ENCRYPTED) != 0) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file, &info)) {
      return failed(Step::kGiveAttributes, path_, GetLastError());
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_ENCRYPTED) == 0) {
      return {Status::kFailed, Step::kGiveAttributes, path_, kNotEncrypted, "encryption"};
    }
  }
  if (access == Access::kLikeTarget && target.exists) {
    // The target's hidden and system attributes, and whether it is indexed;
    // the archive attribute is the system's, which sets it on a file
    // written.
    constexpr DWORD kKept =
        FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    const DWORD kept = target.access.mode & kKept;
    if (kept != 0) {
      // Times of 0 are left as they are.
      FILE_BASIC_INFO info{};
      info.FileAttributes = FILE_ATTRIBUTE_ARCHIVE | kept;
      if (!SetFileInformationByHandle(file, FileBasicInfo, &info, sizeof info)) {
        return failed(Step::kGiveAttributes, path_, GetLastError());
      }
    }
  }
  // A new file of this run's own keeps the attributes its folder gave it,
  // so that it is seen, but is no more open than the target, and lets this
  // user in.
  if (access == Access::kOwnerOnly) giveOwnerOnlyList(file);
  if (access != Access::kOwnerOnly && target.exists) {
    const DWORD error = giveAccessList(file, target.path, access == Access::kOwnWithinTarget);
    if (error != ERROR_SUCCESS) {
      Status failure = failed(Step::kGiveAttributes, path_, error);
      failure.other = "DACL";
      return failure;
    }
  }
  if (!FlushFileBuffers(file)) return failed(Step::kFlush, path_, GetLastError());
  // Kept open, and its lock with it, until it has its name.
  return {};
}

Status NewFile::replace(const std::string& target, SaveLock& lock) {
  const HANDLE file = reinterpret_cast<HANDLE>(handle_);
  // With POSIX semantics (Windows 10 1709 and later, on NTFS) a rename
  // replaces a file that is open, this run's lock on it among the rest.
  const std::wstring name = wide(baseOf(target));
  const size_t size = sizeof(FILE_RENAME_INFO) + name.size() * sizeof(wchar_t);
  std::vector<unsigned char> buffer(size);
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  // The union's first member is the flags of FileRenameInfoEx.
  const DWORD flags = kRenameReplaceIfExists | kRenamePosixSemantics;
  std::memcpy(info, &flags, sizeof flags);
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
  std::memcpy(info->FileName, name.data(), name.size() * sizeof(wchar_t));
  if (folderOf(target) == folderOf(path_) &&
      SetFileInformationByHandle(file, kFileRenameInfoEx, info, static_cast<DWORD>(size))) {
    keep();
    return {};
  }
  // Elsewhere the target must be closed first: this file's own lock keeps
  // other saves off until its rename is done.
  lock.letGo();
  Status renamed = renameOver(path_, target);
  if (renamed.ok()) keep();
  return renamed;
}

bool standardOutputIsTerminal() {
  // Only a console has a console mode; a file or a pipe has none.
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}
