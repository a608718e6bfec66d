// SPDX-License-Identifier: MIT
// The save under failure: each of its system calls made to fail, or the
// process killed at each of them, through strace's fault injection. Whatever
// happens, data.txt is its old self or the new content, whole.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Checks.h"
#include "Files.h"
#include "Program.h"
#include "Skip.h"
#include "Texts.h"
#include "Trace.h"

namespace {

using texts::kOld;

const std::string kInput = "1\nFresh\nNew\n0\n";
const std::string kNew = "Old\nArtist\nFresh\nNew\n";

// Labels: strace
class SaveFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_UNLESS_TRACEABLE();
    // A run as it will be repeated with a fault, to count the calls.
    dir_ = std::make_unique<TempDir>();
    dir_->write("data.txt", kOld);
    const Outcome outcome = runProgram(dir_->path(), kInput, traced({"-o", traceFile()}));
    if (outcome.exitCode != 0) SKIP_WITHOUT("strace that can trace here: " << outcome.err);
    ASSERT_EQ(dir_->read("data.txt"), kNew);
    save_ = std::make_unique<Trace>(saveWindow(Trace(traceFile())));
    ASSERT_FALSE(save_->calls.empty()) << "the save holds off no signals";
    steps_ = std::make_unique<SaveSteps>(*save_);
  }

  std::string traceFile() const { return traces_.file("trace"); }

  // Runs the same session afresh with `inject` (strace's syntax) applied.
  // A signal that would dump core must leave no core file in the folder.
  Outcome runWith(const TempDir& dir, const std::string& inject) const {
    dir.write("data.txt", kOld);
    std::vector<std::string> prefix = {"sh", "-c", "ulimit -c 0 && exec \"$0\" \"$@\""};
    for (const std::string& word : traced({"-o", "/dev/null", "-e", inject})) {
      prefix.push_back(word);
    }
    return runProgram(dir.path(), kInput, prefix);
  }

  // strace's words for the `index`th call of the save with `what` done to it.
  std::string at(int index, const std::string& what) const {
    const Call& call = save_->calls[static_cast<size_t>(index)];
    return "inject=" + call.name + ":" + what + ":when=" + std::to_string(call.occurrence);
  }

  TempDir traces_;
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<Trace> save_;
  std::unique_ptr<SaveSteps> steps_;
};

TEST_F(SaveFaultTest, SaveWritesFlushesThenRenamesThenFlushesTheFolder) {
  const Trace& t = *save_;
  const SaveSteps& s = *steps_;
  // Every file the save creates must be new: one left by another program
  // is never written into.
  for (const Call& call : t.calls) {
    if (call.line.find("O_CREAT") != std::string::npos) {
      EXPECT_NE(call.line.find("O_EXCL"), std::string::npos) << call.line;
    }
  }
  if (s.create < 0 || s.write < 0 || s.sync < 0 || s.close < 0 || s.rename < 0 ||
      s.syncFolder < 0) {
    std::string calls;
    for (const Call& call : t.calls) calls += call.line + "\n";
    SKIP_WITHOUT("every step of the save in the trace; the save's calls:\n" << calls);
  }
  // The new file is beside data.txt, in the same folder, under a short name
  // that nobody can guess.
  const std::string name =
      s.temporary.compare(0, 2, "./") == 0 ? s.temporary.substr(2) : s.temporary;
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(\.data\.txt\.tracklist-[0-9a-z]{12}\.tmp)")))
      << name;
  // It is made for this user alone, and gets its final owner and mode only
  // after its last write (which would clear set-user-ID and set-group-ID
  // bits) and before it is flushed.
  EXPECT_NE(t.calls[s.create].line.find(", 0600)"), std::string::npos) << t.calls[s.create].line;
  int lastWrite = s.write;
  for (int i = s.write; i >= 0 && i < s.sync;
       i = t.indexStarting("write(" + s.descriptor + ", ", i + 1)) {
    lastWrite = i;
  }
  for (int step : {s.chown, s.chmod}) {
    if (step < 0 && step == s.chown) continue;  // only root hands on the owner
    EXPECT_LT(lastWrite, step);
    EXPECT_LT(step, s.sync);
  }
  EXPECT_NE(t.calls[s.write].line.find("\"Old\\nArtist\\nFresh\\nNew\\n\""), std::string::npos)
      << t.calls[s.write].line;
  EXPECT_LT(s.create, s.write);
  EXPECT_LT(s.write, s.sync);
  EXPECT_LT(s.sync, s.close);
  EXPECT_LT(s.close, s.rename);
  EXPECT_EQ(t.result(s.rename), "0") << t.calls[s.rename].line;
  EXPECT_LT(s.rename, s.syncFolder);
}

