// SPDX-License-Identifier: MIT
#include "Save.h"

#include <string>
#include <string_view>

#include "Path.h"
#include "Platform.h"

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

std::string FileText::joined() const {
  std::string text;
  text.reserve(head.size() + kept.size() + tail.size());
  text.append(head).append(kept).append(tail);
  return text;
}

namespace {

// How long a save waits for the folder's lock, which another save holds
// for a moment at most: a lock held longer is held by something else (in a
// shared folder, another user can), and the catalogue is kept beside the
// target instead, rather than the run waiting for ever with its signals
// held.
constexpr int kLockWaitMilliseconds = 10000;
const char kLockHeldElsewhere[] = "another program has held the folder's lock ";
const char kLockWaited[] = " for 10 seconds";
const char kLockLeftBehind[] =
    " has stood for 10 seconds on a file system that cannot lock it: remove it if no "
    "tracklist is saving there";

// Why a save keeps its catalogue beside a target that another program has
// changed since this run loaded it.
const char kChangedSinceLoad[] = "it has changed since this run loaded it";

// Why a save keeps its catalogue beside a target that it does not replace
// because the run could not read it whole: it may hold more than the run saw.
const char kNotLoadedWhole[] = "it could not be read whole at start-up";

// Side files are numbered up to this; past it (another user can fill a
// shared folder with those names) they get random names instead, tried so
// many times.
constexpr int kMaxSideFiles = 1000;
constexpr int kRandomSideFiles = 100;

// The longest name of a file, in bytes: NAME_MAX on Linux's file systems;
// Windows takes 255 UTF-16 units, which 255 bytes of UTF-8 never exceed.
constexpr size_t kMaxNameBytes = 255;

// The name of the file that a save writes before renaming it over the
// target: unpredictable, and short whatever the target's name.
const char kTemporaryStart[] = ".tracklist-";
const char kTemporaryEnd[] = ".tmp";
constexpr size_t kTemporaryRandom = 12;
const char kRandomCharacters[] = "0123456789abcdefghijklmnopqrstuvwxyz";

// `count` characters of [0-9a-z] from the system's source of random numbers.
std::string randomCharacters(size_t count) {
  unsigned char random[kTemporaryRandom];
  std::string characters;
  while (characters.size() < count) {
    fillRandom(random, sizeof random);
    // 36 characters from a byte: the slight lean towards the first four is
    // of no account for a name that only has to be hard to guess.
    for (unsigned char byte : random) {
      if (characters.size() < count) characters += kRandomCharacters[byte % 36];
    }
  }
  return characters;
}

// A new name in `folder` for the file that a save writes before renaming it
// over the target: ".tracklist-" and 12 characters of [0-9a-z], then ".tmp".
std::string temporaryName(const std::string& folder) {
  return pathIn(folder, kTemporaryStart + randomCharacters(kTemporaryRandom) + kTemporaryEnd);
}

// Returns true iff `name` (without a folder) has the form of temporaryName.
bool isTemporaryName(std::string_view name) {
  const std::string_view start = kTemporaryStart;
  const std::string_view end = kTemporaryEnd;
  if (name.size() != start.size() + kTemporaryRandom + end.size()) return false;
  if (name.substr(0, start.size()) != start) return false;
  if (name.substr(start.size() + kTemporaryRandom) != end) return false;
  const std::string_view random = name.substr(start.size(), kTemporaryRandom);
  return random.find_first_not_of(kRandomCharacters) == std::string_view::npos;
}

// `text` cut to at most `size` bytes, never inside a UTF-8 character.
std::string cutTo(const std::string& text, size_t size) {
  if (text.size() <= size) return text;
  while (size > 0 && (static_cast<unsigned char>(text[size]) & 0xC0) == 0x80) --size;
  return text.substr(0, size);
}

// The lock file of the save into `target`'s folder: "data.txt.lock" beside
// "data.txt", within the name limit (the name cut short beside a long one).
// No temporary name or side file has that form.
std::string lockFileName(const std::string& target) {
  const std::string end = ".lock";
  return pathIn(folderOf(target), cutTo(baseOf(target), kMaxNameBytes - end.size()) + end);
}

// The `attempt`th name for a file beside `target` that keeps a catalogue
// which could not replace it: "data.conflict-2.txt" for "data.txt" and 2,
// up to kMaxSideFiles; after that, a random name in place of the number.
std::string sideFileName(const std::string& target, int attempt) {
  const std::string base = baseOf(target);
  // The number goes before the extension, so that the file still opens as
  // the same kind of file; a name with no extension (or only a leading dot)
  // gets it at the end.
  const size_t dot = base.rfind('.');
  const bool hasExtension = dot != std::string::npos && dot > 0;
  std::string stem = hasExtension ? base.substr(0, dot) : base;
  std::string extension = hasExtension ? base.substr(dot) : "";
  const std::string mark =
      ".conflict-" + (attempt <= kMaxSideFiles ? std::to_string(attempt) : randomCharacters(12));
  // A name near the system's limit leaves no room for the mark: the stem is
  // cut short, and an extension that is long itself counts as part of it.
  if (mark.size() + extension.size() >= kMaxNameBytes / 2) {
    stem = base;
    extension.clear();
  }
  stem = cutTo(stem, kMaxNameBytes - mark.size() - extension.size());
  return pathIn(folderOf(target), stem + mark + extension);
}

}  // namespace

