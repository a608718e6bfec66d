// What the program needs of the operating system: the console's standard
// streams, reading a file whole, and replacing one in a single step so that
// a failed save leaves the old file exactly as it was. Each platform has its
// own file behind this header (Platform_posix.cpp, Platform_windows.cpp),
// chosen by the build; the only places that deal with file descriptors,
// handles or signals.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "FileContent.h"

// The newline of the platform's text files.
const char* textNewline();

// Writes `size` bytes to standard output, as the platform's console takes
// them (in text mode on Windows). A console that takes no more is not an
// error the program can act on, so nothing is reported.
void writeStandardOutput(const char* data, size_t size);

// Writes `line` to standard error in one write, so that it cannot be
// interleaved with another writer's output.
void writeStandardError(std::string_view line);

struct InputRead {
  size_t size = 0;    // bytes read; 0 at the end of input or on an error
  std::string error;  // the system's reason when standard input failed
};

// Reads at most `capacity` bytes of standard input into `buffer`, waiting
// for at least one unless the input has ended.
InputRead readStandardInput(char* buffer, size_t capacity);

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

// Reads the file at `path` whole, byte for byte, into one buffer.
FileRead readWholeFile(const std::string& path);

enum class SaveStatus {
  kSaved,           // the new content is in place and on disk
  kNotSaved,        // the file holds what it held before
  kSavedNotDurable  // the new content is in place, but the folder could not be
                    // flushed, so a crash may still bring back the old file
};

struct SaveResult {
  SaveStatus status = SaveStatus::kNotSaved;
  std::string error;  // for a failure: the step, the file and the system's reason
};

// Replaces the file at `path` with exactly the `pieces`, one after another.
// The content goes to a new file beside the final target of `path` (links
// are followed, and stay links), which is flushed to disk and then renamed
// over the target, so that at any moment the file is either its old self or
// the new content, whole. An existing target keeps its permission bits (and,
// for root, its owner); one that is not a regular file or that this user may
// not write is never replaced. No temporary file is left behind, whatever
// happens.
SaveResult replaceFile(const std::string& path, const std::vector<std::string_view>& pieces);