TEST_F(SaveFaultTest, FailedStepLeavesTheOldFileAndSaysWhy) {
  struct Case {
    const char* label;
    int SaveSteps::*step;
    std::string error;
    std::string reason;
    // What data.txt holds after: the new catalogue where only the folder's
    // flush fails after the rename; otherwise the old one, with the new one
    // kept beside it.
    enum { kNewStands, kNewBeside } left;
  };
  const Case cases[] = {
      {"examining data.txt", &SaveSteps::examine, "EACCES", "Permission denied", Case::kNewBeside},
      {"creating the temporary file", &SaveSteps::create, "EACCES", "Permission denied",
       Case::kNewBeside},
      {"creating it on a full disk", &SaveSteps::create, "ENOSPC", "No space left on device",
       Case::kNewBeside},
      {"keeping the owner", &SaveSteps::chown, "EPERM", "Operation not permitted",
       Case::kNewBeside},
      {"keeping the mode", &SaveSteps::chmod, "EPERM", "Operation not permitted", Case::kNewBeside},
      {"writing", &SaveSteps::write, "ENOSPC", "No space left on device", Case::kNewBeside},
      {"writing, quota", &SaveSteps::write, "EDQUOT", "Disk quota exceeded", Case::kNewBeside},
      {"flushing the file", &SaveSteps::sync, "EIO", "Input/output error", Case::kNewBeside},
      {"closing the file", &SaveSteps::close, "EIO", "Input/output error", Case::kNewBeside},
      {"renaming", &SaveSteps::rename, "EXDEV", "Invalid cross-device link", Case::kNewBeside},
      {"renaming over a busy file", &SaveSteps::rename, "EBUSY", "Device or resource busy",
       Case::kNewBeside},
      {"renaming, not permitted", &SaveSteps::rename, "EPERM", "Operation not permitted",
       Case::kNewBeside},
      {"opening data.txt to lock it", &SaveSteps::openLock, "EACCES", "Permission denied",
       Case::kNewBeside},
      // What cannot be looked at may have been changed by another run.
      {"examining data.txt again, in the lock", &SaveSteps::check, "EIO", "Input/output error",
       Case::kNewBeside},
      {"flushing the folder", &SaveSteps::syncFolder, "EIO", "Input/output error",
       Case::kNewStands},
  };
  std::string missing;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const int index = (*steps_).*c.step;
    if (index < 0) {
      // Only root hands on the owner.
      if (c.step != &SaveSteps::chown) missing += std::string(" ") + c.label + ";";
      continue;
    }
    TempDir dir;
    const Outcome outcome = runWith(dir, at(index, "error=" + c.error));
    expectFailedSave(outcome, c.reason);
    EXPECT_EQ(dir.read("data.txt"), c.left == Case::kNewStands ? kNew : kOld);
    if (c.left == Case::kNewBeside) {
      EXPECT_EQ(dir.entries(), (std::vector<std::string>{"data.conflict-1.txt", "data.txt"}));
      EXPECT_EQ(dir.read("data.conflict-1.txt"), kNew);
      EXPECT_NE(outcome.err.find("data.conflict-1.txt"), std::string::npos) << outcome.err;
    } else {
      EXPECT_EQ(dir.entries(), std::vector<std::string>{"data.txt"});
    }
  }
  if (!missing.empty()) SKIP_WITHOUT("these steps of the save in the trace:" << missing);
}

