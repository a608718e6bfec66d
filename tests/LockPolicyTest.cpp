// SPDX-License-Identifier: MIT
// The save's wait for its lock, over attempts that a table scripts: what
// each outcome of an attempt leads to, and the words for each, in a
// fraction of a second where the program waits 10.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Platform.h"
#include "Save.h"

namespace {

using Attempt = SaveLock::Attempt;

// A short wait and pause, so that a lock that never comes is given up at
// once.
constexpr int kWaitMs = 40;
constexpr int kPauseMs = 1;

struct Case {
  const char* label;
  std::vector<Attempt> attempts;  // in turn; the last one for ever after
  int writingFor;                 // attempts for which another save is still writing
  LockOutcome outcome;
};

TEST(LockPolicyTest, EachAttemptsOutcomeLeadsWhereItShould) {
  const Case cases[] = {
      {"held at once", {Attempt::kHeld}, 0, LockOutcome::kHeld},
      {"busy, then held", {Attempt::kBusy, Attempt::kBusy, Attempt::kHeld}, 0, LockOutcome::kHeld},
      {"busy for the whole wait", {Attempt::kBusy}, 0, LockOutcome::kTimedOut},
      {"moved, then held", {Attempt::kMoved, Attempt::kHeld}, 0, LockOutcome::kHeld},
      {"moved for the whole wait", {Attempt::kMoved}, 0, LockOutcome::kTimedOut},
      {"the file gone", {Attempt::kBusy, Attempt::kGone}, 0, LockOutcome::kGone},
      {"refused", {Attempt::kFailed}, 0, LockOutcome::kFailed},
      {"a lock file that goes", {Attempt::kLockFileStands, Attempt::kHeld}, 0, LockOutcome::kHeld},
      {"a lock file that stands", {Attempt::kLockFileStands}, 0, LockOutcome::kLeftBehind},
      {"held while another save finishes its rename", {Attempt::kHeld}, 3, LockOutcome::kHeld},
      {"held while another save writes for the whole wait",
       {Attempt::kHeld},
       1 << 30,
       LockOutcome::kTimedOut},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    size_t tried = 0;
    int writing = c.writingFor;
    const LockOutcome outcome =
        waitForLock([&] { return c.attempts[std::min(tried++, c.attempts.size() - 1)]; },
                    [&] { return writing-- > 0; }, kWaitMs, kPauseMs);
    EXPECT_EQ(outcome, c.outcome);
    if (c.outcome != LockOutcome::kTimedOut && c.outcome != LockOutcome::kLeftBehind) {
      EXPECT_EQ(tried, c.attempts.size() + static_cast<size_t>(c.writingFor));
    }
  }
}

TEST(LockPolicyTest, EveryOutcomeThatKeepsTheSaveOutSaysWhy) {
  const Status refused{Status::kFailed, Step::kWrite, "data.txt", "Permission denied", {}};
  EXPECT_EQ(lockWaitReason(LockOutcome::kTimedOut, "data.txt", "data.txt.lock", {}, 10000),
            "another program has held the lock on data.txt for 10 seconds");
  EXPECT_EQ(lockWaitReason(LockOutcome::kTimedOut, "data.txt", "data.txt.lock", refused, 10000),
            "cannot write data.txt: Permission denied");
  EXPECT_EQ(lockWaitReason(LockOutcome::kLeftBehind, "data.txt", "data.txt.lock", {}, 1000),
            "data.txt.lock has stood for 1 second on a file system that cannot lock: remove it "
            "if no tracklist is saving there");
  EXPECT_EQ(lockWaitReason(LockOutcome::kFailed, "data.txt", "data.txt.lock", refused, 10000),
            "cannot write data.txt: Permission denied");
}

}  // namespace
