#include "Save.h"

#include <string>
#include <string_view>

#include "Path.h"
#include "Platform.h"

bool FileText::equals(std::string_view bytes) const {
  for (std::string_view piece : {std::string_view(head), kept, std::string_view(tail)}) {
    if (bytes.compare(0, piece.size(), piece) != 0) return false;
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
const char kLockHeldElsewhere[] = "another program has held the folder's lock for 10 seconds";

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
      what = "cannot lock the folder " + file;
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
      what = "cannot flush the folder " + file + " to disk";
      break;
  }
  return what + ": " + failure.reason;
}

namespace {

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
  if (seen.identity == now) return {};
  // The same size, but another file or modification time: only its bytes
  // can tell.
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
  Target target;
  const Status found = findTarget(path, target);
  if (!found.ok()) return notSaved(describe(found));
  if (target.exists && !target.regular) {
    return notSaved(describe({Status::kFailed, Step::kNotRegular, target.path, {}, {}}));
  }
  if (target.exists) {
    const Status writable = checkWritable(target);
    if (!writable.ok()) return notSaved(describe(writable));
  }

  const std::string folder = folderOf(target.path);
  const FolderLock lock(folder, kLockWaitMilliseconds);
  // A run that changed nothing has nothing to keep beside a file that
  // another has changed: that file already holds all it had. (Compared
  // only then: it costs a pass over the whole catalogue.)
  const auto unchanged = [&] { return !seen.edited || text.equals(seen.bytes.view()); };
  switch (lock.state()) {
    case FolderLock::State::kHeld:
    // A file system that has no such locks (NFS emulates them with locks
    // that a folder cannot take) still lets the save go ahead: the check
    // against what was loaded is made all the same.
    case FolderLock::State::kUnsupported:
      break;
    case FolderLock::State::kTimedOut:
      if (unchanged()) return {SaveStatus::kSaved, {}, {}};
      return keepBeside(target, text, kLockHeldElsewhere);
    case FolderLock::State::kFailed:
      return notSaved(describe(lock.failure()));
  }
  removeLeftovers(folder);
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
  // A new file that cannot have the target's attributes would be open to
  // more than the target is (an access list's mask would become the
  // group's access) or would take others' access away unasked: the target
  // stays as it is, and the catalogue goes beside it with the reason.
  if (!filled.ok() && filled.step == Step::kGiveAttributes) {
    if (unchanged()) return {SaveStatus::kSaved, {}, {}};
    return keepBeside(target, text, describe(filled));
  }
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