// A file system without byte-range locks, or one that refuses them, is
// still saved to: the run that made the lock file holds it, and removes it.
// (EINVAL: a kernel without open file descriptions' locks.)
TEST_F(SaveFaultTest, FolderThatCannotBeLockedIsStillSaved) {
  if (steps_->lock < 0) SKIP_WITHOUT("the lock on data.txt in the trace");
  for (const char* error : {"ENOLCK", "EOPNOTSUPP", "EIO", "EINVAL"}) {
    SCOPED_TRACE(error);
    TempDir dir;
    const Outcome outcome = runWith(dir, at(steps_->lock, std::string("error=") + error));
    EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(dir.read("data.txt"), kNew);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"data.txt"});
  }
}

TEST_F(SaveFaultTest, KilledAtAnyCallLeavesOldOrNewAndTheNextSaveClearsUp) {
  std::set<std::string> outcomes;
  for (size_t i = 0; i < save_->calls.size(); ++i) {
    SCOPED_TRACE(save_->calls[i].line);
    TempDir dir;
    runWith(dir, at(static_cast<int>(i), "signal=KILL"));
    const std::string left = dir.read("data.txt");
    EXPECT_TRUE(left == kOld || left == kNew) << "data.txt holds: " << left;
    outcomes.insert(left);
    // Whatever the killed save left, the next one clears it.
    const Outcome next = runProgram(dir.path(), "0\n");
    EXPECT_EQ(next.exitCode, 0) << next.err;
    EXPECT_EQ(dir.read("data.txt"), left);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"data.txt"});
  }
  // The kills fell both before and after the rename.
  EXPECT_EQ(outcomes.size(), 2u);
}

// A save whose rename is refused keeps its catalogue beside data.txt. Killed
// at any call on the way there, it leaves no side file that is not whole,
// and the next save leaves nothing else behind.
TEST_F(SaveFaultTest, KilledWhileKeepingTheCatalogueBesideLeavesNoPartOfIt) {
  const SaveSteps& s = *steps_;
  if (s.rename < 0) SKIP_WITHOUT("the rename of the new file in the trace");
  const std::string refused = at(s.rename, "error=EBUSY");
  TempDir traces;
  TempDir refusal;
  refusal.write("data.txt", kOld);
  runProgram(refusal.path(), kInput, traced({"-o", traces.file("trace"), "-e", refused}));
  ASSERT_EQ(refusal.read("data.conflict-1.txt"), kNew);
  // The same calls as the fixture's save up to the refused rename, then
  // those that keep the catalogue beside.
  const Trace save = saveWindow(Trace(traces.file("trace")));
  const size_t refusedAt = static_cast<size_t>(s.rename);
  ASSERT_LT(refusedAt, save.calls.size());
  ASSERT_NE(save.calls[refusedAt].line.find("EBUSY"), std::string::npos)
      << save.calls[refusedAt].line;
  for (size_t i = refusedAt + 1; i < save.calls.size(); ++i) {
    const Call& call = save.calls[i];
    // strace takes one fault for each call name.
    if (call.name == save.calls[refusedAt].name) continue;
    SCOPED_TRACE(call.line);
    TempDir dir;
    dir.write("data.txt", kOld);
    runProgram(
        dir.path(), kInput,
        traced({"-o", "/dev/null", "-e", refused, "-e",
                "inject=" + call.name + ":signal=KILL:when=" + std::to_string(call.occurrence)}));
    EXPECT_EQ(dir.read("data.txt"), kOld);
    std::vector<std::string> sides;
    for (const std::string& name : dir.entries()) {
      if (name.compare(0, 14, "data.conflict-") != 0) continue;
      EXPECT_EQ(dir.read(name), kNew) << name;
      sides.push_back(name);
    }
    const Outcome next = runProgram(dir.path(), "0\n");
    EXPECT_EQ(next.exitCode, 0) << next.err;
    std::vector<std::string> expected = sides;
    expected.emplace_back("data.txt");
    EXPECT_EQ(dir.entries(), expected);
  }
}

