// tracklist: a console catalogue of music tracks, driven by a numbered menu
// on standard input and output, kept in data.txt between runs.

#include <cstring>
#include <iostream>
#include <streambuf>

#include "MenuLoop.h"
#include "PlatformFile.h"

namespace {

// Standard output for the run: collects what is written until it is
// flushed, then hands it to the system in one write. The program flushes
// every prompt and message line, so each of them is one write, and nothing
// is held back.
class ConsoleBuffer : public std::streambuf {
 public:
  ConsoleBuffer() { setp(buffer_, buffer_ + sizeof buffer_); }
  ~ConsoleBuffer() override { ConsoleBuffer::sync(); }
  ConsoleBuffer(const ConsoleBuffer&) = delete;
  ConsoleBuffer& operator=(const ConsoleBuffer&) = delete;

 protected:
  int overflow(int c) override {
    sync();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }

  // Copies straight into the buffer; a text longer than the room left is
  // preceded by what the buffer holds, and one longer than the buffer goes
  // out at once.
  std::streamsize xsputn(const char* data, std::streamsize size) override {
    if (size > epptr() - pptr()) {
      sync();
      if (size > epptr() - pptr()) {
        writeStandardOutput(data, static_cast<size_t>(size));
        return size;
      }
    }
    std::memcpy(pptr(), data, static_cast<size_t>(size));
    pbump(static_cast<int>(size));
    return size;
  }

  int sync() override {
    writeStandardOutput(pbase(), static_cast<size_t>(pptr() - pbase()));
    setp(buffer_, buffer_ + sizeof buffer_);
    return 0;
  }

 private:
  char buffer_[4096];
};

}  // namespace

int main() {
  // Input through the C++ streams without stdio syncing; every prompt is
  // flushed by hand, so cin need not be tied to cout either.
  std::ios::sync_with_stdio(false);
  std::cin.tie(nullptr);
  ConsoleBuffer console;
  std::streambuf* standard = std::cout.rdbuf(&console);
  const int status = runTracklist();
  std::cout.rdbuf(standard);
  return status;
}
