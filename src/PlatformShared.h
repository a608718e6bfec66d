// The parts of the platform code that every platform shares: names of
// paths, of the save's new file and of the file that keeps a catalogue
// that could not replace the target, and the rule that tells whether the
// target changed since it was loaded. Used only by the platform files.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "FileContent.h"
#include "Platform.h"

// The characters that end a folder's name in a path on this platform;
// defined by each platform's file.
extern const char kPathSeparators[];

// Fills `size` bytes at `bytes` from the system's source of random numbers;
// defined by each platform's file.
void fillRandom(unsigned char* bytes, size_t size);

// The folder part of `path`: "." for a bare name.
std::string folderOf(const std::string& path);

// The last part of `path`, after its folder.
std::string baseOf(const std::string& path);

// `name` inside `folder`; just `name` for the current folder ".".
std::string pathIn(const std::string& folder, const std::string& name);

// A new name, unpredictable and short whatever the target's name, for the
// file that a save writes in `folder` before renaming it over the target:
// ".tracklist-" and 12 characters of [0-9a-z], then ".tmp".
std::string temporaryName(const std::string& folder);

// Returns true iff `name` (without a folder) has the form of temporaryName.
bool isTemporaryName(std::string_view name);

// The `number`th name for a file beside `target` that keeps a catalogue
// which could not replace it: "data.conflict-2.txt" for "data.txt" and 2.
std::string sideFileName(const std::string& target, int number);

// How long a save waits for the folder's lock, which another save holds
// for a moment at most: a lock held longer is held by something else (in a
// shared folder, another user can), and the catalogue is kept beside the
// target instead, with kLockHeldElsewhere as the reason, rather than the
// run waiting for ever with its signals held.
constexpr int kLockWaitMilliseconds = 10000;
extern const char kLockHeldElsewhere[];

// Why a save keeps its catalogue beside a target that another program has
// changed since this run loaded it.
extern const char kChangedSinceLoad[];

enum class Change {
  kNone,     // the target is as it was loaded, or gone
  kChanged,  // another program has put something else there
  kMaybe,    // the same size, but another file or modification time: only
             // its bytes can tell (another run that saved the same catalogue
             // has replaced nothing this run has not seen)
};

// Returns true iff the `pieces`, one after another, are exactly `bytes`.
bool sameBytes(const std::vector<std::string_view>& pieces, std::string_view bytes);

// Compares what the target is now (`presentNow`, `now`) with what it was
// when it was loaded.
Change changeSince(const FileSnapshot& seen, bool presentNow, const FileIdentity& now);
