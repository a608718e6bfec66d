// SPDX-License-Identifier: MIT
// The save's rules, apart from any file: from what a save found of its
// target, before and inside its lock, whether the target may be replaced,
// and if not why, and beside which name and with what access the catalogue
// is kept instead; the names of the files a save makes; and the words of
// every failure. No call here touches a file or the system.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "Platform.h"

// "<what was done> <file>: <the system's reason>", the form of every
// failure's report, for a failure of the steps that loading and saving are
// made of.
std::string describe(const Status& failure);

// ---- Why a target is not replaced

// Why a save keeps its catalogue beside a target that another program has
// changed since this run loaded it.
inline constexpr char kChangedSinceLoad[] = "it has changed since this run loaded it";
// Why a save keeps its catalogue beside a target that it does not replace
// because the run could not read it whole: it may hold more than the run saw.
inline constexpr char kNotLoadedWhole[] = "it could not be read whole at start-up";

// How the wait for the lock of a save came out.
enum class LockOutcome {
  kHeld,        // held, and no other save is on its way to a rename
  kGone,        // there was no file to lock: the save creates one, replacing none
  kTimedOut,    // another save (or another program) held it for all of the wait
  kLeftBehind,  // no byte-range locks, and the lock file stood for all of the wait
  kFailed,      // it could not be taken: see the lock's failure()
};

// Why a save whose wait for the lock of `target` came out as `outcome` does
// not replace it: `refusal` is the lock's failure() (for kFailed, or a
// refusal that was all a wait saw), `lockFile` its lock file.
std::string lockWaitReason(LockOutcome outcome, const std::string& target,
                           const std::string& lockFile, const Status& refusal,
                           int waitMilliseconds);

// One look at the target of a save (findTarget).
struct TargetLook {
  Status found;   // how the look went
  Target target;  // when it went well: what it found
};

// What a save has found so far, in the order it finds it; a save asks
// refusalFor() after each step, with the steps not yet taken left empty.
struct SaveFacts {
  std::string given;                  // the path the save was given
  bool loadedWhole = true;            // the target was read whole at the load
  bool loadedPresent = false;         // there was a target at the load
  std::optional<TargetLook> before;   // the look that decides which file to lock
  std::optional<LockOutcome> lock;    // the wait for its lock, where it existed
  std::string lockReason;             // for a lock not held: lockWaitReason
  std::optional<TargetLook> inside;   // the look inside the lock
  std::optional<Status> writable;     // checkWritable, for an existing target
  std::optional<std::string> change;  // changeSinceLoad: empty, or why it changed
  std::optional<Status> written;      // writing the new file and giving it its name
};

// Which of a save's looks the side file goes beside.
enum class Beside {
  kGivenName,  // the path the save was given: the target is not known, or is not
               // a regular file
  kBefore,     // the target as the first look found it
  kInside,     // the target as the look inside the lock found it
};

// The rules that keep a target from being replaced, in the order a save
// meets them:
enum class Rule {
  kNone,
  kNotFound,          // the target cannot be found: beside the given name
  kNotRegular,        // it is not a regular file: beside the given name
  kNotLoadedWhole,    // it was not read whole at the load: beside the target
  kLockNotHeld,       // its lock could not be had: beside the target
  kMoved,             // the target found inside the lock is another: beside the first
  kAppeared,          // a target has come where there was none to lock: beside it
  kNotWritable,       // this user may not replace it: beside it (beside the given
                      // name where only the open shows it is not a regular file)
  kChangedSinceLoad,  // it is not what was loaded: beside it
  kNotWritten,        // the new file could not be written or named: beside the target
};

struct Refusal {
  Rule rule = Rule::kNone;
  std::string why;                           // for the report
  Beside beside = Beside::kGivenName;        // where the side file goes first
  Access access = Access::kOwnWithinTarget;  // and who may use it

  explicit operator bool() const { return rule != Rule::kNone; }
};

// The first rule that `facts` meet, or kNone. A side file is this run's
// own and no more open than the target (Access::kOwnWithinTarget); where the target was
// there at the load but cannot be seen now, how open it was is not known,
// and the side file is for its user alone (Access::kOwnerOnly).
Refusal refusalFor(const SaveFacts& facts);

// ---- The names a save gives

// Side files are numbered up to this; past it (another user can fill a
// shared folder with those names) they get random names instead, tried so
// many times.
inline constexpr int kMaxSideFiles = 1000;
inline constexpr int kRandomSideFiles = 100;
// The random characters ([0-9a-z]) of a temporary's name, and of a side
// file's past kMaxSideFiles.
inline constexpr size_t kNameRandomCharacters = 12;
inline constexpr char kRandomCharacters[] = "0123456789abcdefghijklmnopqrstuvwxyz";

// The name, beside `target`, of a file that a save writes before it renames
// it over the target (or gives it a side file's name):
// ".data.txt.tracklist-", `random` and ".tmp" for "data.txt", within
// `nameLimit` bytes, so that the leftovers of a save are known per target,
// and no other target's save takes them for its own. A target's name too
// long for that is cut short and marked with its fingerprint.
std::string temporaryName(const std::string& target, const std::string& random, size_t nameLimit);
// Returns true iff `name` (without a folder) has the form of the names
// that temporaryName gives beside a target named `base`.
bool isTemporaryOf(std::string_view name, const std::string& base, size_t nameLimit);

// The `attempt`th name for a file beside `target` that keeps a catalogue
// which could not replace it: "data.conflict-2.txt" for "data.txt" and 2,
// up to kMaxSideFiles; after that, `random` in place of the number. Within
// `nameLimit` bytes: the part before ".conflict-" is cut short.
std::string sideFileName(const std::string& target, int attempt, const std::string& random,
                         size_t nameLimit);

// The lock file of a save of `target`, which only a file system without
// byte-range locks (or a reader's lock on the target) brings into use:
// "data.txt.lock" beside "data.txt", within `nameLimit` bytes. No
// temporary's or side file's name has that form.
std::string lockFileName(const std::string& target, size_t nameLimit);
