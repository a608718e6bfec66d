// SPDX-License-Identifier: MIT
// The save's rules without a file or the system: from what a save found,
// which rule keeps the target from being replaced, and beside which name
// and with what access the catalogue goes; the names a save gives, within
// a folder's own limit on a name; and the words of every failure.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "SaveRules.h"

namespace {

// Feeds hand-made facts of a save to refusalFor and compares the rule, the choice of side name,
// the access and the reason that come back. The facts are built in layers: found() and notFound()
// give one look at the target, failure() a failed step, replaced() a full set that is not refused,
// and with() a changed copy of that set for one row. Further tables check the words of describe()
// and the names made for temporary, side and lock files. The tests share no state, so they can run
// in any order.
TargetLook found(const std::string& path, bool exists = true, bool regular = true) {
  TargetLook look;
  look.target.path = path;
  look.target.exists = exists;
  look.target.regular = regular;
  return look;
}

// Fills only the outcome of the look and leaves the target at its defaults, since a look that
// failed has nothing to tell about it. The step picks the words expected later, as kReadLink gives
// "cannot read the link data.txt: Permission denied".
TargetLook notFound(Step step) {
  TargetLook look;
  look.found = {Status::kFailed, step, "data.txt", "Permission denied", {}};
  return look;
}

// The last field stays empty, which is why the row for a failed rename expects "cannot rename
// data.txt to : Permission denied", with nothing after "to". Pass kExists for a name that was
// already taken, which leads to another rule than kFailed does.
Status failure(Step step, Status::Code code = Status::kFailed) {
  return {code, step, "data.txt", "Permission denied", {}};
}

// The facts of a save of "data.txt" that has found it, locked it and found
// it again, writable and unchanged, and written its new file: a save that
// no rule refuses, for the rows to change one fact of.
SaveFacts replaced() {
  // loadedWhole is not set here, so these facts rely on its default counting as read whole; the
  // rows about a partial read set it to false themselves.
  SaveFacts facts;
  facts.given = "data.txt";
  facts.loadedPresent = true;
  facts.before = found("data.txt");
  facts.lock = LockOutcome::kHeld;
  // This must name the same path as the first look: a different one, such as other.txt, is taken
  // as a target that moved and gives kMoved.
  facts.inside = found("data.txt");
  facts.writable = Status{};
  // Empty text means that no change was seen. Any row that puts words here expects the same words
  // back as the reason.
  facts.change = "";
  facts.written = Status{};
  return facts;
}

// One line of the table: the facts of a save and the refusal expected for them. The label goes
// into the trace, so a failed check names its row.
struct Row {
  const char* label;
  SaveFacts facts;
  Rule rule;
  Beside beside;
  Access access;
  std::string why;
};

// Starts from a fresh replaced() on each call, so no row can see another's changes. The change
// must take the facts by reference; one that took them by value would alter a copy and the row
// would test the unrefused save.
template <typename Change>
SaveFacts with(Change change) {
  SaveFacts facts = replaced();
  change(facts);
  return facts;
}

TEST(SaveRulesTest, EachFactLeadsToItsRuleBesideItsName) {
  const Row rows[] = {
      {"nothing keeps it from being replaced", replaced(), Rule::kNone, Beside::kGivenName,
       Access::kOwnWithinTarget, ""},
      {"only the first look taken", with([](SaveFacts& f) {
         // Empty optionals stand for steps not taken yet. No rule may fire on them, so the rules
         // can be asked after the first look alone, before a lock exists.
         f.lock.reset();
         f.inside.reset();
       }),
       Rule::kNone, Beside::kGivenName, Access::kOwnWithinTarget, ""},
      {"the target cannot be found",
       with([](SaveFacts& f) { f.before = notFound(Step::kFollowLink); }), Rule::kNotFound,
       Beside::kGivenName, Access::kOwnerOnly,
       "cannot follow the link data.txt: Permission denied"},
      {"the target cannot be found, and was not there at the load", with([](SaveFacts& f) {
         f.before = notFound(Step::kExamine);
         // The load saw no file here, and the expected access is kOwnWithinTarget; in the row
         // above, where a file was loaded but can no longer be found, it is kOwnerOnly.
         f.loadedPresent = false;
       }),
       Rule::kNotFound, Beside::kGivenName, Access::kOwnWithinTarget,
       "cannot examine data.txt: Permission denied"},
      {"a folder", with([](SaveFacts& f) { f.before = found("data.txt", true, false); }),
       Rule::kNotRegular, Beside::kGivenName, Access::kOwnerOnly, "data.txt is not a regular file"},
      {"not read whole", with([](SaveFacts& f) { f.loadedWhole = false; }), Rule::kNotLoadedWhole,
       Beside::kBefore, Access::kOwnWithinTarget, kNotLoadedWhole},
      {"not read whole, even when its lock is not held", with([](SaveFacts& f) {
         f.loadedWhole = false;
         // Two rules apply to these facts. The incomplete load has to win, so that the reason
         // given is the one about the load and not the one about the lock.
         f.lock = LockOutcome::kTimedOut;
       }),
       Rule::kNotLoadedWhole, Beside::kBefore, Access::kOwnWithinTarget, kNotLoadedWhole},
      {"the lock held elsewhere", with([](SaveFacts& f) {
         f.lock = LockOutcome::kTimedOut;
         // The reason for a lock not held is passed on word for word. The row for a refused lock
         // leaves it unset and so expects an empty reason.
         f.lockReason = "held";
       }),
       Rule::kLockNotHeld, Beside::kBefore, Access::kOwnWithinTarget, "held"},
      {"the lock file left behind", with([](SaveFacts& f) {
         f.lock = LockOutcome::kLeftBehind;
         f.lockReason = "stood";
       }),
       Rule::kLockNotHeld, Beside::kBefore, Access::kOwnWithinTarget, "stood"},
      {"the lock refused", with([](SaveFacts& f) { f.lock = LockOutcome::kFailed; }),
       Rule::kLockNotHeld, Beside::kBefore, Access::kOwnWithinTarget, ""},
      {"a link to another target inside the lock",
       with([](SaveFacts& f) { f.inside = found("other.txt"); }), Rule::kMoved, Beside::kBefore,
       Access::kOwnWithinTarget, kChangedSinceLoad},
      {"a folder inside the lock",
       with([](SaveFacts& f) { f.inside = found("data.txt", true, false); }), Rule::kNotRegular,
       Beside::kGivenName, Access::kOwnerOnly, "data.txt is not a regular file"},
      {"unlooked-for inside the lock",
       with([](SaveFacts& f) { f.inside = notFound(Step::kReadLink); }), Rule::kNotFound,
       Beside::kGivenName, Access::kOwnerOnly, "cannot read the link data.txt: Permission denied"},
      {"gone when it was to be locked, there again",
       with([](SaveFacts& f) { f.lock = LockOutcome::kGone; }), Rule::kAppeared, Beside::kInside,
       Access::kOwnWithinTarget, kChangedSinceLoad},
      {"none at the first look, one inside", with([](SaveFacts& f) {
         // With no target at the first look there is nothing to lock, yet the second look from
         // replaced() still finds a file. That is kAppeared, the same rule as for a lock that came
         // back kGone.
         f.before = found("data.txt", false);
         f.lock.reset();
         f.loadedPresent = false;
       }),
       Rule::kAppeared, Beside::kInside, Access::kOwnWithinTarget, kChangedSinceLoad},
      {"not writable", with([](SaveFacts& f) { f.writable = failure(Step::kWrite); }),
       Rule::kNotWritable, Beside::kInside, Access::kOwnWithinTarget,
       "cannot write data.txt: Permission denied"},
      {"not a regular file once opened",
       with([](SaveFacts& f) { f.writable = failure(Step::kNotRegular); }), Rule::kNotRegular,
       Beside::kGivenName, Access::kOwnerOnly, "data.txt is not a regular file"},
      {"changed since the load", with([](SaveFacts& f) { f.change = kChangedSinceLoad; }),
       Rule::kChangedSinceLoad, Beside::kInside, Access::kOwnWithinTarget, kChangedSinceLoad},
      {"a new file that cannot be renamed",
       with([](SaveFacts& f) { f.written = failure(Step::kRename); }), Rule::kNotWritten,
       Beside::kInside, Access::kOwnWithinTarget, "cannot rename data.txt to : Permission denied"},
      {"a first save whose name another took meanwhile", with([](SaveFacts& f) {
         f.before = found("data.txt", false);
         f.lock.reset();
         f.inside = found("data.txt", false);
         // Without a target there was no file to try for writing, so this fact is absent rather
         // than a success.
         f.writable.reset();
         // The kExists code turns a failed rename into kChangedSinceLoad: somebody else's file now
         // has the name. With kFailed the same step gives kNotWritten and the words of the rename,
         // as in the row before.
         f.written = failure(Step::kRename, Status::kExists);
       }),
       Rule::kChangedSinceLoad, Beside::kInside, Access::kOwnerOnly, kChangedSinceLoad},
      {"a first save that cannot be written", with([](SaveFacts& f) {
         f.before = found("data.txt", false);
         f.lock.reset();
         f.inside = found("data.txt", false);
         f.writable.reset();
         f.loadedPresent = false;
         // An ordinary failure stays kNotWritten even when there is no target, and its reason is
         // the description of the failed step.
         f.written = failure(Step::kCreateIn);
       }),
       Rule::kNotWritten, Beside::kInside, Access::kOwnWithinTarget,
       "cannot create a new file in data.txt: Permission denied"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const Refusal refusal = refusalFor(row.facts);
    EXPECT_EQ(refusal.rule, row.rule);
    // For a save that may go ahead, the side name, access and reason have no use, so the values in
    // those rows are not compared.
    if (row.rule == Rule::kNone) continue;
    EXPECT_EQ(refusal.beside, row.beside);
    EXPECT_EQ(refusal.access, row.access);
    EXPECT_EQ(refusal.why, row.why);
  }
}

TEST(SaveRulesTest, EveryStepsFailureIsSaidInItsWords) {
  // "R" is the system's reason, which kNotRegular leaves out because it says enough alone. The
  // last field depends on the step: the new name for kRename, the attribute's name for
  // kGiveAttributes, where leaving it empty gives the general words about attributes.
  const std::pair<Status, const char*> rows[] = {
      {{Status::kFailed, Step::kOpen, "d", "R", {}}, "cannot open d: R"},
      {{Status::kFailed, Step::kRead, "d", "R", {}}, "cannot read d: R"},
      {{Status::kFailed, Step::kExamine, "d", "R", {}}, "cannot examine d: R"},
      {{Status::kFailed, Step::kFollow, "d", "R", {}}, "cannot follow d: R"},
      {{Status::kFailed, Step::kFollowLink, "d", "R", {}}, "cannot follow the link d: R"},
      {{Status::kFailed, Step::kReadLink, "d", "R", {}}, "cannot read the link d: R"},
      {{Status::kFailed, Step::kNotRegular, "d", "R", {}}, "d is not a regular file"},
      {{Status::kFailed, Step::kWrite, "d", "R", {}}, "cannot write d: R"},
      {{Status::kFailed, Step::kLock, "d", "R", {}}, "cannot lock d: R"},
      {{Status::kFailed, Step::kCreate, "d", "R", {}}, "cannot create d: R"},
      {{Status::kFailed, Step::kCreateIn, "f", "R", {}}, "cannot create a new file in f: R"},
      {{Status::kFailed, Step::kGiveOwner, "d", "R", {}}, "cannot give the file's owner to d: R"},
      {{Status::kFailed, Step::kGivePermissions, "d", "R", {}},
       "cannot give the file's permissions to d: R"},
      {{Status::kFailed, Step::kGiveAttributes, "d", "R", {}},
       "cannot give the file's attributes to d: R"},
      {{Status::kFailed, Step::kGiveAttributes, "d", "R", "user.x"},
       "cannot give the attribute user.x to d: R"},
      {{Status::kFailed, Step::kFlush, "d", "R", {}}, "cannot flush to disk d: R"},
      {{Status::kFailed, Step::kClose, "d", "R", {}}, "cannot close d: R"},
      {{Status::kFailed, Step::kRename, "t", "R", "d"}, "cannot rename t to d: R"},
      {{Status::kFailed, Step::kFlushFolder, "f", "R", {}}, "cannot flush the folder f to disk: R"},
      // The folder the program started in, which its user knows by no name.
      {{Status::kFailed, Step::kCreateIn, ".", "R", {}},
       "cannot create a new file in the current folder: R"},
      {{Status::kFailed, Step::kFlushFolder, ".", "R", {}},
       "cannot flush the current folder to disk: R"},
      {{Status::kFailed, Step::kOpen, ".", "R", {}}, "cannot open .: R"},
      // A name with the pattern's marks in it is said as it is.
      {{Status::kFailed, Step::kOpen, "%f%o", "R", {}}, "cannot open %f%o: R"},
  };
  for (const auto& [status, words] : rows) EXPECT_EQ(describe(status), words);
}

// The parentheses matter: with braces, n would be read as one more character of the string and not
// as a count.
std::string repeated(char c, size_t n) {
  return std::string(n, c);
}

TEST(SaveRulesTest, NamesFitTheFoldersLimitAndStayApart) {
  const std::string random = "abcdefghijkl";
  struct Case {
    const char* label;
    std::string target;
    size_t limit;
    std::string temporary;  // expected, when the name is known
    std::string side;
    std::string lock;
  };
  // The long targets leave no room for an ending: 139 + 4 bytes fill the limit of 143, and 251 + 4
  // fill 255. Adding ".lock" to the first would make 148, so the name has to be cut. Their exact
  // names are left empty here and only their properties are checked.
  const Case cases[] = {
      {"data.txt", "data.txt", 255, ".data.txt.tracklist-abcdefghijkl.tmp", "data.conflict-1.txt",
       "data.txt.lock"},
      {"in a folder", "dir/data.txt", 255, "dir/.data.txt.tracklist-abcdefghijkl.tmp",
       "dir/data.conflict-1.txt", "dir/data.txt.lock"},
      {"no extension", "tracks", 255, ".tracks.tracklist-abcdefghijkl.tmp", "tracks.conflict-1",
       "tracks.lock"},
      {"at a limit of 143", repeated('a', 139) + ".txt", 143, "", "", ""},
      {"at a limit of 255", repeated('b', 251) + ".txt", 255, "", "", ""},
      {"UTF-8 at a limit of 143",
       repeated('a', 100) + "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9" + repeated('c', 32) + ".txt", 143,
       "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string temporary = temporaryName(c.target, random, c.limit);
    const std::string side = sideFileName(c.target, 1, random, c.limit);
    // The lock's name takes no random part, unlike the other two: runs that save the same target
    // have to arrive at the same lock.
    const std::string lock = lockFileName(c.target, c.limit);
    if (!c.temporary.empty()) {
      EXPECT_EQ(temporary, c.temporary);
      EXPECT_EQ(side, c.side);
      EXPECT_EQ(lock, c.lock);
    }
    // Keeps the slash, so "dir/data.txt" gives "dir/" and a bare name gives "". The limit holds
    // for the last part of a path alone, and the folder is taken off before measuring.
    const std::string folder =
        c.target.find('/') == std::string::npos ? "" : c.target.substr(0, c.target.rfind('/') + 1);
    // Attempts 1000 and 1001 lie on either side of kMaxSideFiles, so both the longest number and
    // the random form are measured.
    for (const std::string& name :
         {temporary, side, lock, sideFileName(c.target, 1000, random, c.limit),
          sideFileName(c.target, 1001, random, c.limit)}) {
      const std::string base = name.substr(folder.size());
      EXPECT_LE(base.size(), c.limit) << base;
      // Never cut inside a character: each continuation byte follows a lead.
      for (size_t i = 0; i < base.size(); ++i) {
        if ((static_cast<unsigned char>(base[i]) & 0xC0) == 0x80) {
          EXPECT_GT(i, 0u);
          EXPECT_NE(static_cast<unsigned char>(base[i - 1]) & 0xC0, 0u);
        }
      }
    }
    const std::string base = c.target.substr(folder.size());
    // The limit is passed again because a long target's temporary name was shortened to fit it,
    // and must still be recognised as belonging to that target.
    EXPECT_TRUE(isTemporaryOf(temporary.substr(folder.size()), base, c.limit)) << temporary;
    // A target whose name merely begins the same is a different file, and its temporary files are
    // not this one's. The lock, the side file and the target itself must not be taken for
    // temporary files either.
    EXPECT_FALSE(isTemporaryOf(temporary.substr(folder.size()), base + "x", c.limit));
    EXPECT_FALSE(isTemporaryOf(lock.substr(folder.size()), base, c.limit));
    EXPECT_FALSE(isTemporaryOf(side.substr(folder.size()), base, c.limit));
    EXPECT_FALSE(isTemporaryOf(base, base, c.limit));
  }
  // Two long names that are cut to the same start give names of their own.
  const std::string one = repeated('a', 200) + "1.txt";
  // Both names are 205 bytes long and differ only at byte 201, far past the limit of 143. Cutting
  // alone would make them equal, and the shared random text cannot tell them apart, so the
  // difference has to come from the part that was cut off.
  const std::string two = repeated('a', 200) + "2.txt";
  EXPECT_NE(temporaryName(one, random, 143), temporaryName(two, random, 143));
  EXPECT_NE(lockFileName(one, 143), lockFileName(two, 143));
  EXPECT_FALSE(isTemporaryOf(temporaryName(one, random, 143), two, 143));
}

TEST(SaveRulesTest, SideFilesAreNumberedThenRandom) {
  std::set<std::string> names;
  // Goes two past the last number, so that two random names are made and compared with each other
  // as well as with the numbered ones. The set drops duplicates, so its size falls short if any
  // two names agree.
  for (int attempt = 1; attempt <= kMaxSideFiles + 2; ++attempt) {
    names.insert(sideFileName("data.txt", attempt, "r" + std::to_string(attempt), 255));
  }
  EXPECT_EQ(names.size(), static_cast<size_t>(kMaxSideFiles + 2));
  // The last numbered attempt ignores the random text "x"; the next one uses "zz" in place of a
  // number.
  EXPECT_EQ(sideFileName("data.txt", kMaxSideFiles, "x", 255), "data.conflict-1000.txt");
  EXPECT_EQ(sideFileName("data.txt", kMaxSideFiles + 1, "zz", 255), "data.conflict-zz.txt");
}

}  // namespace
