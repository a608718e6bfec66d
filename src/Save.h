// SPDX-License-Identifier: MIT
// The save: replacing a file with new content in one step, so that a save
// that fails or is cut short leaves the old file as it was, a change that
// another program made meanwhile is never overwritten unseen, and nothing
// else is left behind.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "FileContent.h"
#include "Platform.h"
#include "SaveRules.h"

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
};

// What a file was when it was loaded, so that a save can tell whether
// another program has changed it since, and whether this run has anything
// of its own to keep.
struct FileSnapshot {
  bool present = false;  // false: there was no such file
  FileContent bytes;     // when present: every byte that was read
  bool whole = true;     // false: it could not be read whole, or holds text of a
                         // kind this program does not read, and so is never
                         // saved over
  bool edited = false;   // a track was added, deleted or moved since: until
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

// Replaces the file at `path` (its links followed: see findTarget) with
// exactly `text` in one step, through a new file renamed over it, holding
// the target's lock (SaveLock) from the first look at it to the rename, so
// that at any moment the file is its old self or the new content, whole.
// Where a rule of SaveRules.h keeps it from being replaced, the text goes to
// a side file beside it (kKeptBeside), or nowhere when no folder takes one
// (kNotSaved), and the target is left as it stands; a run with nothing of
// its own to keep (nothingToKeep) keeps no side file (kLeftAsItStands). No
// other file is left behind, whatever happens.
SaveResult replaceFile(const std::string& path, const FileText& text, const FileSnapshot& seen);

// Returns why a save could not replace the existing file at `path` as it
// stands now (see findTarget and checkWritable: this user may not write it,
// or nobody may), in describe()'s form; empty when nothing is seen to stop
// it, there is no such file, or it cannot be examined, which the save will
// find out itself.
std::string whyNotReplaceable(const std::string& path);

// Waits for the lock of a save, at most `waitMilliseconds`, trying it with
// `attempt` every `pauseMilliseconds`: a lock that moved to another file is
// tried again at once, and a lock held while `anotherSaveWriting` says that
// another save is still writing (one that let go of the lock before its
// rename) is tried again until that save is done.
LockOutcome waitForLock(const std::function<SaveLock::Attempt()>& attempt,
                        const std::function<bool()>& anotherSaveWriting, int waitMilliseconds,
                        int pauseMilliseconds);