std::string describe(const Status& failure) {
  const std::string& file = failure.file;
  std::string what;
  switch (failure.step) {
    case Step::kOpen:
      what = "cannot open " + file;
      break;
    case Step::kRead:
      what = "cannot read " + file;
      break;
    case Step::kExamine:
      what = "cannot examine " + file;
      break;
    case Step::kFollow:
      what = "cannot follow " + file;
      break;
    case Step::kFollowLink:
      what = "cannot follow the link " + file;
      break;
    case Step::kReadLink:
      what = "cannot read the link " + file;
      break;
    case Step::kNotRegular:
      return file + " is not a regular file";
    case Step::kWrite:
      what = "cannot write " + file;
      break;
    case Step::kLockFolder:
      what = "cannot take the save's lock " + file;
      break;
    case Step::kCreate:
      what = "cannot create " + file;
      break;
    case Step::kCreateIn:
      // The folder the program started in is the one its user knows by no
      // name ("."): said in words.
      what = "cannot create a new file in " + (file == "." ? "the current folder" : file);
      break;
    case Step::kGiveOwner:
      what = "cannot give the file's owner to " + file;
      break;
    case Step::kGivePermissions:
      what = "cannot give the file's permissions to " + file;
      break;
    case Step::kGiveAttributes:
      what = failure.other.empty() ? "cannot give the file's attributes to " + file
                                   : "cannot give the attribute " + failure.other + " to " + file;
      break;
    case Step::kFlush:
      what = "cannot flush to disk " + file;
      break;
    case Step::kClose:
      what = "cannot close " + file;
      break;
    case Step::kRename:
      what = "cannot rename " + file + " to " + failure.other;
      break;
    case Step::kFlushFolder:
      what = file == "." ? "cannot flush the current folder to disk"
                         : "cannot flush the folder " + file + " to disk";
      break;
  }
  return what + ": " + failure.reason;
}