// On a file system without hard links the side file is written under its
// own name instead: still whole, and never over an existing one.
TEST_F(SaveFaultTest, CatalogueIsKeptBesideWhereNoLinkCanBeMade) {
  if (steps_->rename < 0) SKIP_WITHOUT("the rename of the new file in the trace");
  TempDir dir;
  dir.write("data.txt", kOld);
  dir.write("data.conflict-1.txt", "kept by hand\n");
  const Outcome outcome =
      runProgram(dir.path(), kInput,
                 traced({"-o", "/dev/null", "-e", at(steps_->rename, "error=EBUSY"), "-e",
                         "inject=?link,?linkat:error=EPERM"}));
  expectFailedSave(outcome, "Device or resource busy");
  EXPECT_NE(outcome.err.find("data.conflict-2.txt"), std::string::npos) << outcome.err;
  EXPECT_EQ(dir.read("data.txt"), kOld);
  EXPECT_EQ(dir.read("data.conflict-1.txt"), "kept by hand\n");
  EXPECT_EQ(dir.read("data.conflict-2.txt"), kNew);
  EXPECT_EQ(dir.entries(),
            (std::vector<std::string>{"data.conflict-1.txt", "data.conflict-2.txt", "data.txt"}));
}

// A signal in the middle of the save, from its first step to its last,
// waits for it: the new file is in place and whole, nothing else is left
// behind, and then the signal ends the program as it would have. SIGPIPE is
// ignored for the whole run, so that one ends it as usual.
TEST_F(SaveFaultTest, SignalsDuringTheSaveWaitForIt) {
  const SaveSteps& s = *steps_;
  if (s.write < 0 || s.sync < 0 || s.rename < 0) {
    SKIP_WITHOUT("the write, flush and rename of the new file in the trace");
  }
  const std::pair<const char*, int> signals[] = {
      {"QUIT", SIGQUIT}, {"USR1", SIGUSR1}, {"ALRM", SIGALRM}, {"TERM", SIGTERM},
      {"HUP", SIGHUP},   {"INT", SIGINT},   {"PIPE", 0},
  };
  for (const auto& [signal, ends] : signals) {
    // The first call of the save is the one that holds signals off.
    for (const auto& [step, index] : {std::pair{"the start", 0}, std::pair{"write", s.write},
                                      std::pair{"fsync", s.sync}, std::pair{"rename", s.rename}}) {
      SCOPED_TRACE(std::string(signal) + " at " + step);
      TempDir dir;
      const Outcome outcome = runWith(dir, at(index, std::string("signal=") + signal));
      EXPECT_EQ(dir.read("data.txt"), kNew);
      EXPECT_EQ(dir.entries(), std::vector<std::string>{"data.txt"});
      EXPECT_EQ(outcome.signal, ends);
      EXPECT_EQ(outcome.exitCode, ends == 0 ? 0 : -1);
      EXPECT_EQ(outcome.err, "");
    }
  }
}

