// SPDX-License-Identifier: MIT
#include "Save.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "Path.h"
#include "Platform.h"
#include "SaveRules.h"

bool FileText::equals(std::string_view bytes) const {
  for (std::string_view piece : {std::string_view(head), kept, std::string_view(tail)}) {
    // Bytes kept from the loaded file are where they lay in it: the same
    // memory needs no comparison, which would cost a pass over it.
    if (piece.size() > bytes.size()) return false;
    if (piece.data() != bytes.data() && bytes.compare(0, piece.size(), piece) != 0) return false;
    bytes.remove_prefix(piece.size());
  }
  return bytes.empty();
}

namespace {

// How long a save waits for the lock of the file it replaces, which another
// save holds for a moment at most: a lock held longer is held by something
// else (in a shared folder, another user can), and the catalogue is kept
// beside the target instead, rather than the run waiting for ever with its
// signals held. Between attempts, it pauses so long.
constexpr int kLockWaitMilliseconds = 10000;
constexpr int kLockPauseMilliseconds = 20;

// Fills `random` from the system's source of random numbers, or, without
// one, from the clock and where this process's stack lies, which still
// differ from run to run: a name made of them is created exclusively, so
// that one guessed is no danger, only a name taken.
void fillBytes(unsigned char (&random)[16]) {
  if (fillRandom(random, sizeof random)) return;
  static unsigned long long seed = 0;
  seed ^=
      static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
      reinterpret_cast<std::uintptr_t>(&random);
  for (unsigned char& byte : random) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    byte = static_cast<unsigned char>(seed >> 56);
  }
}

// `count` characters of [0-9a-z] from the system's source of random numbers.
std::string randomCharacters(size_t count) {
  unsigned char random[16];
  std::string characters;
  while (characters.size() < count) {
    fillBytes(random);
    // 36 characters from a byte: the slight lean towards the first four is
    // of no account for a name that only has to be hard to guess.
    for (unsigned char byte : random) {
      if (characters.size() < count) characters += kRandomCharacters[byte % 36];
    }
  }
  return characters;
}

// A new name beside `target` for a file that a save writes.
std::string newTemporaryName(const std::string& target) {
  return temporaryName(target, randomCharacters(kNameRandomCharacters),
                       nameLimit(folderOf(target)));
}

// Writes `text` into the new `file`, then finishes it with `access` after
// `target`'s.
Status writeAndFinish(NewFile& file, const FileText& text, const Target& target, Access access) {
  for (std::string_view piece :
       {std::string_view(text.head), text.kept, std::string_view(text.tail)}) {
    if (piece.empty()) continue;
    Status written = file.write(piece);
    if (!written.ok()) return written;
  }
  Status finished = file.finish(target, access);
  // A file of this run's own whose target's attributes (an access list, a
  // security label) cannot be given to it is for this user alone, rather
  // than open to more than the target was, or not made at all.
  if (!finished.ok() && finished.step == Step::kGiveAttributes &&
      access == Access::kOwnWithinTarget) {
    finished = file.finish(target, Access::kOwnerOnly);
  }
  return finished;
}

// The new files of saves of `target` beside it, and what each is now.
template <typename Each>
void forEachNewFile(const Target& target, Each each) {
  const std::string folder = folderOf(target.path);
  const std::string base = baseOf(target.path);
  const size_t limit = nameLimit(folder);
  for (const std::string& name : filesIn(folder)) {
    if (!isTemporaryOf(name, base, limit)) continue;
    const std::string path = pathIn(folder, name);
    each(path, newFileState(path, target));
  }
}

// Returns true iff a file with the name of a new file of a save of
// `target` is beside it, whatever it is.
bool newFilesBeside(const Target& target) {
  const std::string base = baseOf(target.path);
  const size_t limit = nameLimit(folderOf(target.path));
  const std::vector<std::string> names = filesIn(folderOf(target.path));
  return std::any_of(names.begin(), names.end(),
                     [&](const std::string& name) { return isTemporaryOf(name, base, limit); });
}

