// SPDX-License-Identifier: MIT
// The console: the program's one way to its standard streams. Each text
// shown goes to standard output in one write, so every prompt is on the
// screen before input is awaited; standard input is read through a buffer
// of its own; each error line goes to standard error whole, after the
// program's name.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Writes `text` to standard output at once.
void show(std::string_view text);

// Returns true iff the last text shown on standard output was a prompt,
// which waits on its line for what is typed: it did not end with a newline.
bool promptShown();

// Writes `text` to standard error at once, as it stands.
void showError(std::string_view text);

// Returns `text` with each byte that does not start printable UTF-8 (a
// control character, DEL, a byte that is not part of well-formed UTF-8)
// written as "\x" and two hex digits, and so too each byte of a C1 control
// character, of a bidirectional control (U+061C, U+200E, U+200F, U+202A to
// U+202E, U+2066 to U+2069), of the line and paragraph separators (U+2028,
// U+2029) and of the zero-width no-break space (U+FEFF). Printable UTF-8
// stays as it is.
std::string spelledOut(std::string_view text);

// Writes "tracklist: <line>" and a newline to standard error in one write,
// `line` spelled out as spelledOut() gives it.
void reportError(std::string_view line);

// Standard input, read a buffer at a time. Reads only when a byte is needed
// that has not arrived, so nothing waits for input it does not use. A UTF-8
// byte order mark at the very start of the input is read past. Input
// that cannot be read is reported once on standard error and then counts as
// ended.
class ConsoleInput {
 public:
  ConsoleInput() = default;
  ConsoleInput(const ConsoleInput&) = delete;
  ConsoleInput& operator=(const ConsoleInput&) = delete;

  // Returns the next byte (0 to 255) without taking it, or -1 at the end of
  // input.
  int peek();

  // Takes the next byte and returns it, or -1 at the end of input.
  int take();

  // Takes one line and returns it without its newline; a line also ends at
  // the end of input, and one read after it is empty. Every byte is kept.
  // Throws std::bad_alloc when the line does not fit in memory; what was
  // taken of it is then lost.
  std::string readLine();

  // Returns true iff reading failed (and was reported) before the end.
  bool failed() const { return failed_; }

 private:
  // Reads more into the buffer when it is empty, past a byte order mark at
  // the very start of the input. Returns false at the end of input.
  bool fill();
  // Reads once more, after what the buffer holds. Returns false at the end
  // of input.
  bool readMore();

  char buffer_[8192] = {};
  size_t begin_ = 0;
  size_t end_ = 0;
  bool ended_ = false;
  bool failed_ = false;
  bool atStart_ = true;  // nothing has been read yet
};