// A signal held off during a save that then fails takes effect only once
// the failure has been reported and the catalogue kept beside.
TEST_F(SaveFaultTest, SignalDuringAFailedSaveWaitsForItsReport) {
  struct Case {
    const char* label;
    int SaveSteps::*step;
    std::string inject;
    int ends;
    std::string reason;
  };
  const Case cases[] = {
      {"TERM as the new file cannot be created", &SaveSteps::create, "error=EACCES:signal=TERM",
       SIGTERM, "Permission denied"},
      {"HUP as the disk fills", &SaveSteps::write, "error=ENOSPC:signal=HUP", SIGHUP,
       "No space left on device"},
      // Not one that the program notes, to end the run at its own moment:
      // let through before the report, it would end the program at once.
      {"USR1 as the rename is refused", &SaveSteps::rename, "error=EBUSY:signal=USR1", SIGUSR1,
       "Device or resource busy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const int index = (*steps_).*c.step;
    ASSERT_GE(index, 0) << "the step is not in the trace";
    TempDir dir;
    const Outcome outcome = runWith(dir, at(index, c.inject));
    EXPECT_EQ(outcome.signal, c.ends);
    EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
    EXPECT_EQ(outcome.err.rfind("tracklist: data.txt not replaced: ", 0), 0u) << outcome.err;
    EXPECT_NE(outcome.err.find(c.reason), std::string::npos) << outcome.err;
    EXPECT_EQ(dir.read("data.txt"), kOld);
    EXPECT_EQ(dir.read("data.conflict-1.txt"), kNew);
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"data.conflict-1.txt", "data.txt"}));
  }
}

}  // namespace

namespace {

// Labels: strace
class LoadFaultTest : public ::testing::Test {
 protected:
  void SetUp() override { SKIP_UNLESS_TRACEABLE(); }
  TempDir traces;
  TempDir dir;
};

// A read that fails part-way through data.txt is no end of the file: the
// catalogue is incomplete, so the file is never replaced by it. A run that
// adds a track keeps its catalogue beside, and says why: that the file could
// not be read whole (its bytes differ from those read too, but that is not
// the reason).
TEST_F(LoadFaultTest, ReadErrorPartWayThroughTheFileLeavesItAlone) {
  // Longer than one read of 64 KiB, and than the tracks the list holds.
  const std::string old =
      "N" + std::string(100000, 'n') + "\nA\n" + std::string(695, 'B') + "\nC\n";
  dir.write("data.txt", old);
  const std::string trace = traces.file("trace");
  const Outcome clean = runProgram(dir.path(), "0\n", traced({"-o", trace}));
  if (clean.exitCode != 0) SKIP_WITHOUT("strace that can trace here: " << clean.err);
  ASSERT_TRUE(dir.read("data.txt") == old);

  // The second read of data.txt: the rest of it, or the end.
  const Trace run(trace);
  const int open = run.indexOf("\"data.txt\", O_RDONLY");
  const std::string fd = open < 0 ? "" : run.result(open);
  const int first = open < 0 ? -1 : run.indexStarting("read(" + fd + ", ", open);
  const int second = first < 0 ? -1 : run.indexStarting("read(" + fd + ", ", first + 1);
  if (second < 0) SKIP_WITHOUT("a second read of data.txt in the trace");
  const Call& rest = run.calls[static_cast<size_t>(second)];
  struct Case {
    const char* label;
    std::string input;
    bool kept;  // the old catalogue and the new track, in data.conflict-1.txt
  };
  const Case cases[] = {
      {"a run that changes nothing", "0\n", false},
      {"a run that adds a track", "1\nRain\nX\n0\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Outcome outcome =
        runProgram(dir.path(), c.input,
                   traced({"-o", "/dev/null", "-e",
                           "inject=read:error=EIO:when=" + std::to_string(rest.occurrence)}));
    EXPECT_EQ(outcome.exitCode, 1);
    // One line at start-up that it could not be read; a run that changed
    // nothing has nothing more to say at exit.
    const std::string atLoad = "data.txt could not be read: Input/output error";
    if (!c.kept) {
      EXPECT_TRUE(reportHas(outcome.err, 1, {atLoad}));
      EXPECT_EQ(dir.entries(), std::vector<std::string>{"data.txt"});
    } else {
      EXPECT_TRUE(reportHas(outcome.err, 2,
                            {atLoad,
                             "tracklist: data.txt not replaced: it could not be read whole at "
                             "start-up; this run's catalogue is in data.conflict-1.txt"}));
      EXPECT_EQ(dir.entries(), (std::vector<std::string>{"data.conflict-1.txt", "data.txt"}));
      EXPECT_TRUE(dir.read("data.conflict-1.txt") == old + "Rain\nX\n");
    }
    const std::string left = dir.read("data.txt");
    EXPECT_TRUE(left == old) << "data.txt holds " << left.size() << " bytes, not " << old.size();
  }
}

// A data.txt that becomes a FIFO between the load's look at it and its
// open (the open held up for two seconds, meanwhile the swap) is opened
// without waiting for a writer, and refused: it is not a regular file.
TEST_F(LoadFaultTest, FifoSwappedInWhileTheOpenIsHeldUpIsRefused) {
  dir.write("data.txt", kOld);
  const std::string trace = traces.file("trace");
  const Outcome clean = runProgram(dir.path(), "0\n", traced({"-o", trace}));
  if (clean.exitCode != 0) SKIP_WITHOUT("strace that can trace here: " << clean.err);
  // The open that reads data.txt, after the look that is only a path.
  const Trace run(trace);
  const Call* opened = nullptr;
  for (const Call& call : run.calls) {
    if (call.name == "openat" && call.line.find("\"data.txt\", O_RDONLY") != std::string::npos &&
        call.line.find("O_PATH") == std::string::npos) {
      opened = &call;
      break;
    }
  }
  if (opened == nullptr) SKIP_WITHOUT("the open of data.txt at load in the trace");
  Running program = Launch(dir.path())
                        .input("0\n")
                        .through(traced({"-o", "/dev/null", "-e",
                                         "inject=openat:delay_enter=2000000:when=" +
                                             std::to_string(opened->occurrence)}))
                        .start();
  // Well inside the held-up open, on a loaded machine too.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_EQ(unlink(dir.file("data.txt").c_str()), 0);
  ASSERT_EQ(mkfifo(dir.file("data.txt").c_str(), 0644), 0);
  ASSERT_TRUE(program.waitFor(kTimeoutMs)) << "the open waits for a writer";
  const Outcome outcome = program.wait();
  EXPECT_EQ(outcome.exitCode, 1);
  EXPECT_TRUE(reportHas(outcome.err, 1, {"data.txt", "not a regular file"}));
  struct stat info {};
  ASSERT_EQ(lstat(dir.file("data.txt").c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode));
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"data.txt"});
}