// Returns true iff another save of `target` is writing a new file for it
// beside it: between its lock and its rename, or creating it afresh.
bool anotherSaveWriting(const Target& target) {
  bool writing = false;
  forEachNewFile(target, [&](const std::string&, NewFileState state) {
    writing = writing || state == NewFileState::kWritten;
  });
  return writing;
}

// Removes the new files that earlier saves of `target` left when they were
// killed: those that no live save holds (see newFileState), or, where
// byte-range locks cannot tell and the save holds its lock file
// (`byLockFile`), every one of them, since no other save of the target can
// be writing one.
void removeLeftovers(const Target& target, bool byLockFile) {
  forEachNewFile(target, [&](const std::string& path, NewFileState state) {
    if (state == NewFileState::kLeft || (state == NewFileState::kNoLocks && byLockFile)) {
      removeFile(path);
    }
  });
}

// Compares the file at `path` with `bytes`: `same` is true iff it holds
// exactly them. Fails where the file cannot be opened or read (on Windows,
// another program may hold it open for itself alone), which says nothing
// of whether it changed.
Status compareWith(const std::string& path, std::string_view bytes, bool& same) {
  same = false;
  InputFile file;
  Status opened = file.open(path);
  if (!opened.ok()) return opened;
  char buffer[65536];
  for (;;) {
    size_t got = 0;
    Status read = file.read(buffer, sizeof buffer, got);
    if (!read.ok()) return read;
    if (got == 0) {
      same = bytes.empty();
      return {};
    }
    if (got > bytes.size() || bytes.compare(0, got, std::string_view(buffer, got)) != 0) return {};
    bytes.remove_prefix(got);
  }
}

// Returns why the target at `path` is no longer what `seen` describes, or
// an empty text when it is (or is gone, and the save creates it). A target
// that cannot be examined may have changed. Another file with the bytes
// that were loaded (another run saved the same catalogue) is no change.
std::string changeSinceLoad(const std::string& path, const FileSnapshot& seen) {
  FileIdentity now;
  const Status examined = identityAt(path, now);
  if (examined.code == Status::kNotFound) return {};
  if (!examined.ok()) return describe(examined);
  if (!seen.present || seen.bytes.view().size() != now.size) return kChangedSinceLoad;
  // The same size: only the bytes can tell, whatever the file's times say.
  // A file system whose times count whole seconds (or coarser) gives a
  // rewrite in the same second the same times, a new file can get the
  // number of one just removed, and a modification time can be set back.
  bool same = false;
  const Status compared = compareWith(path, seen.bytes.view(), same);
  if (!compared.ok()) return describe(compared);
  return same ? "" : kChangedSinceLoad;
}

// Gives the written and finished `file` the side file's name `side`
// without replacing anything, or, where it has none yet (a file system
// without links cannot give it one), writes the side file afresh under
// that name.
Status takeSideName(NewFile& file, bool written, const std::string& side, const FileText& text,
                    const Target& target, Access access) {
  if (written) {
    Status published = publish(file.path(), side);
    if (published.ok()) file.keep();
    return published;
  }
  NewFile fresh;
  Status created = fresh.create(side, target);
  if (!created.ok()) return created;
  Status filled = writeAndFinish(fresh, text, target, access);
  if (filled.ok()) fresh.keep();
  return filled;
}

