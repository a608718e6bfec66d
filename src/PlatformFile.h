// The platform's part of keeping the catalogue file: reading a file whole,
// and replacing one in a single step so that a failed save leaves the old
// file exactly as it was. The only place that deals with file descriptors,
// handles or signals.
#pragma once

#include <cstddef>
#include <string>

// The newline of the platform's text files.
const char* textNewline();

// Writes `size` bytes to standard output, as the platform's console takes
// them (in text mode on Windows). A console that takes no more is not an
// error the program can act on, so nothing is reported.
void writeStandardOutput(const char* data, size_t size);

enum class ReadStatus {
  kRead,     // the whole file is in `content`
  kMissing,  // there is no such file (a dangling link counts as none)
  kFailed,   // `content` holds what could be read before the error
};

struct ReadResult {
  ReadStatus status;
  std::string error;  // for kFailed: the system's reason
};

// Reads the file at `path` into `content`, byte for byte.
ReadResult readWholeFile(const std::string& path, std::string& content);

enum class SaveStatus {
  kSaved,           // the new content is in place and on disk
  kNotSaved,        // the file holds what it held before
  kSavedNotDurable  // the new content is in place, but the folder could not be
                    // flushed, so a crash may still bring back the old file
};

struct SaveResult {
  SaveStatus status;
  std::string error;  // for a failure: the step, the file and the system's reason
};

// Replaces the file at `path` with exactly `content`. The content goes to a
// new file beside the final target of `path` (links are followed, and stay
// links), which is flushed to disk and then renamed over the target, so that
// at any moment the file is either its old self or the new content, whole.
// An existing target keeps its permission bits (and, for root, its owner);
// one that is not a regular file or that this user may not write is never
// replaced. No temporary file is left behind, whatever happens.
SaveResult replaceFile(const std::string& path, const std::string& content);
