// SPDX-License-Identifier: MIT
#include "Console.h"

#include <cstring>
#include <string>
#include <string_view>

#include "Platform.h"

namespace {

bool lastShownWasPrompt = false;

}  // namespace

void show(std::string_view text) {
  writeStandardOutput(text.data(), text.size());
  if (!text.empty()) lastShownWasPrompt = text.back() != '\n';
}

bool promptShown() {
  return lastShownWasPrompt;
}

void showError(std::string_view text) {
  writeStandardError(text);
}

namespace {

// The length of the UTF-8 sequence at the start of `text` and the
// character it encodes, or 0 when it is not a whole, well-formed one (a
// lone continuation byte, a sequence cut short, an overlong form, a
// surrogate, or past U+10FFFF).
size_t utf8Sequence(std::string_view text, char32_t& character) {
  const auto lead = static_cast<unsigned char>(text[0]);
  size_t length = 0;
  char32_t least = 0;  // the smallest character of that length
  if (lead < 0x80) {
    character = lead;
    return 1;
  }
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    character = lead & 0x1Fu;
    least = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    character = lead & 0x0Fu;
    least = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    character = lead & 0x07u;
    least = 0x10000;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[i]);
    if ((next & 0xC0) != 0x80) return 0;
    character = (character << 6) | (next & 0x3Fu);
  }
  if (character < least || character > 0x10FFFF) return 0;
  if (character >= 0xD800 && character <= 0xDFFF) return 0;
  return length;
}

// Returns true iff `character` would act on the terminal rather than be
// shown, or would hide or reorder the text around it: the C0 and C1 control
// characters, DEL, the bidirectional controls (the Arabic letter mark, the
// marks, embeddings, overrides and isolates), the line and paragraph
// separators, which a terminal may break the line at, and the zero-width
// no-break space (a byte order mark), which shows as nothing.
bool actsOnTheTerminal(char32_t character) {
  return character < 0x20 || (character >= 0x7F && character <= 0x9F) || character == 0x061C ||
         character == 0x200E || character == 0x200F || character == 0x2028 || character == 0x2029 ||
         (character >= 0x202A && character <= 0x202E) ||
         (character >= 0x2066 && character <= 0x2069) || character == 0xFEFF;
}

}  // namespace

std::string spelledOut(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  const auto escape = [&shown](std::string_view bytes) {
    for (char c : bytes) {
      const auto byte = static_cast<unsigned char>(c);
      shown += "\\x";
      shown += "0123456789ABCDEF"[byte >> 4];
      shown += "0123456789ABCDEF"[byte & 15];
    }
  };
  while (!text.empty()) {
    char32_t character = 0;
    const size_t length = utf8Sequence(text, character);
    if (length == 0) {
      escape(text.substr(0, 1));
      text.remove_prefix(1);
      continue;
    }
    if (actsOnTheTerminal(character)) {
      escape(text.substr(0, length));
    } else {
      shown.append(text.substr(0, length));
    }
    text.remove_prefix(length);
  }
  return shown;
}

void reportError(std::string_view line) {
  // A control character (a newline or an escape in a file's name) would
  // split the line or reach the terminal as a command, and a bidirectional
  // control would reorder what the line seems to say: they are spelled out.
  std::string whole = "tracklist: " + spelledOut(line);
  whole += '\n';
  writeStandardError(whole);
}

namespace {

// UTF-8's byte order mark, which Windows PowerShell and Notepad put before
// UTF-8 text.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

}  // namespace

bool ConsoleInput::readMore() {
  const InputRead read = readStandardInput(buffer_ + end_, sizeof buffer_ - end_);
  end_ += read.size;
  ended_ = read.size == 0;
  if (!read.error.empty()) {
    failed_ = true;
    reportError("standard input could not be read: " + read.error);
  }
  return !ended_;
}

bool ConsoleInput::fill() {
  if (begin_ < end_) return true;
  if (ended_) return false;
  begin_ = 0;
  end_ = 0;
  readMore();
  if (atStart_) {
    // A byte order mark at the very start of the input says only that it
    // is UTF-8, and is read past; its bytes anywhere else are bytes. It may
    // come in pieces, as a pipe hands them over.
    while (!ended_ && end_ < kByteOrderMark.size() &&
           kByteOrderMark.substr(0, end_) == std::string_view(buffer_, end_)) {
      readMore();
    }
    atStart_ = false;
    if (std::string_view(buffer_, end_).substr(0, kByteOrderMark.size()) == kByteOrderMark) {
      begin_ = kByteOrderMark.size();
    }
    if (begin_ == end_ && !ended_) {
      begin_ = 0;
      end_ = 0;
      readMore();
    }
  }
  return begin_ < end_;
}

int ConsoleInput::peek() {
  return fill() ? static_cast<unsigned char>(buffer_[begin_]) : -1;
}

int ConsoleInput::take() {
  return fill() ? static_cast<unsigned char>(buffer_[begin_++]) : -1;
}

std::string ConsoleInput::readLine() {
  std::string line;
  while (fill()) {
    const char* start = buffer_ + begin_;
    const size_t available = end_ - begin_;
    const void* newline = std::memchr(start, '\n', available);
    if (newline != nullptr) {
      const size_t length = static_cast<size_t>(static_cast<const char*>(newline) - start);
      line.append(start, length);
      begin_ += length + 1;
      return line;
    }
    line.append(start, available);
    begin_ = end_;
  }
  return line;
}
