// FileContent: the bytes of a file read whole, held in one buffer that is
// shared, never copied, and never changed once read.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <utility>

// A plain value: copies share the one buffer, which no copy can change.
class FileContent {
 public:
  FileContent() = default;
  // Takes `bytes`, which holds `size` bytes.
  FileContent(std::unique_ptr<char[]> bytes, size_t size) : bytes_(std::move(bytes)), size_(size) {}

  // Returns a copy of `text` in a buffer of its own.
  static FileContent copyOf(std::string_view text) {
    std::unique_ptr<char[]> bytes(new char[text.size()]);
    text.copy(bytes.get(), text.size());
    return {std::move(bytes), text.size()};
  }

  // The bytes; valid as long as this object or a copy of it lives.
  std::string_view view() const { return {bytes_.get(), size_}; }

 private:
  std::shared_ptr<const char[]> bytes_;
  size_t size_ = 0;
};
