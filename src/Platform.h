// What the program needs of the operating system: the console's standard
// streams, holding off signals while the catalogue is saved, reading a file
// whole, and replacing one in a single step so that a failed save leaves
// the old file exactly as it was. Each platform has its own file behind
// this header (Platform_posix.cpp, Platform_windows.cpp), chosen by the
// build; they are the only places that deal with file descriptors, handles
// or signals.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "FileContent.h"

// The newline of the platform's text files.
const char* textNewline();

// Sets up the process for a run: a reader of standard output that has gone
// away must not end the program (SIGPIPE is ignored on POSIX). On Windows,
// a run whose last output is an error line, in a console window of its own
// (started from Explorer, which closes the window as the program ends),
// says so on the next line and waits for Enter when it ends; a run started
// from cmd, PowerShell or a script never waits.
void prepareProcess();

// Writes `size` bytes to standard output, as the platform's console takes
// them (in text mode on Windows). When the console cannot take them now
// (a non-blocking pipe that is full) it waits for room. A console that
// takes no more is not an error the program can act on: that output is
// dropped, and nothing is reported.
void writeStandardOutput(const char* data, size_t size);

// Writes `line` to standard error in one write, so that it cannot be
// interleaved with another writer's output. On Windows a console is given
// it as UTF-16, so that it shows as it is whatever the console's code page.
void writeStandardError(std::string_view line);

struct InputRead {
  size_t size = 0;    // bytes read; 0 at the end of input or on an error
  std::string error;  // not empty when standard input failed: the system's reason
};

// Reads at most `capacity` bytes of standard input into `buffer`, waiting
// for at least one unless the input has ended or failed. Input that is not
// ready yet (a non-blocking descriptor) or an interrupted read is waited
// for, not an error. Every byte is given as it came; on Windows, a CR right
// before LF is dropped, and a console's typed text is given as UTF-8
// whatever its code page, up to a line that begins with Ctrl-Z, which ends
// the input.
InputRead readStandardInput(char* buffer, size_t capacity);

// From holdSignals() to releaseSignals(), everything that would end the
// program from outside and can be held off waits: on POSIX every signal but
// KILL, STOP and the faults the program raises itself (a file-size limit's
// XFSZ is ignored, so a write past the limit fails with EFBIG instead); on
// Windows Ctrl-C and Ctrl-Break, and closing the console, logging off and
// shutting down wait until releaseSignals(). Whatever arrived meanwhile
// takes effect in releaseSignals().
void holdSignals();
void releaseSignals();

// Holds off signals for as long as it lives.
class SignalHold {
 public:
  SignalHold() { holdSignals(); }
  ~SignalHold() { releaseSignals(); }
  SignalHold(const SignalHold&) = delete;
  SignalHold& operator=(const SignalHold&) = delete;
};

enum class ReadStatus {
  kRead,     // the whole file is in `content`
  kMissing,  // there is no such file (a dangling link counts as none)
  kFailed,   // `content` holds what could be read before the error
};

struct FileRead {
  ReadStatus status = ReadStatus::kMissing;
  FileContent content;
  FileIdentity identity;  // for kRead: the file that was read
  std::string error;      // for kFailed: the system's reason
};

// Reads the file at `path` whole, byte for byte, into one buffer sized from
// the file's size.
FileRead readWholeFile(const std::string& path);

// What the file at a path was when it was loaded, so that a save can tell
// whether another program has changed it since.
struct FileSnapshot {
  bool present = false;    // false: there was no such file
  FileIdentity identity;   // when present
  std::string_view bytes;  // when present: every byte that was read
  bool edited = true;      // false: the content to save is the catalogue as loaded,
                           // with no track added, deleted or moved since
};

enum class SaveStatus {
  kSaved,            // the new content is in place and on disk
  kNotSaved,         // the file holds what it held before; nothing else is left
  kSavedNotDurable,  // the new content is in place, but the folder could not be
                     // flushed, so a crash may still bring back the old file
  kKeptBeside,       // the file holds what it held before (another program
                     // changed it since it was loaded, or it could not be
                     // replaced); the new content is whole, on disk, in the
                     // new file `keptIn` beside it
};

struct SaveResult {
  SaveStatus status = SaveStatus::kNotSaved;
  std::string error;   // unless kSaved: the step, the file and the system's reason
  std::string keptIn;  // for kKeptBeside: the path of the file that holds the content
};

// Replaces the file at `path` with exactly the `pieces`, one after another,
// unless it is no longer what `seen` describes.
//
// The content goes to a new file beside the final target of `path` (on
// POSIX links are followed as the system follows them, and stay links; on
// Windows a link is replaced like a file), created for this user alone,
// which gets its final permissions (on POSIX the target's, or those of a
// new file; on Windows those its folder gives it) once written, is flushed
// to disk and then renamed over the target, so that at any moment the file
// is either its old self or the new content, whole. On POSIX an existing
// target keeps its permission bits (and, for root, its owner; for a member,
// its group). A target that is not a regular file or that this user may
// not write is never replaced.
//
// Every save into a folder holds one lock, shared by every run of the
// program, from its look at the target to its rename; inside it, leftover
// new files of earlier saves that were killed are removed first. When the
// target has changed since `seen` (there now, where there was none; other
// bytes; or it cannot be examined), when the lock stays taken for 10
// seconds (by something else), or when only the final rename fails, the content
// is kept in a new file of this run's own named after the target
// ("data.conflict-1.txt" beside "data.txt", the smallest free number) and
// the target is left as it stands; unless the content is exactly the bytes
// that `seen` holds, when there is nothing to keep. No other file is left
// behind, whatever happens.
SaveResult replaceFile(const std::string& path, const std::vector<std::string_view>& pieces,
                       const FileSnapshot& seen);
