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
  whole += line;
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