// A data.txt that another program is still writing when the run loads it
// (an editor that truncated it, then writes) is not the catalogue the run
// has seen: its save keeps beside what that program wrote.
TEST_F(LoadFaultTest, FileStillBeingWrittenAtLoadIsNotSavedOver) {
  dir.write("data.txt", "");
  const int writer = open(dir.file("data.txt").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  // The program's read finds the end of the empty file at once, and is held
  // there for a second; meanwhile the other program writes.
  std::thread other([writer] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::string theirs = "Theirs\nA\n";
    EXPECT_EQ(write(writer, theirs.data(), theirs.size()), static_cast<ssize_t>(theirs.size()));
    close(writer);
  });
  const Outcome outcome = runProgram(dir.path(), "1\nMine\nM\n0\n",
                                     traced({"-o", "/dev/null", "-P", dir.file("data.txt"), "-e",
                                             "inject=read:delay_exit=1000000:when=1"}));
  other.join();
  EXPECT_EQ(outcome.exitCode, 1) << outcome.err;
  EXPECT_NE(outcome.err.find("data.conflict-1.txt"), std::string::npos) << outcome.err;
  EXPECT_EQ(dir.read("data.txt"), "Theirs\nA\n");
  EXPECT_EQ(dir.read("data.conflict-1.txt"), "Mine\nM\n");
}

}  // namespace
