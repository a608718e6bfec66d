// SPDX-License-Identifier: MIT
// The save: replacing a file with new content in one step, so that a save
// that fails or is cut short leaves the old file as it was, a change that
// another program made meanwhile is never overwritten unseen, and nothing
// else is left behind.
#pragma once

#include <string>
#include <string_view>

#include "FileContent.h"

struct Status;

// The bytes that a save writes, in the order they go: a text of its own,
// then bytes kept from a loaded file and shared with it rather than copied
// (a large catalogue's records past the last slot), then a text of its own
// again. A value: it owns, or shares, everything it refers to.
struct FileText {
  std::string head;
  FileContent shared;     // the buffer that `kept` lies in
  std::string_view kept;  // empty, or bytes inside `shared`
  std::string tail;

  // Returns true iff the text is exactly `bytes`.
  bool equals(std::string_view bytes) const;
  // Returns the whole text in one.
  std::string joined() const;
};

// What a file was when it was loaded, so that a save can tell whether
// another program has changed it since, and whether this run has anything
// of its own to keep.
struct FileSnapshot {
  bool present = false;   // false: there was no such file
  FileIdentity identity;  // when present: which file, its size and times
  FileContent bytes;      // when present: every byte that was read
  bool whole = true;      // false: it could not be read whole, or holds text of a
                          // kind this program does not read, and so is never
                          // saved over
  bool edited = false;    // a track was added, deleted or moved since: until
                          // then this run has nothing of its own to keep
};

enum class SaveStatus {
  kSaved,            // the new content is in place and on disk
  kNotSaved,         // the file holds what it held before, and the new content is
                     // nowhere: not even a new file beside it could be made
  kSavedNotDurable,  // the new content is in place, but the folder could not be
                     // flushed, so a crash may still bring back the old file
  kKeptBeside,       // the file holds what it held before (another program
                     // changed it since it was loaded, or it could not be
                     // replaced); the new content is whole, on disk, in the
                     // new file `keptIn` beside it
  kLeftAsItStands,   // the file could not be replaced, or had changed, but the
                     // run has nothing of its own to keep (see nothingToKeep):
                     // the file is left as it stands, and nothing is lost
};

struct SaveResult {
  SaveStatus status = SaveStatus::kNotSaved;
  std::string error;           // for kNotSaved, kSavedNotDurable and kKeptBeside: the step,
                               // the file and the system's reason
  std::string keptIn;          // for kKeptBeside: the path of the file that holds the content
  std::string keptNotDurable;  // for kKeptBeside: empty, or why the folder could not
                               // be flushed after it, so that a crash may lose it
};

// Returns true iff saving `text` over the file that `seen` describes would
// keep nothing of this run's own: the run added, deleted and moved no track,
// or `text` is exactly the bytes that were loaded.
bool nothingToKeep(const FileText& text, const FileSnapshot& seen);

// Replaces the file at `path` with exactly `text`, unless it is no longer
// what `seen` describes.
//
// The text goes to a new file beside the target that `path` names (see
// findTarget: on POSIX its links are followed, and stay links), created for
// this user alone, which gets the target's access once written (Access::
// kLikeTarget), is flushed to disk and then renamed over the target, so
// that at any moment the file is either its old self or the new content,
// whole.
//
// Every save into a folder holds one lock, shared by every run of the
// program, the lock file named after the target ("data.txt.lock" beside
// "data.txt"), from its look at the target to its rename; the target's
// access is taken inside it, and leftover new files of earlier saves that
// were killed are removed first. A text that is byte for byte what `seen`
// holds is not written at all.
//
// Whenever the target cannot be replaced, the text is kept in a new file of
// this run's own named after the target ("data.conflict-1.txt" beside
// "data.txt", the smallest free number; another name when those are taken
// or too long) and the target is left as it stands: when it has changed
// since `seen` (there now, where there was none; another size; other bytes,
// which are compared whenever the size is the same; or it cannot be
// examined), when it was not loaded whole (`seen.whole`), is not a regular
// file, may not be written by this user or its links may not be followed,
// when the new file cannot have the target's attributes (an access list, a
// security label: it would grant more than the target or take others'
// access away unasked), when the lock cannot be taken or stays taken for 10
// seconds (by something else), and when any step of writing the new file
// or renaming it fails. The side file goes beside the target, or beside
// `path` where the target is not known, not a regular file, or its folder
// takes no new file. Only when neither folder takes a new file is the text
// lost (kNotSaved). A run with nothing of its own to keep (nothingToKeep)
// keeps no side file: then the target is left as it stands
// (kLeftAsItStands). No other file is left behind, whatever happens.
SaveResult replaceFile(const std::string& path, const FileText& text, const FileSnapshot& seen);

// Returns why a save could not replace the existing file at `path` as it
// stands now (see findTarget and checkWritable: this user may not write it,
// or nobody may), in describe()'s form; empty when nothing is seen to stop
// it, there is no such file, or it cannot be examined, which the save will
// find out itself.
std::string whyNotReplaceable(const std::string& path);

// "<what was done> <file>: <the system's reason>", the form of every
// failure's report, for a failure of the steps that loading and saving are
// made of.
std::string describe(const Status& failure);
