// SPDX-License-Identifier: MIT
#include "FileContent.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "Platform.h"
#include "Save.h"

FileRead readWholeFile(const std::string& path) {
  InputFile file;
  const Status opened = file.open(path);
  if (opened.code == Status::kNotFound) return {ReadStatus::kMissing, {}, {}};
  if (!opened.ok()) {
    // A file that cannot be opened or is not a regular file is named by
    // the report already; a link or folder on the way to it is not.
    const bool ofTheFile = opened.step == Step::kOpen || opened.step == Step::kNotRegular;
    return {ReadStatus::kFailed, {}, ofTheFile ? opened.reason : describe(opened)};
  }
  FileIdentity identity;
  const Status examined = file.identity(identity);
  if (!examined.ok()) return {ReadStatus::kFailed, {}, examined.reason};
  // A 32-bit program cannot hold a file of half its address space.
  if (identity.size >= SIZE_MAX / 2) throw std::bad_alloc();

  // One buffer of the file's size and a byte more, so that the read that
  // finds the end needs no room of its own; a file that grows meanwhile gets
  // a larger one. Left uninitialised: the file's bytes fill it.
  size_t capacity = static_cast<size_t>(identity.size) + 1;
  std::unique_ptr<char[]> buffer(new char[capacity]);
  size_t size = 0;
  for (;;) {
    if (size == capacity) {
      if (capacity > SIZE_MAX / 2) throw std::bad_alloc();
      std::unique_ptr<char[]> larger(new char[2 * capacity]);
      std::memcpy(larger.get(), buffer.get(), size);
      buffer = std::move(larger);
      capacity *= 2;
    }
    size_t got = 0;
    const Status read = file.read(buffer.get() + size, capacity - size, got);
    if (!read.ok()) {
      return {ReadStatus::kFailed, FileContent(std::move(buffer), size), read.reason};
    }
    if (got > 0) {
      size += got;
      continue;
    }
    // What was read is what the save compares with later: a file that
    // another program was still writing then is bigger now, and so counts
    // as changed.
    return {ReadStatus::kRead, FileContent(std::move(buffer), size), {}};
  }
}