namespace {

// The result of a save that could keep its text neither in place of the
// target (`why`) nor beside it (`problem`): the catalogue is lost, and the
// report says so.
SaveResult notKept(const std::string& why, const std::string& problem) {
  return {
      SaveStatus::kNotSaved,
      why + "; nor can a new file be made beside it, so this run's catalogue is lost: " + problem,
      {},
      {}};
}

// Writes `text` into the new `file`, then finishes it with `access` after
// `target`'s.
Status fill(NewFile& file, const FileText& text, const Target& target, Access access) {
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
  if (!finished.ok() && finished.step == Step::kGiveAttributes && access == Access::kOwn) {
    finished = file.finish(target, Access::kOwnerOnly);
  }
  return finished;
}

// Removes what earlier saves into `folder` left when they were killed
// before their rename: files named as temporaryName names them, but for
// `target`, the name of the file the save replaces, whatever its form.
// Under the lock no other save is writing one.
void removeLeftovers(const std::string& folder, const std::string& target) {
  for (const std::string& name : filesIn(folder)) {
    if (isTemporaryName(name) && name != target) removeFile(pathIn(folder, name));
  }
}

// Returns true iff the file at `path` holds exactly `bytes`.
bool holdsExactly(const std::string& path, std::string_view bytes) {
  InputFile file;
  if (!file.open(path).ok()) return false;
  char buffer[65536];
  for (;;) {
    size_t got = 0;
    if (!file.read(buffer, sizeof buffer, got).ok()) return false;
    if (got == 0) return bytes.empty();
    if (got > bytes.size() || bytes.compare(0, got, std::string_view(buffer, got)) != 0) {
      return false;
    }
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
  if (!seen.present || seen.identity.size != now.size) return kChangedSinceLoad;
  // The same size: only the bytes can tell, whatever the identity says. A
  // file system whose times count whole seconds (or coarser) gives a
  // rewrite in the same second the same times, a new file can get the
  // number of one just removed, and a modification time can be set back.
  return holdsExactly(path, seen.bytes.view()) ? "" : kChangedSinceLoad;
}

// The result of keeping the text in the new file `side` in `folder`: the
// folder is flushed, so that its new name survives a crash, and a failure
// of that is reported with it.
SaveResult keptIn(const std::string& side, const std::string& folder, const std::string& why) {
  const Status flushed = flushFolder(folder);
  return {SaveStatus::kKeptBeside, why, side, flushed.ok() ? "" : describe(flushed)};
}

// Keeps `text` in a new side file beside `target`, which it cannot replace
// (`why`), under the smallest number that is free, and flushes it and its
// folder. The text is made whole and flushed under a temporary name first
// and only then given the side file's name, so that a save killed on the
// way leaves a leftover that the next save removes, never a side file that
// holds part of a catalogue. Where that cannot be done (a file system
// without links), the side file is written under its own name. Returns
// kNotSaved with `problem` set when no side file could be made.
SaveResult keepIn(const Target& target, Access access, const FileText& text, const std::string& why,
                  std::string& problem) {
  const std::string folder = folderOf(target.path);
  constexpr int kAttempts = kMaxSideFiles + kRandomSideFiles;
  {
    NewFile file;
    if (file.create(temporaryName(folder)).ok() && fill(file, text, target, access).ok()) {
      for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        const std::string side = sideFileName(target.path, attempt);
        const Status published = publish(file.path(), side);
        if (published.ok()) {
          file.keep();
          return keptIn(side, folder, why);
        }
        if (published.code != Status::kExists) break;
      }
    }
  }
  Status taken;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    NewFile file;
    taken = file.create(sideFileName(target.path, attempt));
    if (taken.code == Status::kExists) continue;
    if (!taken.ok()) break;
    const Status filled = fill(file, text, target, access);
    if (!filled.ok()) {
      problem = describe(filled);
      return {};
    }
    const std::string side = file.path();
    file.keep();
    return keptIn(side, folder, why);
  }
  problem = describe(taken);
  return {};
}

// Keeps `text` beside `target`, or, where that folder takes no new file,
// beside `path`, the name the save was given (a link's own folder); see
// keepIn. `loadedPresent`: there was a file when the catalogue was loaded.
SaveResult keepBeside(const Target& target, const std::string& path, const FileText& text,
                      const std::string& why, bool loadedPresent) {
  // A side file is this run's own and no more open than the target; where
  // the target was there at the load but cannot be seen now, how open it
  // was is not known, and the side file is for its user alone.
  const auto accessBeside = [loadedPresent](const Target& beside) {
    return !beside.exists && loadedPresent ? Access::kOwnerOnly : Access::kOwn;
  };
  std::string problem;
  SaveResult kept = keepIn(target, accessBeside(target), text, why, problem);
  if (kept.status == SaveStatus::kKeptBeside) return kept;
  if (folderOf(target.path) != folderOf(path)) {
    Target own;
    own.path = path;
    kept = keepIn(own, accessBeside(own), text, why, problem);
    if (kept.status == SaveStatus::kKeptBeside) return kept;
  }
  return notKept(why, problem);
}

