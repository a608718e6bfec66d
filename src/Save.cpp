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

// The lock file of the save into `target`'s folder: "data.txt.lock" beside
// "data.txt". No temporary name or side file has that form.
std::string lockFileName(const std::string& target) {
  return pathIn(folderOf(target), baseOf(target) + ".lock");
}

// Why a save keeps its catalogue beside a target that another program has
// changed since this run loaded it.
const char kChangedSinceLoad[] = "it has changed since this run loaded it";

// Side files are numbered up to this before the save gives up.
constexpr int kMaxSideFiles = 1000;

// The name of the file that a save writes before renaming it over the
// target: unpredictable, and short whatever the target's name.
const char kTemporaryStart[] = ".tracklist-";
const char kTemporaryEnd[] = ".tmp";
constexpr size_t kTemporaryRandom = 12;
const char kRandomCharacters[] = "0123456789abcdefghijklmnopqrstuvwxyz";

// A new name in `folder` for the file that a save writes before renaming it
// over the target: ".tracklist-" and 12 characters of [0-9a-z], then ".tmp".
std::string temporaryName(const std::string& folder) {
  unsigned char random[kTemporaryRandom];
  fillRandom(random, sizeof random);
  std::string name = kTemporaryStart;
  // 36 characters from a byte: the slight lean towards the first four is of
  // no account for a name that only has to be hard to guess.
  for (unsigned char byte : random) name += kRandomCharacters[byte % 36];
  name += kTemporaryEnd;
  return pathIn(folder, name);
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

// The `number`th name for a file beside `target` that keeps a catalogue
// which could not replace it: "data.conflict-2.txt" for "data.txt" and 2.
std::string sideFileName(const std::string& target, int number) {
  const std::string base = baseOf(target);
  // The number goes before the extension, so that the file still opens as
  // the same kind of file; a name with no extension (or only a leading dot)
  // gets it at the end.
  const size_t dot = base.rfind('.');
  const bool hasExtension = dot != std::string::npos && dot > 0;
  const std::string stem = hasExtension ? base.substr(0, dot) : base;
  const std::string extension = hasExtension ? base.substr(dot) : "";
  const std::string name = stem + ".conflict-" + std::to_string(number) + extension;
  return pathIn(folderOf(target), name);
}

// "<what was done> <file>: <the system's reason>", the form of every
// failure's report.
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
      what = "cannot create a new file in " + file;
      break;
    case Step::kGiveOwner:
      what = "cannot give the file's owner to " + file;
      break;
    case Step::kGivePermissions:
      what = "cannot give the file's permissions to " + file;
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
      what = "cannot flush the folder " + file + " to disk";
      break;
  }
  return what + ": " + failure.reason;
}

SaveResult notSaved(const std::string& why) {
  return {SaveStatus::kNotSaved, why, {}};
}

// The result of a save that could keep its text neither in place of the
// target (`why`) nor beside it (`problem`).
SaveResult notKept(const std::string& why, const Status& problem) {
  return notSaved(why + "; nor can a new file be made beside it: " + describe(problem));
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
  return file.finish(target, access);
}

