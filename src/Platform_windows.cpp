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
    // as they are, and messages in the ANSI code page, as the system's own
    // narrow messages are.
    if (isConsole(handle)) {
      writeConsole(handle, wide(converted));
      return;
    }
    if (asMessage) converted = narrow(wide(converted), CP_ACP);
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

// The access list (DACL) of the file at `path`, in `security` (freed with
// LocalFree), and whether it is protected from what its folder would give
// it. Returns the system's error, or ERROR_SUCCESS. Reading it is no use of
// the file's content, so a file that another holds unshared is read too.
DWORD accessListOf(const std::string& path, PSECURITY_DESCRIPTOR& security, PACL& list,
                   bool& isProtected) {
  security = nullptr;
  list = nullptr;
  const DWORD error =
      GetNamedSecurityInfoW(wide(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                            nullptr, &list, nullptr, &security);
  if (error != ERROR_SUCCESS) return error;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  isProtected = GetSecurityDescriptorControl(security, &control, &revision) &&
                (control & SE_DACL_PROTECTED) != 0;
  return ERROR_SUCCESS;
}

// Returns true iff the access lists `one` and `other` are the same, byte
// for byte (a null list, which grants everyone everything, only as another).
bool sameList(const ACL* one, const ACL* other) {
  if (one == nullptr || other == nullptr) return one == other;
  return one->AclSize == other->AclSize && std::memcmp(one, other, one->AclSize) == 0;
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

// Gives the new file `file` at `path` the access list of `target` where
// the folder gave it another (the target's own entries, or one protected
// from the folder's), so that it grants no one more than the target did.
// Under Wine the new file keeps the permission bits that Wine gave it.
DWORD giveAccessList(HANDLE file, const std::string& path, const std::string& target) {
  if (underWine()) return ERROR_SUCCESS;
  PSECURITY_DESCRIPTOR theirs = nullptr;
  PSECURITY_DESCRIPTOR given = nullptr;
  PACL theirList = nullptr;
  PACL givenList = nullptr;
  bool theirsProtected = false;
  bool givenProtected = false;
  DWORD error = accessListOf(target, theirs, theirList, theirsProtected);
  // A file system that keeps no access lists (FAT) has none to keep.
  if (error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION) {
    LocalFree(theirs);
    return ERROR_SUCCESS;
  }
  if (error == ERROR_SUCCESS) error = accessListOf(path, given, givenList, givenProtected);
  if (error == ERROR_SUCCESS &&
      (theirsProtected != givenProtected || !sameList(theirList, givenList))) {
    // Unprotected, the folder's entries are given again, as to any file in
    // it, and the target's own are added.
    const SECURITY_INFORMATION which =
        DACL_SECURITY_INFORMATION | (theirsProtected ? PROTECTED_DACL_SECURITY_INFORMATION
                                                     : UNPROTECTED_DACL_SECURITY_INFORMATION);
    error = SetSecurityInfo(file, SE_FILE_OBJECT, which, nullptr, nullptr, theirList, nullptr);
  }
  LocalFree(theirs);
  LocalFree(given);
  return error;
}

// Gives the new file `file` an access list, protected from its folder's,
// that lets this user in alone; as far as it can, and under Wine not at all.
void giveOwnerOnlyList(HANDLE file) {
  if (underWine()) return;
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return;
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> user(size);
  const bool known = size > 0 && GetTokenInformation(token, TokenUser, user.data(), size, &size);
  CloseHandle(token);
  if (!known) return;
  const PSID sid = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
  const DWORD listSize = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid);
  std::vector<unsigned char> list(listSize);
  const PACL acl = reinterpret_cast<PACL>(list.data());
  if (!InitializeAcl(acl, listSize, ACL_REVISION) ||
      !AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid)) {
    return;
  }
  SetSecurityInfo(file, SE_FILE_OBJECT,
                  DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                  acl, nullptr);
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

namespace {

// Returns true iff another program holds the existing file at `path` open
// and does not let it be deleted, which a rename over it (or of it) needs.
bool heldOpenElsewhere(const std::string& path) {
  const ScopedHandle file(CreateFileW(wide(path).c_str(), DELETE, kShareAll, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
  return !file.isOpen() && GetLastError() == ERROR_SHARING_VIOLATION;
}

}  // namespace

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
      // A refusal that the system gives as access denied while another
      // program holds either file is the sharing violation that it is.
      const bool held =
          error == ERROR_ACCESS_DENIED && (heldOpenElsewhere(to) || heldOpenElsewhere(from));
      Status failure = failed(Step::kRename, from, held ? ERROR_SHARING_VIOLATION : error);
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
  DWORD refused = ERROR_SUCCESS;  // why the file could not be opened, if it never was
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
        // A folder or a read-only file of that name is never a lock that
        // another run holds, and never becomes one.
        const DWORD notALock = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY;
        if (error == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
            (attributes & notALock) != 0) {
          failure_ = failed(Step::kLockFolder, path, error);
          return;
        }
        // Removed by the run that held it but still open in another that
        // waited for it; or open in something that does not share it.
        if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) {
          failure_ = failed(Step::kLockFolder, path, error);
          return;
        }
        refused = error;
      } else {
        refused = ERROR_SUCCESS;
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
      // Never opened at all, it was refused rather than held: the refusal
      // is the reason.
      if (file == INVALID_HANDLE_VALUE && refused == ERROR_ACCESS_DENIED) {
        failure_ = failed(Step::kLockFolder, path, refused);
        return;
      }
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
  const std::wstring name = wide(path);
  const ULONGLONG start = GetTickCount64();
  for (;;) {
    const HANDLE file = CreateFileW(name.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      handle_ = reinterpret_cast<std::intptr_t>(file);
      return {};
    }
    const DWORD error = GetLastError();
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
  // Shared with nobody while this run writes it; finish() gives it the
  // target's access list. Where a new file's list may not be changed (a
  // share that refuses it), it is made all the same, and finish() fails
  // only if its list is not the target's already.
  const std::wstring name = wide(path);
  HANDLE file = CreateFileW(name.c_str(), GENERIC_WRITE | WRITE_DAC, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED) {
    file = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                       nullptr);
  }
  if (file == INVALID_HANDLE_VALUE) return failed(Step::kCreate, path, GetLastError());
  handle_ = reinterpret_cast<std::intptr_t>(file);
  path_ = path;
  return {};
}

Status NewFile::write(std::string_view bytes) {
  if (writeAll(reinterpret_cast<HANDLE>(handle_), bytes, false)) return {};
  return failed(Step::kWrite, path_, GetLastError());
}

Status NewFile::finish(const Target& target, Access access) {
  const HANDLE file = reinterpret_cast<HANDLE>(handle_);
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
  // so that it is seen, but is no more open than the target.
  if (access == Access::kOwnerOnly) giveOwnerOnlyList(file);
  if (access != Access::kOwnerOnly && target.exists) {
    const DWORD error = giveAccessList(file, path_, target.path);
    if (error != ERROR_SUCCESS) {
      Status failure = failed(Step::kGiveAttributes, path_, error);
      failure.other = "DACL";
      return failure;
    }
  }
  if (!FlushFileBuffers(file)) return failed(Step::kFlush, path_, GetLastError());
  handle_ = -1;
  if (!CloseHandle(file)) return failed(Step::kClose, path_, GetLastError());
  return {};
}

bool standardOutputIsTerminal() {
  // Only a console has a console mode; a file or a pipe has none.
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}
