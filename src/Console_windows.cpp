// SPDX-License-Identifier: MIT
#include "Console_windows.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

// UTF-16 units that one console read or write is given: well inside what
// the console hosts of older Windows take in one call.
constexpr DWORD kConsoleChunk = 4096;
// Bytes that one read of a file or pipe is given: what a console read's
// text can take as UTF-8, so that both fit one buffer.
constexpr DWORD kByteChunk = 3 * kConsoleChunk;

// Standard input as the program takes it, a read at a time: a console's
// text as UTF-8, a file's or pipe's bytes as they are, and from both a CR
// that comes right before LF dropped, even where the two arrive in
// different reads.
class StandardInput {
 public:
  DWORD read(char* buffer, size_t capacity, size_t& size);

 private:
  // Reads once more into `ready_`, which is empty. Returns ERROR_SUCCESS
  // (with nothing added when the read gave nothing to add yet), or the
  // system's error.
  DWORD fillFromConsole();
  DWORD fillFromBytes();
  // Adds `bytes` to what is ready, holding back a CR at their end until
  // what follows it is known.
  void append(const char* bytes, size_t size);
  // The input has ended: what was held back is ready after all.
  void end();

  HANDLE handle_ = nullptr;
  bool opened_ = false;
  bool console_ = false;
  // The most that one read makes ready: a console read's text as UTF-8, a
  // CR held from before, and a lone half of a UTF-16 pair at the end.
  char ready_[3 * kConsoleChunk + 4] = {};
  size_t begin_ = 0;
  size_t end_ = 0;
  bool ended_ = false;
  bool heldReturn_ = false;
  // The console's next read begins a line (Ctrl-Z there ends the input).
  bool atLineStart_ = true;
  // The first half of a UTF-16 pair that ended a console read, whose
  // second half the next read brings.
  wchar_t heldSurrogate_ = 0;
};

DWORD StandardInput::read(char* buffer, size_t capacity, size_t& size) {
  size = 0;
  if (!opened_) {
    handle_ = GetStdHandle(STD_INPUT_HANDLE);
    console_ = isConsole(handle_);
    opened_ = true;
  }
  while (begin_ == end_ && !ended_) {
    begin_ = 0;
    end_ = 0;
    const DWORD error = console_ ? fillFromConsole() : fillFromBytes();
    if (error != ERROR_SUCCESS) return error;
  }
  size = std::min(capacity, end_ - begin_);
  std::memcpy(buffer, ready_ + begin_, size);
  begin_ += size;
  return ERROR_SUCCESS;
}

DWORD StandardInput::fillFromConsole() {
  wchar_t text[kConsoleChunk];
  DWORD count = 0;
  if (heldSurrogate_ != 0) text[count++] = heldSurrogate_;
  DWORD got = 0;
  SetLastError(ERROR_SUCCESS);
  if (!ReadConsoleW(handle_, text + count, kConsoleChunk - count, &got, nullptr)) {
    return GetLastError();
  }
  if (got == 0) {
    // Ctrl-C ends a console read with nothing read before the control
    // handler ends the process: an interrupted read, not the end.
    if (GetLastError() == ERROR_OPERATION_ABORTED) {
      Sleep(10);
      return ERROR_SUCCESS;
    }
    end();
    return ERROR_SUCCESS;
  }
  heldSurrogate_ = 0;
  count += got;
  // Ctrl-Z at the start of a line, then Enter: the end of input, as
  // Windows' own console programs take it. Elsewhere it is the byte 0x1A.
  if (atLineStart_ && text[0] == 0x1A) {
    end();
    return ERROR_SUCCESS;
  }
  atLineStart_ = text[count - 1] == L'\n';
  if (IS_HIGH_SURROGATE(text[count - 1])) heldSurrogate_ = text[--count];
  if (count == 0) return ERROR_SUCCESS;
  char utf8[3 * kConsoleChunk];
  // A lone half of a pair becomes U+FFFD.
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(count), utf8,
                                       static_cast<int>(sizeof utf8), nullptr, nullptr);
  if (size <= 0) return GetLastError();
  append(utf8, static_cast<size_t>(size));
  return ERROR_SUCCESS;
}

