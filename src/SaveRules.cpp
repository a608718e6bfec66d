// SPDX-License-Identifier: MIT
#include "SaveRules.h"

#include <cstdint>
#include <numeric>
#include <string>
#include <string_view>

#include "Path.h"

namespace {

// The words of each step's failure: what was being done to the file (%f),
// and to which other name (%o), where the step has one.
struct Words {
  Step step;
  const char* what;          // with %f, and %o for the other name
  const char* withoutOther;  // where `other` is empty, if that reads otherwise
  const char* here;          // for the folder the program started in ("."),
                             // which its user knows by no name, if it reads
                             // otherwise
};
constexpr Words kWords[] = {
    {Step::kOpen, "cannot open %f", nullptr, nullptr},
    {Step::kRead, "cannot read %f", nullptr, nullptr},
    {Step::kExamine, "cannot examine %f", nullptr, nullptr},
    {Step::kFollow, "cannot follow %f", nullptr, nullptr},
    {Step::kFollowLink, "cannot follow the link %f", nullptr, nullptr},
    {Step::kReadLink, "cannot read the link %f", nullptr, nullptr},
    {Step::kNotRegular, "%f is not a regular file", nullptr, nullptr},
    {Step::kWrite, "cannot write %f", nullptr, nullptr},
    {Step::kLock, "cannot lock %f", nullptr, nullptr},
    {Step::kCreate, "cannot create %f", nullptr, nullptr},
    {Step::kCreateIn, "cannot create a new file in %f", nullptr,
     "cannot create a new file in the current folder"},
    {Step::kGiveOwner, "cannot give the file's owner to %f", nullptr, nullptr},
    {Step::kGivePermissions, "cannot give the file's permissions to %f", nullptr, nullptr},
    {Step::kGiveAttributes, "cannot give the attribute %o to %f",
     "cannot give the file's attributes to %f", nullptr},
    {Step::kFlush, "cannot flush to disk %f", nullptr, nullptr},
    {Step::kClose, "cannot close %f", nullptr, nullptr},
    {Step::kRename, "cannot rename %f to %o", nullptr, nullptr},
    {Step::kFlushFolder, "cannot flush the folder %f to disk", nullptr,
     "cannot flush the current folder to disk"},
};

// `pattern` with %f and %o replaced by `file` and `other`.
std::string fillIn(std::string_view pattern, const std::string& file, const std::string& other) {
  std::string text;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '%' && i + 1 < pattern.size() &&
        (pattern[i + 1] == 'f' || pattern[i + 1] == 'o')) {
      text += pattern[i + 1] == 'f' ? file : other;
      ++i;
    } else {
      text += pattern[i];
    }
  }
  return text;
}

// " for 10 seconds", from the wait itself.
std::string forTheWait(int waitMilliseconds) {
  const int seconds = waitMilliseconds / 1000;
  return " for " + std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}

Refusal refusing(Rule rule, std::string why, Beside beside) {
  return {rule, std::move(why), beside, Access::kOwnWithinTarget};
}

// The first rule that one look at the target meets: it cannot be found,
// or it is there and not a regular file.
Refusal lookRefusal(const TargetLook& look) {
  if (!look.found.ok()) return refusing(Rule::kNotFound, describe(look.found), Beside::kGivenName);
  if (look.target.exists && !look.target.regular) {
    return refusing(Rule::kNotRegular,
                    describe({Status::kFailed, Step::kNotRegular, look.target.path, {}, {}}),
                    Beside::kGivenName);
  }
  return {};
}

// The rules in order, without the side file's access.
Refusal firstRule(const SaveFacts& facts) {
  if (!facts.before) return {};
  if (Refusal looked = lookRefusal(*facts.before)) return looked;
  // A file that could not be read whole may hold more than this run saw.
  if (!facts.loadedWhole) return refusing(Rule::kNotLoadedWhole, kNotLoadedWhole, Beside::kBefore);
  if (facts.lock && *facts.lock != LockOutcome::kHeld && *facts.lock != LockOutcome::kGone) {
    return refusing(Rule::kLockNotHeld, facts.lockReason, Beside::kBefore);
  }
  if (!facts.inside) return {};
  if (Refusal looked = lookRefusal(*facts.inside)) return looked;
  const Target& inside = facts.inside->target;
  if (inside.path != facts.before->target.path) {
    return refusing(Rule::kMoved, kChangedSinceLoad, Beside::kBefore);
  }
  // A file that has come since the lock was looked for is not one that
  // this run holds: it is a change since the load.
  if (inside.exists && facts.lock != LockOutcome::kHeld) {
    return refusing(Rule::kAppeared, kChangedSinceLoad, Beside::kInside);
  }
  if (facts.writable && !facts.writable->ok()) {
    // Only the open shows it is not a regular file on disk (Windows).
    if (facts.writable->step == Step::kNotRegular) {
      return refusing(Rule::kNotRegular, describe(*facts.writable), Beside::kGivenName);
    }
    return refusing(Rule::kNotWritable, describe(*facts.writable), Beside::kInside);
  }
  if (facts.change && !facts.change->empty()) {
    return refusing(Rule::kChangedSinceLoad, *facts.change, Beside::kInside);
  }
  if (facts.written && !facts.written->ok()) {
    // Where there was no target, one that another save made meanwhile is
    // never replaced: it is a change since the load.
    if (facts.written->code == Status::kExists && !inside.exists) {
      return refusing(Rule::kChangedSinceLoad, kChangedSinceLoad, Beside::kInside);
    }
    return refusing(Rule::kNotWritten, describe(*facts.written), Beside::kInside);
  }
  return {};
}