// Removes what earlier saves into `folder` left when they were killed
// before their rename: files named as temporaryName names them. Under the
// lock no other save is writing one.
void removeLeftovers(const std::string& folder) {
  for (const std::string& name : filesIn(folder)) {
    if (isTemporaryName(name)) removeFile(pathIn(folder, name));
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

// Keeps `text` in a new side file beside `target`, which it cannot replace
// (`why`), under the smallest number that is free, and flushes it and its
// folder. The text is made whole and flushed under a temporary name first
// and only then given the side file's name, so that a save killed on the
// way leaves a leftover that the next save removes, never a side file that
// holds part of a catalogue. Where that cannot be done (a file system
// without links), the side file is written under its own name.
SaveResult keepBeside(const Target& target, const FileText& text, const std::string& why) {
  const std::string folder = folderOf(target.path);
  {
    NewFile file;
    if (file.create(temporaryName(folder)).ok() && fill(file, text, target, Access::kOwn).ok()) {
      for (int number = 1; number <= kMaxSideFiles; ++number) {
        const std::string side = sideFileName(target.path, number);
        const Status published = publish(file.path(), side);
        if (published.ok()) {
          file.keep();
          flushFolder(folder);
          return {SaveStatus::kKeptBeside, why, side};
        }
        if (published.code != Status::kExists) break;
      }
    }
  }
  Status taken;
  for (int number = 1; number <= kMaxSideFiles; ++number) {
    NewFile file;
    taken = file.create(sideFileName(target.path, number));
    if (taken.code == Status::kExists) continue;
    if (!taken.ok()) return notKept(why, taken);
    const Status filled = fill(file, text, target, Access::kOwn);
    if (!filled.ok()) return notKept(why, filled);
    const std::string side = file.path();
    file.keep();
    flushFolder(folder);
    return {SaveStatus::kKeptBeside, why, side};
  }
  return notSaved(why + "; nor can a new file be made beside it: " + taken.reason);
}

}  // namespace

SaveResult replaceFile(const std::string& path, const FileText& text, const FileSnapshot& seen) {
  // Where the target is decides whose lock the save takes: that of the
  // folder that holds the file it replaces.
  Target before;
  const Status foundBefore = findTarget(path, before);
  if (!foundBefore.ok()) return notSaved(describe(foundBefore));
  if (before.exists && !before.regular) {
    return notSaved(describe({Status::kFailed, Step::kNotRegular, before.path, {}, {}}));
  }

  const std::string folder = folderOf(before.path);
  const std::string lockFile = lockFileName(before.path);
  const FolderLock lock(lockFile, before, kLockWaitMilliseconds);
  // A run that changed nothing has nothing to keep beside a file that
  // another has changed: that file already holds all it had. (Compared
  // only then: it costs a pass over the whole catalogue.)
  const auto unchanged = [&] { return !seen.edited || text.equals(seen.bytes.view()); };
  switch (lock.state()) {
    case FolderLock::State::kHeld:
      break;
    case FolderLock::State::kTimedOut:
      if (unchanged()) return {SaveStatus::kSaved, {}, {}};
      return keepBeside(before, text, kLockHeldElsewhere + lockFile + kLockWaited);
    case FolderLock::State::kLeftBehind:
      if (unchanged()) return {SaveStatus::kSaved, {}, {}};
      return keepBeside(before, text, lockFile + kLockLeftBehind);
    case FolderLock::State::kFailed:
      // A folder that takes no new file takes no side file either.
      if (lock.failure().step == Step::kCreateIn) return notSaved(describe(lock.failure()));
      if (unchanged()) return {SaveStatus::kSaved, {}, {}};
      return keepBeside(before, text, describe(lock.failure()));
  }

  // Who may use the target, and where it is, as they are now that no other
  // save can change them: a chmod made while this run waited is kept.
  Target target;
  const Status found = findTarget(path, target);
  if (!found.ok() || target.path != before.path) {
    if (unchanged()) return {SaveStatus::kSaved, {}, {}};
    return keepBeside(before, text, found.ok() ? kChangedSinceLoad : describe(found));
  }
  if (target.exists && !target.regular) {
    return notSaved(describe({Status::kFailed, Step::kNotRegular, target.path, {}, {}}));
  }
  if (target.exists) {
    const Status writable = checkWritable(target);
    if (!writable.ok()) return notSaved(describe(writable));
  }
  removeLeftovers(folder);
  // A text that is byte for byte what was loaded has nothing to write over
  // a file that is still there: either it holds those bytes, or another
  // program has changed it, and holds all this run had.
  if (seen.present && target.exists && text.equals(seen.bytes.view())) {
    return {SaveStatus::kSaved, {}, {}};
  }
  const std::string change = changeSinceLoad(target.path, seen);
  if (!change.empty()) {
    if (unchanged()) return {SaveStatus::kSaved, {}, {}};
    return keepBeside(target, text, change);
  }

  NewFile file;
  const Status created = file.create(temporaryName(folder));
  if (!created.ok()) {
    return notSaved(describe({created.code, Step::kCreateIn, folder, created.reason, {}}));
  }
  const Status filled = fill(file, text, target, Access::kLikeTarget);
  if (!filled.ok()) return notSaved(describe(filled));
  const Status renamed = renameOver(file.path(), target.path);
  // The new file has the target's owner and permissions, which a side file,
  // this run's own, must not have: the side file is written afresh.
  if (!renamed.ok()) return keepBeside(target, text, describe(renamed));
  file.keep();
  const Status flushed = flushFolder(folder);
  if (!flushed.ok()) return {SaveStatus::kSavedNotDurable, describe(flushed), {}};
  return {SaveStatus::kSaved, {}, {}};
}