// Keeps `text` in a new side file beside `target`, which it cannot replace
// (`why`), under the smallest number that is free, and flushes it and its
// folder. The text is made whole and flushed under a temporary name first
// and only then given the side file's name, so that a save killed on the
// way leaves a leftover that the next save removes, never a side file that
// holds part of a catalogue; where that cannot be done (a file system
// without links), the side file is written under its own name. Returns
// kNotSaved with `problem` set when no side file could be made.
SaveResult keepBesideTarget(const Target& target, Access access, const FileText& text,
                            const std::string& why, Status& problem) {
  const std::string folder = folderOf(target.path);
  const size_t limit = nameLimit(folder);
  NewFile file;
  bool written = file.create(newTemporaryName(target.path), target).ok() &&
                 writeAndFinish(file, text, target, access).ok();
  for (int attempt = 1; attempt <= kMaxSideFiles + kRandomSideFiles;) {
    const std::string side =
        sideFileName(target.path, attempt, randomCharacters(kNameRandomCharacters), limit);
    problem = takeSideName(file, written, side, text, target, access);
    if (problem.ok()) {
      const Status flushed = flushFolder(folder);
      return {SaveStatus::kKeptBeside, why, side, flushed.ok() ? "" : describe(flushed)};
    }
    if (problem.code == Status::kExists) {
      ++attempt;
    } else if (written && problem.step == Step::kRename) {
      // No second name for the written file here: the side file is
      // written under its own.
      written = false;
    } else {
      break;
    }
  }
  return {};
}

// Keeps `text` beside `target`, or, where that folder takes no new file or
// no name of that length, beside `given`, the name the save was given (a
// link's own name); see keepBesideTarget.
SaveResult keepBeside(const Target& target, const std::string& given, Access access,
                      const FileText& text, const std::string& why) {
  Status problem;
  SaveResult kept = keepBesideTarget(target, access, text, why, problem);
  if (kept.status == SaveStatus::kKeptBeside) return kept;
  if (target.path != given &&
      (folderOf(target.path) != folderOf(given) || problem.code == Status::kTooLong)) {
    Target own;
    own.path = given;
    kept = keepBesideTarget(own, access, text, why, problem);
    if (kept.status == SaveStatus::kKeptBeside) return kept;
  }
  return {SaveStatus::kNotSaved,
          why + "; nor can a new file be made beside it, so this run's catalogue is lost: " +
              describe(problem),
          {},
          {}};
}

// Writes `text` to a new file beside `target` and renames it over the
// target, which `lock` holds, or, where there is none, gives it the
// target's name if nothing has taken it meanwhile. Returns the step that
// failed; the new file is gone then.
Status writeInPlace(const Target& target, SaveLock& lock, const FileText& text) {
  NewFile file;
  const Status created = file.create(newTemporaryName(target.path), target);
  if (!created.ok()) {
    return {created.code, Step::kCreateIn, folderOf(target.path), created.reason, {}};
  }
  Status written = writeAndFinish(file, text, target, Access::kLikeTarget);
  if (!written.ok()) return written;
  if (target.exists) return file.replace(target.path, lock);
  Status published = publish(file.path(), target.path);
  if (published.ok()) file.keep();
  return published;
}

// One look at the target that saving `path` replaces.
TargetLook lookAt(const std::string& path) {
  TargetLook look;
  look.found = findTarget(path, look.target);
  return look;
}

}  // namespace

std::string whyNotReplaceable(const std::string& path) {
  Target target;
  if (!findTarget(path, target).ok() || !target.exists || !target.regular) return {};
  const Status writable = checkWritable(target);
  return writable.ok() || writable.step != Step::kWrite ? std::string() : describe(writable);
}

bool nothingToKeep(const FileText& text, const FileSnapshot& seen) {
  // Compared only when the run edited: it costs a pass over the whole
  // catalogue.
  return !seen.edited || text.equals(seen.bytes.view());
}

LockOutcome waitForLock(const std::function<SaveLock::Attempt()>& attempt,
                        const std::function<bool()>& anotherSaveWriting, int waitMilliseconds,
                        int pauseMilliseconds) {
  const long long start = monotonicMilliseconds();
  for (;;) {
    const SaveLock::Attempt tried = attempt();
    switch (tried) {
      case SaveLock::Attempt::kHeld:
        // A save that had to let go of the lock before its rename (see
        // NewFile::replace) may still be on its way to it: once it has
        // renamed, the name names another file, which the next attempt sees.
        if (!anotherSaveWriting()) return LockOutcome::kHeld;
        break;
      case SaveLock::Attempt::kMoved:
        if (monotonicMilliseconds() - start < waitMilliseconds) continue;
        return LockOutcome::kTimedOut;
      case SaveLock::Attempt::kGone:
        return LockOutcome::kGone;
      case SaveLock::Attempt::kFailed:
        return LockOutcome::kFailed;
      case SaveLock::Attempt::kBusy:
      case SaveLock::Attempt::kLockFileStands:
        break;
    }
    if (monotonicMilliseconds() - start >= waitMilliseconds) {
      return tried == SaveLock::Attempt::kLockFileStands ? LockOutcome::kLeftBehind
                                                         : LockOutcome::kTimedOut;
    }
    pauseFor(pauseMilliseconds);
  }
}