// Writes `text` to a new file in `folder` and renames it over `target`.
// Returns the step that failed; the new file is gone then.
Status writeInPlace(const Target& target, const std::string& folder, const FileText& text) {
  NewFile file;
  const Status created = file.create(temporaryName(folder));
  if (!created.ok()) return {created.code, Step::kCreateIn, folder, created.reason, {}};
  Status filled = fill(file, text, target, Access::kLikeTarget);
  if (!filled.ok()) return filled;
  Status renamed = renameOver(file.path(), target.path);
  if (!renamed.ok()) return renamed;
  file.keep();
  return {};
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

SaveResult replaceFile(const std::string& path, const FileText& text, const FileSnapshot& seen) {
  // Whatever keeps the target from being replaced, the text is kept beside
  // it, unless the run has nothing of its own to keep: then the target is
  // left as it stands, and that is no failure.
  const bool nothingOwn = nothingToKeep(text, seen);
  const auto cannotReplace = [&](const Target& beside, const std::string& why) -> SaveResult {
    if (nothingOwn) return {SaveStatus::kLeftAsItStands, {}, {}, {}};
    return keepBeside(beside, path, text, why, seen.present);
  };
  Target named;
  named.path = path;

  // Where the target is decides whose lock the save takes: that of the
  // folder that holds the file it replaces.
  Target before;
  const Status foundBefore = findTarget(path, before);
  if (!foundBefore.ok()) return cannotReplace(named, describe(foundBefore));
  if (before.exists && !before.regular) {
    return cannotReplace(named,
                         describe({Status::kFailed, Step::kNotRegular, before.path, {}, {}}));
  }
  // A file that could not be read whole may hold more than this run saw.
  if (!seen.whole) return cannotReplace(before, kNotLoadedWhole);

  const std::string folder = folderOf(before.path);
  const std::string lockFile = lockFileName(before.path);
  const FolderLock lock(lockFile, before, kLockWaitMilliseconds);
  switch (lock.state()) {
    case FolderLock::State::kHeld:
      break;
    case FolderLock::State::kTimedOut:
      return cannotReplace(before, kLockHeldElsewhere + lockFile + kLockWaited);
    case FolderLock::State::kLeftBehind:
      return cannotReplace(before, lockFile + kLockLeftBehind);
    case FolderLock::State::kFailed:
      return cannotReplace(before, describe(lock.failure()));
  }

  // Who may use the target, and where it is, as they are now that no other
  // save can change them: a chmod made while this run waited is kept.
  Target target;
  const Status found = findTarget(path, target);
  if (!found.ok()) return cannotReplace(named, describe(found));
  if (target.path != before.path) return cannotReplace(before, kChangedSinceLoad);
  if (target.exists && !target.regular) {
    return cannotReplace(named,
                         describe({Status::kFailed, Step::kNotRegular, target.path, {}, {}}));
  }
  if (target.exists) {
    const Status writable = checkWritable(target);
    if (writable.step == Step::kNotRegular) return cannotReplace(named, describe(writable));
    if (!writable.ok()) return cannotReplace(target, describe(writable));
  }
  removeLeftovers(folder, baseOf(target.path));
  // A text that is byte for byte what was loaded has nothing to write over
  // a file that is still there: either it holds those bytes, or another
  // program has changed it, and holds all this run had.
  if (seen.present && target.exists && text.equals(seen.bytes.view())) {
    return {SaveStatus::kSaved, {}, {}, {}};
  }
  const std::string change = changeSinceLoad(target.path, seen);
  if (!change.empty()) return cannotReplace(target, change);

  // The new file has the target's owner and permissions, which a side file,
  // this run's own, must not have: a side file is written afresh.
  const Status written = writeInPlace(target, folder, text);
  if (!written.ok()) return cannotReplace(target, describe(written));
  const Status flushed = flushFolder(folder);
  if (!flushed.ok()) return {SaveStatus::kSavedNotDurable, describe(flushed), {}, {}};
  return {SaveStatus::kSaved, {}, {}, {}};
}
