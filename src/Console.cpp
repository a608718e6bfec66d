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
  // split the line or reach the terminal as a command: it is written as
  // \x and its two hex digits.
  for (char c : line) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      whole += "\\x";
      whole += "0123456789ABCDEF"[byte >> 4];
      whole += "0123456789ABCDEF"[byte & 15];
    } else {
      whole += c;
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