SaveResult replaceFile(const std::string& path, const FileText& text, const FileSnapshot& seen) {
  SaveFacts facts;
  facts.given = path;
  facts.loadedWhole = seen.whole;
  facts.loadedPresent = seen.present;
  // Whatever keeps the target from being replaced, the text is kept beside
  // the name the rules say, unless the run has nothing of its own to keep:
  // then the target is left as it stands, and that is no failure.
  const auto refused = [&](const Refusal& refusal) -> SaveResult {
    if (nothingToKeep(text, seen)) return {SaveStatus::kLeftAsItStands, {}, {}, {}};
    Target named;
    named.path = path;
    const Target& beside = refusal.beside == Beside::kBefore   ? facts.before->target
                           : refusal.beside == Beside::kInside ? facts.inside->target
                                                               : named;
    return keepBeside(beside, path, refusal.access, text, refusal.why);
  };

  // Where the target is decides which file the save locks.
  facts.before = lookAt(path);
  if (const Refusal refusal = refusalFor(facts)) return refused(refusal);
  const Target& before = facts.before->target;
  // A text that is byte for byte what was loaded has nothing to write over
  // a file that is still there: either it holds those bytes, or another
  // program has changed it, and holds all this run had. (Nor is the file
  // opened to be locked, which a tool that watches it would see.)
  // Leftovers of earlier saves are cleared only under the lock, which only
  // someone who may write the target can take.
  if (seen.present && before.exists && text.equals(seen.bytes.view()) && !newFilesBeside(before)) {
    return {SaveStatus::kSaved, {}, {}, {}};
  }
  const std::string lockFile = lockFileName(before.path, nameLimit(folderOf(before.path)));
  SaveLock lock(before.path, lockFile);
  if (before.exists) {
    facts.lock =
        waitForLock([&] { return lock.attempt(); }, [&] { return anotherSaveWriting(before); },
                    kLockWaitMilliseconds, kLockPauseMilliseconds);
    facts.lockReason =
        lockWaitReason(*facts.lock, before.path, lockFile, lock.failure(), kLockWaitMilliseconds);
  }
  if (const Refusal refusal = refusalFor(facts)) return refused(refusal);

  // Who may use the target, and where it is, as they are now that no other
  // save can change them: a chmod made while this run waited is kept.
  facts.inside = lookAt(path);
  if (const Refusal refusal = refusalFor(facts)) return refused(refusal);
  const Target& target = facts.inside->target;
  if (target.exists) {
    facts.writable = checkWritable(target);
    if (const Refusal refusal = refusalFor(facts)) return refused(refusal);
    removeLeftovers(target, lock.byLockFile());
    if (seen.present && text.equals(seen.bytes.view())) return {SaveStatus::kSaved, {}, {}, {}};
  }
  facts.change = changeSinceLoad(target.path, seen);
  if (const Refusal refusal = refusalFor(facts)) return refused(refusal);

  // The new file has the target's owner and permissions, which a side file,
  // this run's own, must not have: a side file is written afresh.
  facts.written = writeInPlace(target, lock, text);
  if (const Refusal refusal = refusalFor(facts)) return refused(refusal);
  const Status flushed = flushFolder(folderOf(target.path));
  if (!flushed.ok()) return {SaveStatus::kSavedNotDurable, describe(flushed), {}, {}};
  return {SaveStatus::kSaved, {}, {}, {}};
}