DWORD StandardInput::fillFromBytes() {
  char bytes[kByteChunk];
  DWORD got = 0;
  if (!ReadFile(handle_, bytes, sizeof bytes, &got, nullptr)) {
    const DWORD error = GetLastError();
    // Every writer of the pipe has closed it.
    if (error == ERROR_BROKEN_PIPE) {
      end();
      return ERROR_SUCCESS;
    }
    // A pipe in no-wait mode that holds nothing yet: waited for.
    if (error == ERROR_NO_DATA) {
      Sleep(1);
      return ERROR_SUCCESS;
    }
    return error;
  }
  if (got == 0) {
    end();
  } else {
    append(bytes, got);
  }
  return ERROR_SUCCESS;
}

void StandardInput::append(const char* bytes, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    const char c = bytes[i];
    if (heldReturn_) {
      heldReturn_ = false;
      if (c != '\n') ready_[end_++] = '\r';
    }
    if (c == '\r') {
      heldReturn_ = true;
    } else {
      ready_[end_++] = c;
    }
  }
}

void StandardInput::end() {
  ended_ = true;
  if (heldSurrogate_ != 0) {
    heldSurrogate_ = 0;
    append("\xEF\xBF\xBD", 3);
  }
  if (heldReturn_) {
    heldReturn_ = false;
    ready_[end_++] = '\r';
  }
}

StandardInput standardInput;

// The last that the program wrote was an error line.
bool errorLineLast = false;

void waitIfTheWindowIsItsOwn() {
  if (!sayThatTheWindowWaits()) return;
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  wchar_t keys[256];
  DWORD got = 0;
  // Up to Enter (a console that returns keys as they come gives CR), the
  // end of the console's input, or an error.
  while (ReadConsoleW(input, keys, sizeof keys / sizeof keys[0], &got, nullptr) && got > 0) {
    const std::wstring_view read(keys, got);
    if (read.find_first_of(L"\r\n") != std::wstring_view::npos) return;
  }
}

}  // namespace

bool sayThatTheWindowWaits() {
  if (!errorLineLast) return false;
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  if (!isConsole(input) || !isConsole(error)) return false;
  // Started from Explorer, the program is alone on the console made for
  // it, which closes when it ends; cmd, PowerShell or the script that
  // started it from theirs are on it too, and it stays.
  DWORD processes[2];
  if (GetConsoleProcessList(processes, 2) != 1) return false;
  return writeConsole(error, L"Press Enter to close this window.");
}

bool isConsole(HANDLE handle) {
  DWORD mode = 0;
  return GetConsoleMode(handle, &mode) != 0;
}

DWORD readInput(char* buffer, size_t capacity, size_t& size) {
  return standardInput.read(buffer, capacity, size);
}

bool writeConsole(HANDLE console, std::wstring_view text) {
  while (!text.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(text.size(), kConsoleChunk));
    // A UTF-16 pair stays in one call.
    if (chunk < text.size() && IS_HIGH_SURROGATE(text[chunk - 1])) --chunk;
    DWORD written = 0;
    if (!WriteConsoleW(console, text.data(), chunk, &written, nullptr)) return false;
    if (written == 0) {
      SetLastError(ERROR_WRITE_FAULT);
      return false;
    }
    text.remove_prefix(written);
  }
  return true;
}

void noteStandardOutput() {
  errorLineLast = false;
}

void noteErrorLine() {
  errorLineLast = true;
}

void waitForEnterBeforeAnErrorWindowCloses() {
  static const bool registered = std::atexit(waitIfTheWindowIsItsOwn) == 0;
  static_cast<void>(registered);
}