// A name's fingerprint, 8 characters of [0-9a-f] (FNV-1a), so that two long
// names cut to the same start still give names of their own.
std::string fingerprint(const std::string& name) {
  std::uint32_t hash = std::accumulate(
      name.begin(), name.end(), std::uint32_t{2166136261u}, [](std::uint32_t sum, char byte) {
        return (sum ^ static_cast<unsigned char>(byte)) * 16777619u;
      });
  static const char kHex[] = "0123456789abcdef";
  std::string text(8, '0');
  for (int i = 7; i >= 0; --i, hash >>= 4) text[static_cast<size_t>(i)] = kHex[hash & 0xF];
  return text;
}

// `text` cut to at most `size` bytes, never inside a UTF-8 character.
std::string cutTo(const std::string& text, size_t size) {
  if (text.size() <= size) return text;
  while (size > 0 && (static_cast<unsigned char>(text[size]) & 0xC0) == 0x80) --size;
  return text.substr(0, size);
}

// `base`, as the names made after it carry it: whole where it fits within
// `room` bytes, or else cut short and marked with its fingerprint.
std::string carried(const std::string& base, size_t room) {
  if (base.size() <= room) return base;
  constexpr size_t kMark = 9;  // "~" and the fingerprint
  return cutTo(base, room > kMark ? room - kMark : 0) + "~" + fingerprint(base);
}

constexpr std::string_view kTemporaryMark = ".tracklist-";
constexpr std::string_view kTemporaryEnd = ".tmp";

// The part of a temporary's name before its random characters, for the
// target `base`.
std::string temporaryPrefix(const std::string& base, size_t nameLimit) {
  const size_t fixed = 1 + kTemporaryMark.size() + kNameRandomCharacters + kTemporaryEnd.size();
  return "." + carried(base, nameLimit > fixed ? nameLimit - fixed : 0) +
         std::string(kTemporaryMark);
}

}  // namespace

std::string describe(const Status& failure) {
  for (const Words& words : kWords) {
    if (words.step != failure.step) continue;
    const char* pattern = failure.file == "." && words.here != nullptr ? words.here
                          : failure.other.empty() && words.withoutOther != nullptr
                              ? words.withoutOther
                              : words.what;
    std::string text = fillIn(pattern, failure.file, failure.other);
    // A file that is not a regular one is all there is to say.
    if (failure.step == Step::kNotRegular) return text;
    return text + ": " + failure.reason;
  }
  return failure.file + ": " + failure.reason;
}

std::string lockWaitReason(LockOutcome outcome, const std::string& target,
                           const std::string& lockFile, const Status& refusal,
                           int waitMilliseconds) {
  switch (outcome) {
    case LockOutcome::kTimedOut:
      // Never opened at all (Windows: another program's handle), the file
      // was refused rather than locked: the refusal is the reason.
      if (!refusal.ok()) return describe(refusal);
      return "another program has held the lock on " + target + forTheWait(waitMilliseconds);
    case LockOutcome::kLeftBehind:
      return lockFile + " has stood" + forTheWait(waitMilliseconds) +
             " on a file system that cannot lock: remove it if no tracklist is saving there";
    case LockOutcome::kFailed:
      return describe(refusal);
    case LockOutcome::kHeld:
    case LockOutcome::kGone:
      break;
  }
  return {};
}

Refusal refusalFor(const SaveFacts& facts) {
  Refusal refusal = firstRule(facts);
  if (!refusal) return refusal;
  const auto exists = [&](Beside beside) {
    if (beside == Beside::kBefore) return facts.before->target.exists;
    if (beside == Beside::kInside) return facts.inside->target.exists;
    return false;
  };
  if (!exists(refusal.beside) && facts.loadedPresent) refusal.access = Access::kOwnerOnly;
  return refusal;
}

std::string temporaryName(const std::string& target, const std::string& random, size_t nameLimit) {
  return pathIn(folderOf(target),
                temporaryPrefix(baseOf(target), nameLimit) + random + std::string(kTemporaryEnd));
}

bool isTemporaryOf(std::string_view name, const std::string& base, size_t nameLimit) {
  const std::string start = temporaryPrefix(base, nameLimit);
  if (name.size() != start.size() + kNameRandomCharacters + kTemporaryEnd.size()) return false;
  if (name.substr(0, start.size()) != start) return false;
  if (name.substr(start.size() + kNameRandomCharacters) != kTemporaryEnd) return false;
  const std::string_view random = name.substr(start.size(), kNameRandomCharacters);
  return random.find_first_not_of(kRandomCharacters) == std::string_view::npos;
}

std::string sideFileName(const std::string& target, int attempt, const std::string& random,
                         size_t nameLimit) {
  const std::string base = baseOf(target);
  // The number goes before the extension, so that the file still opens as
  // the same kind of file; a name with no extension (or only a leading dot)
  // gets it at the end.
  const size_t dot = base.rfind('.');
  const bool hasExtension = dot != std::string::npos && dot > 0;
  std::string stem = hasExtension ? base.substr(0, dot) : base;
  std::string extension = hasExtension ? base.substr(dot) : "";
  const std::string mark =
      ".conflict-" + (attempt <= kMaxSideFiles ? std::to_string(attempt) : random);
  // A name near the limit leaves no room for the mark: the stem is cut
  // short, and an extension that is long itself counts as part of it.
  if (mark.size() + extension.size() >= nameLimit / 2) {
    stem = base;
    extension.clear();
  }
  const size_t fixed = mark.size() + extension.size();
  stem = cutTo(stem, nameLimit > fixed ? nameLimit - fixed : 0);
  return pathIn(folderOf(target), stem + mark + extension);
}

std::string lockFileName(const std::string& target, size_t nameLimit) {
  const std::string end = ".lock";
  return pathIn(folderOf(target),
                carried(baseOf(target), nameLimit > end.size() ? nameLimit - end.size() : 0) + end);
}
