#include "Console.h"

#include <cstring>
#include <string>
#include <string_view>

#include "Platform.h"

void show(std::string_view text) {
  writeStandardOutput(text.data(), text.size());
}

void reportError(std::string_view line) {
  std::string whole = "tracklist: ";
  // A control character (a newline or an escape in a file's name) would
  // split the line or reach the terminal as a command: each of its bytes is
  // written as \x and two hex digits.
  const auto escape = [&whole](unsigned char byte) {
    whole += "\\x";
    whole += "0123456789ABCDEF"[byte >> 4];
    whole += "0123456789ABCDEF"[byte & 15];
  };
  for (size_t i = 0; i < line.size(); ++i) {
    const auto byte = static_cast<unsigned char>(line[i]);
    const auto next = i + 1 < line.size() ? static_cast<unsigned char>(line[i + 1]) : 0;
    if (byte < 0x20 || byte == 0x7F) {
      escape(byte);
    } else if (byte == 0xC2 && next >= 0x80 && next <= 0x9F) {
      // U+0080 to U+009F in UTF-8: the other control characters.
      escape(byte);
      escape(next);
      ++i;
    } else {
      whole += line[i];
    }
  }
  whole += '\n';
  writeStandardError(whole);
}

bool ConsoleInput::fill() {
  if (begin_ < end_) return true;
  if (ended_) return false;
  const InputRead read = readStandardInput(buffer_, sizeof buffer_);
  begin_ = 0;
  end_ = read.size;
  ended_ = read.size == 0;
  if (!read.error.empty()) {
    failed_ = true;
    reportError("standard input could not be read: " + read.error);
  }
  return !ended_;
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
