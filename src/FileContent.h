// SPDX-License-Identifier: MIT
// FileContent: the bytes of a file read whole, held in one buffer that is
// shared, never copied, and never changed once read; FileIdentity, which
// file a path names; and readWholeFile, which reads them.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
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

// Which file a path named at one moment, and its size then, as the
// platform tells them.
struct FileIdentity {
  unsigned long long device = 0;  // the file system (POSIX st_dev; the volume's serial number)
  unsigned long long file = 0;    // the file in it (POSIX st_ino; the file index)
  unsigned long long size = 0;

  bool sameFile(const FileIdentity& other) const {
    return device == other.device && file == other.file;
  }
};

enum class ReadStatus {
  kRead,     // the whole file is in `content`
  kMissing,  // there is no such file (a dangling link counts as none)
  kFailed,   // `content` holds what could be read before the error
};

struct FileRead {
  ReadStatus status = ReadStatus::kMissing;
  FileContent content;
  std::string error;  // for kFailed: the system's reason
};

// Reads the file at `path` whole, byte for byte, into one buffer sized from
// the file's size. Throws std::bad_alloc when it does not fit in memory.
FileRead readWholeFile(const std::string& path);
