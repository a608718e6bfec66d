#include "Console.h"

#include <cstring>
#include <string>
#include <string_view>

#include "Platform.h"

void show(std::string_view text) {
  writeStandardOutput(text.data(), text.size());
}

void showError(std::string_view text) {
  writeStandardError(text);
}

namespace {

int reported = 0;

}  // namespace

std::string spellControls(std::string_view text) {
  std::string spelled;
  spelled.reserve(text.size());
  const auto escape = [&spelled](unsigned char byte) {
    spelled += "\\x";
    spelled += "0123456789ABCDEF"[byte >> 4];
    spelled += "0123456789ABCDEF"[byte & 15];
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    if (byte < 0x20 || byte == 0x7F) {
      escape(byte);
    } else if (byte == 0xC2 && next >= 0x80 && next <= 0x9F) {
      // U+0080 to U+009F in UTF-8: the other control characters.
      escape(byte);
      escape(next);
      ++i;
    } else {
      spelled += text[i];
    }
  }
  return spelled;
}

void reportError(std::string_view line) {
  // A control character (a newline or an escape in a file's name) would
  // split the line or reach the terminal as a command.
  const std::string whole = "tracklist: " + spellControls(line) + "\n";
  writeStandardError(whole);
  ++reported;
}

int errorsReported() {
  return reported;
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
