// SPDX-License-Identifier: MIT
// Two or more runs of the program in one folder, as two terminals open on
// it would make them: a save never replaces a catalogue that its run has
// not seen, but keeps its own beside it; saves into one folder take turns;
// and what a killed save left behind is cleared by the next one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Checks.h"
#include "Files.h"
#include "Program.h"
#include "Skip.h"
#include "Texts.h"

namespace {

using namespace texts;
using namespace std::string_literals;

// The script that adds the track `name` and exits, and the record it adds.
std::string adding(const std::string& name) {
  return "1\n" + name + "\nBy " + name + "\n0\n";
}
std::string record(const std::string& name) {
  return name + "\nBy " + name + "\n";
}

// What every run here shows: its menu, the track added, the menu again.
const std::string kDialogue = kMenu + kAdded + kMenu;

// Gives `path` a modification time that no save here can have given it.
void setLongAgo(const std::string& path) {
  const timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// What a run that was driven to its end did.
struct Finished {
  int exitCode;
  std::string out;
  std::string err;
};

// Waits for a run's first menu: by then it has loaded data.txt.
void waitForLoad(Session& run) {
  ASSERT_TRUE(run.waitForOutputEnding(nl(kMenu), kTimeoutMs)) << run.output();
}

// Waits for a run that has been sent adding()'s script to show its last
// menu and end. The session collects output only while it waits for some.
Finished finish(Session& run) {
  run.waitForOutputEnding(nl(kAdded + kMenu), kTimeoutMs);
  const int exitCode = run.waitForExit(kTimeoutMs);
  return {exitCode, run.output(), run.errors()};
}

// Adds the track `name` in a run that is waiting at its first menu, exits,
// and waits for the run to end.
Finished addAndExit(Session& run, const std::string& name) {
  run.send(adding(name));
  return finish(run);
}

// Expects the line on standard error of a save that kept its catalogue in
// `side` because data.txt had changed: one line naming both, and why.
void expectKeptBeside(const Finished& run, const std::string& side) {
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_TRUE(reportHas(run.err, 1, {"data.txt", side, "changed since"}));
}

// Runs started together, all past their load before the first saves, then
// ending one after another: the first replaces data.txt, each later one
// keeps its whole catalogue in the next free side file and says so.
TEST(TwoRunsTest, RunsThatOverlapKeepEveryCatalogue) {
  struct Case {
    const char* label;
    bool present;                       // data.txt at the runs' start
    std::vector<std::string> existing;  // side files left from before
    std::vector<std::string> kept;      // where the second, third... run keeps its catalogue
  };
  const Case cases[] = {
      {"data.txt at both starts", true, {}, {"data.conflict-1.txt"}},
      {"no data.txt at either start", false, {}, {"data.conflict-1.txt"}},
      {"a third run takes the next number",
       true,
       {},
       {"data.conflict-1.txt", "data.conflict-2.txt"}},
      {"an existing side file is never replaced",
       true,
       {"data.conflict-1.txt"},
       {"data.conflict-2.txt"}},
      {"the smallest free number first",
       true,
       {"data.conflict-2.txt"},
       {"data.conflict-1.txt", "data.conflict-3.txt"}},
  };
  const std::string someoneElses = "kept by hand\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const std::string old = c.present ? nl(kOld) : "";
    if (c.present) dir.write("data.txt", old);
    for (const std::string& name : c.existing) dir.write(name, someoneElses);

    std::vector<std::unique_ptr<Session>> runs;
    for (size_t i = 0; i <= c.kept.size(); ++i) {
      runs.push_back(std::make_unique<Session>(dir.path()));
      ASSERT_NO_FATAL_FAILURE(waitForLoad(*runs.back()));
    }
    std::vector<std::string> names;
    std::vector<Finished> finished;
    for (size_t i = 0; i < runs.size(); ++i) {
      names.push_back(std::string("From") + static_cast<char>('A' + i));
      finished.push_back(addAndExit(*runs[i], names.back()));
    }

    EXPECT_EQ(finished[0].exitCode, 0);
    EXPECT_EQ(finished[0].err, "");
    EXPECT_EQ(dir.read("data.txt"), old + nl(record(names[0])));
    for (size_t i = 1; i < runs.size(); ++i) {
      SCOPED_TRACE("run " + std::to_string(i + 1));
      expectKeptBeside(finished[i], c.kept[i - 1]);
      EXPECT_EQ(dir.read(c.kept[i - 1]), old + nl(record(names[i])));
    }
    // The dialogue is the same whatever happened to the save.
    for (const Finished& run : finished) EXPECT_EQ(run.out, nl(kDialogue));
    for (const std::string& name : c.existing) EXPECT_EQ(dir.read(name), someoneElses) << name;
    std::vector<std::string> expected = {"data.txt"};
    expected.insert(expected.end(), c.existing.begin(), c.existing.end());
    expected.insert(expected.end(), c.kept.begin(), c.kept.end());
    EXPECT_EQ(dir.entries(), sorted(expected));
  }
}

TEST(TwoRunsTest, RunsOneAfterTheOtherEachSeeTheLast) {
  TempDir dir;
  dir.write("data.txt", nl(kOld));
  for (const char* name : {"FromA", "FromB"}) {
    SCOPED_TRACE(name);
    const Outcome outcome = runProgram(dir.path(), adding(name));
    EXPECT_EQ(outcome.exitCode, 0);
    EXPECT_EQ(outcome.err, "");
  }
  EXPECT_EQ(dir.read("data.txt"), nl(kOld + record("FromA") + record("FromB")));
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"data.txt"});
}

// What another program does to data.txt while a run's menu waits decides
// whether the run may replace it: only other content is a change; a new
// modification time or another file with the same bytes (the save of a run
// that changed nothing) is not, nor is the file's going.
TEST(TwoRunsTest, ChangeToDataFileBetweenLoadAndSave) {
  struct Case {
    const char* label;
    std::function<void(const TempDir&)> change;
    bool changed;
  };
  const Case cases[] = {
      {"touched: a new time, the same bytes",
       [](const TempDir& dir) { setLongAgo(dir.file("data.txt")); }, false},
      {"rewritten in place: other bytes of the same size",
       [](const TempDir& dir) {
         dir.write("data.txt", nl("Old\nArtisT\n"));
         setLongAgo(dir.file("data.txt"));
       },
       true},
      {"rewritten in place, its modification time put back",
       [](const TempDir& dir) {
         struct stat before {};
         ASSERT_EQ(stat(dir.file("data.txt").c_str(), &before), 0);
         dir.write("data.txt", nl("Old\nArtisT\n"));
         const timespec times[2] = {before.st_atim, before.st_mtim};
         ASSERT_EQ(utimensat(AT_FDCWD, dir.file("data.txt").c_str(), times, 0), 0);
       },
       true},
      {"grown by a record",
       [](const TempDir& dir) { dir.write("data.txt", nl(kOld + record("Other"))); }, true},
      {"replaced by another file with the same bytes",
       [](const TempDir& dir) {
         dir.write("copy", nl(kOld));
         ASSERT_EQ(std::rename(dir.file("copy").c_str(), dir.file("data.txt").c_str()), 0);
       },
       false},
      {"removed", [](const TempDir& dir) { unlink(dir.file("data.txt").c_str()); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    dir.write("data.txt", nl(kOld));
    Session run(dir.path());
    ASSERT_NO_FATAL_FAILURE(waitForLoad(run));
    ASSERT_NO_FATAL_FAILURE(c.change(dir));
    const std::string left = dir.read("data.txt");
    const Finished finished = addAndExit(run, "Mine");
    EXPECT_EQ(finished.out, nl(kDialogue));
    const std::string mine = nl(kOld + record("Mine"));
    if (c.changed) {
      expectKeptBeside(finished, "data.conflict-1.txt");
      EXPECT_EQ(dir.read("data.txt"), left);
      EXPECT_EQ(dir.read("data.conflict-1.txt"), mine);
      EXPECT_EQ(dir.entries(), (std::vector<std::string>{"data.conflict-1.txt", "data.txt"}));
    } else {
      EXPECT_EQ(finished.exitCode, 0);
      EXPECT_EQ(finished.err, "");
      EXPECT_EQ(dir.read("data.txt"), mine);
      EXPECT_EQ(dir.entries(), std::vector<std::string>{"data.txt"});
    }
  }
}

// A run that changed nothing (it only searched) has nothing to keep when
// another run has saved meanwhile: no side file, no complaint; whatever
// form the file it loaded was in.
TEST(TwoRunsTest, RunThatChangedNothingLeavesAnothersSaveAlone) {
  const std::string forms[] = {
      kOld,                         // as the program writes it
      "Old\r\nArtist\r\n",          // CR LF line ends
      "\xEF\xBB\xBFOld\nArtist\n",  // a byte order mark
      "Old\nArtist",                // no newline at the end
      "Old\nArtist\n\nq\n",         // a record with no name
  };
  for (const std::string& form : forms) {
    SCOPED_TRACE(form);
    TempDir dir;
    dir.write("data.txt", form);
    Session saver(dir.path());
    Session looker(dir.path());
    ASSERT_NO_FATAL_FAILURE(waitForLoad(saver));
    ASSERT_NO_FATAL_FAILURE(waitForLoad(looker));
    EXPECT_EQ(addAndExit(saver, "FromA").exitCode, 0);
    const std::string saved = dir.read("data.txt");
    looker.send("5\nOld\n0\n");
    const std::string shown = nl(kMenu + kFindName + found(0) + kMenu);
    EXPECT_TRUE(looker.waitForOutputEnding(shown, kTimeoutMs)) << looker.output();
    EXPECT_EQ(looker.waitForExit(kTimeoutMs), 0);
    EXPECT_EQ(looker.errors(), "");
    EXPECT_EQ(dir.read("data.txt"), saved);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"data.txt"});
  }
}

// The side file is a new file of this run's own: a data.txt that another
// user put there meanwhile gives it neither its owner nor permissions wider
// than a new file's. (It keeps that file's group, whose bits are then no
// wider than a new file's either.)
// Labels: root
TEST(TwoRunsTest, SideFileIsThisRunsOwnWhateverWasPutThere) {
  if (windowsProgram()) GTEST_SKIP() << "POSIX owners and permissions";
  if (geteuid() != 0) SKIP_WITHOUT("root");
  TempDir dir;
  Session run(dir.path());
  ASSERT_NO_FATAL_FAILURE(waitForLoad(run));
  dir.write("data.txt", "Planted\n");
  ASSERT_EQ(chown(dir.file("data.txt").c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod(dir.file("data.txt").c_str(), 0666), 0);
  const Finished finished = addAndExit(run, "Mine");
  expectKeptBeside(finished, "data.conflict-1.txt");
  struct stat side {};
  ASSERT_EQ(stat(dir.file("data.conflict-1.txt").c_str(), &side), 0);
  EXPECT_EQ(side.st_uid, geteuid());
  EXPECT_EQ(side.st_gid, 65534u);
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(side.st_mode & 07777, 0666 & ~mask);
  EXPECT_EQ(dir.read("data.conflict-1.txt"), record("Mine"));
  EXPECT_EQ(dir.read("data.txt"), "Planted\n");
}

// True iff `name` looks like the new file of a save of data.txt:
// ".data.txt.tracklist-", twelve characters, ".tmp".
bool looksTemporary(const std::string& name) {
  return name.size() == 36 && name.compare(0, 20, ".data.txt.tracklist-") == 0 &&
         name.compare(32, 4, ".tmp") == 0;
}

// A run of the Linux program in the background whose save stops, holding
// data.txt's lock, just after its new file is flushed and before that is
// renamed into place, until resume().
class StoppedSave {
 public:
  StoppedSave(const TempDir& dir, const std::string& input)
      : run_(Launch(dir.path()).input(input).through(stopAtTheFirstFlush()).start()) {}
  ~StoppedSave() {
    // The test failed part-way: the run must not stay stopped.
    if (!run_.waitFor(0) && pid() > 0) kill(pid(), SIGKILL);
  }
  StoppedSave(const StoppedSave&) = delete;
  StoppedSave& operator=(const StoppedSave&) = delete;

  // Waits for the run to stop in its save. Returns false if it ended or
  // did not get there in time.
  bool waitUntilStopped() {
    // strace says so once the stop has taken effect; a glance at the
    // process could catch it in one of the tracer's own brief stops.
    return eventually(
               [this] {
                 return run_.waitFor(0) || scratch_.read("trace").find(
                                               "--- stopped by SIGSTOP ---") != std::string::npos;
               },
               kTimeoutMs) &&
           !run_.waitFor(0);
  }

  // Lets the save go on and waits for the run to end.
  Outcome resume() {
    if (pid() > 0) kill(pid(), SIGCONT);
    return run_.wait();
  }

 private:
  // strace, stopping the program at its first fsync.
  std::vector<std::string> stopAtTheFirstFlush() const {
    // The shell writes its process number, then becomes the program, so
    // the number is the program's.
    return traced({"-o", scratch_.file("trace"), "-e", "trace=fsync", "-e",
                   "inject=fsync:signal=STOP:when=1", "sh", "-c",
                   "echo $$ > '" + scratch_.file("pid") + "' && exec \"$0\""});
  }
  int pid() const { return std::atoi(scratch_.read("pid").c_str()); }

  TempDir scratch_;
  Running run_;
};

// One save holds data.txt's lock while a second run saves: the second
// waits for it, touching nothing meanwhile, and then finds the first's
// catalogue in data.txt, so keeps its own beside it.
// Labels: strace
TEST(TwoRunsTest, SecondSaveWaitsForTheFirstsLock) {
  SKIP_UNLESS_TRACEABLE();
  TempDir dir;
  dir.write("data.txt", kOld);

  Session second(dir.path());
  ASSERT_NO_FATAL_FAILURE(waitForLoad(second));
  StoppedSave first(dir, adding("FromA"));
  ASSERT_TRUE(first.waitUntilStopped()) << "the first run's save did not stop in the trace";
  // The first's new file is written and flushed, not yet in place; no lock
  // file stands beside data.txt: the lock is data.txt's own.
  const std::vector<std::string> during = dir.entries();
  ASSERT_EQ(during.size(), 2u);
  ASSERT_TRUE(looksTemporary(during[0])) << during[0];
  EXPECT_EQ(dir.read("data.txt"), kOld);

  second.send(adding("FromB"));
  ASSERT_TRUE(eventually([&] { return processesWithOpen(dir.file("data.txt")) == 2; }, kTimeoutMs))
      << "the second run's save never waited for the lock";
  // Waiting, it has left the first's new file and data.txt alone.
  EXPECT_EQ(dir.entries(), during);
  EXPECT_EQ(dir.read("data.txt"), kOld);

  const Outcome firstOutcome = first.resume();
  const Finished secondOutcome = finish(second);
  EXPECT_EQ(firstOutcome.exitCode, 0) << firstOutcome.err;
  EXPECT_EQ(firstOutcome.out, kDialogue);
  EXPECT_EQ(secondOutcome.out, kDialogue);
  expectKeptBeside(secondOutcome, "data.conflict-1.txt");
  EXPECT_EQ(dir.read("data.txt"), kOld + record("FromA"));
  EXPECT_EQ(dir.read("data.conflict-1.txt"), kOld + record("FromB"));
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"data.conflict-1.txt", "data.txt"}));
}

// A lock that something else keeps (in a shared folder, another user can)
// does not hold the save up for ever, its signals held: after a while it
// keeps its catalogue beside data.txt and says so.
// Labels: slow
TEST(TwoRunsTest, LockKeptByAnotherProgramIsNotWaitedForEver) {
  if (windowsProgram()) GTEST_SKIP() << "locks data.txt as the Linux program does";
  TempDir dir;
  dir.write("data.txt", kOld);
  const int data = open(dir.file("data.txt").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(data, 0);
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  ASSERT_EQ(fcntl(data, F_OFD_SETLK, &whole), 0);
  const Outcome outcome = runProgram(dir.path(), adding("Mine"));
  close(data);
  EXPECT_EQ(outcome.out, kDialogue);
  EXPECT_EQ(outcome.exitCode, 1);
  EXPECT_TRUE(reportHas(outcome.err, 1,
                        {"held the lock on data.txt for 10 seconds", "data.conflict-1.txt"}));
  EXPECT_EQ(dir.read("data.txt"), kOld);
  EXPECT_EQ(dir.read("data.conflict-1.txt"), kOld + record("Mine"));
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"data.conflict-1.txt", "data.txt"}));
}

// A save killed after writing its new file, before the rename, leaves that
// file behind; the next save removes it.
// Labels: strace
TEST(LeftoverTest, KilledSavesFileIsRemovedByTheNextSave) {
  SKIP_UNLESS_TRACEABLE();
  TempDir dir;
  dir.write("data.txt", kOld);
  runProgram(dir.path(), adding("Lost"),
             traced({"-o", "/dev/null", "-e", "inject=fsync:signal=KILL:when=1"}));
  // No lock file: the lock was data.txt's own, which the kernel let go.
  const std::vector<std::string> left = dir.entries();
  ASSERT_EQ(left.size(), 2u) << "the killed save left no new file";
  ASSERT_TRUE(looksTemporary(left[0])) << left[0];
  EXPECT_EQ(dir.read(left[0]), kOld + record("Lost"));
  EXPECT_EQ(dir.read("data.txt"), kOld);

  const Outcome next = runProgram(dir.path(), adding("Next"));
  EXPECT_EQ(next.exitCode, 0) << next.err;
  EXPECT_EQ(dir.read("data.txt"), kOld + record("Next"));
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"data.txt"});
}

// Only files named exactly as the save names its new files are its
// leftovers; anything that merely resembles the name is another program's.
// (Under Wine, where a link looks like the file it names, the Windows
// program removes none: see LinkNamedAsALeftoverIsNeverFollowed.)
TEST(LeftoverTest, SaveRemovesItsLeftoversAndNothingLikeThem) {
  const std::vector<std::string> leftovers = {
      ".data.txt.tracklist-abcdefghijkl.tmp",
      ".data.txt.tracklist-0123456789yz.tmp",
  };
  const std::vector<std::string> others = {
      ".data.txt.tracklist-abc.tmp",            // too short
      ".data.txt.tracklist-abcdefghijk.tmp",    // one character short
      ".data.txt.tracklist-abcdefghijklm.tmp",  // one too many
      ".data.txt.tracklist-MNOPQRSTUVWX.tmp",   // capitals
      ".data.txt.tracklist-abcdef-hijkl.tmp",   // a character the name never has
      "data.txt.tracklist-abcdefghijkl.tmp",    // no leading dot
      ".data.txt.tracklist-abcdefghijkl.tmpx",  // another ending
      ".data.txt.tracklist-mnopqrstuvwx.TMP",   // the ending in capitals
      ".data.txt.tracklist-abcdefghijkl",       // no ending
      ".other.txt.tracklist-abcdefghijkl.tmp",  // another target's
      ".tracklist-abcdefghijkl.tmp",            // no target's
  };
  // Whether the save replaces data.txt or keeps its catalogue beside it, the
  // leftovers go before it.
  for (const bool changed : {false, true}) {
    SCOPED_TRACE(changed ? "data.txt changed since the load" : "data.txt as loaded");
    TempDir dir;
    dir.write("data.txt", nl(kOld));
    for (const std::string& name : leftovers) dir.write(name, "half a catalogue\n");
    for (const std::string& name : others) dir.write(name, "another program's\n");
    Session run(dir.path());
    ASSERT_NO_FATAL_FAILURE(waitForLoad(run));
    if (changed) dir.write("data.txt", nl(kOld + record("Other")));
    const Finished finished = addAndExit(run, "Mine");
    EXPECT_EQ(finished.exitCode, changed ? 1 : 0) << finished.err;
    std::vector<std::string> expected = others;
    expected.emplace_back("data.txt");
    if (changed) expected.emplace_back("data.conflict-1.txt");
    if (windowsProgram()) expected.insert(expected.end(), leftovers.begin(), leftovers.end());
    EXPECT_EQ(dir.entries(), sorted(expected));
    for (const std::string& name : others) {
      EXPECT_EQ(dir.read(name), "another program's\n") << name;
    }
  }
}

// A link that someone planted under a leftover's name, to a file of someone
// else's, is never followed: neither a run that only searched nor one that
// saved opens, removes or writes what it names. (Under Wine every file
// call of the Windows program follows it, so that program removes no
// leftover there.)
TEST(LeftoverTest, LinkNamedAsALeftoverIsNeverFollowed) {
  for (const std::string& input : {"4\nArtist\n0\n"s, "1\nMine\nBy Mine\n0\n"s}) {
    SCOPED_TRACE(input);
    TempDir dir;
    TempDir elsewhere;
    dir.write("data.txt", nl(kOld));
    elsewhere.write("thesis.txt", "someone else's\n");
    const std::string name = ".data.txt.tracklist-000000000000.tmp";
    ASSERT_EQ(symlink(elsewhere.file("thesis.txt").c_str(), dir.file(name).c_str()), 0);
    const Outcome outcome = runProgram(dir.path(), input);
    EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(elsewhere.read("thesis.txt"), "someone else's\n");
    EXPECT_TRUE(isLink(dir.file(name)));
    EXPECT_EQ(dir.read("data.txt"), nl(input[0] == '1' ? kOld + record("Mine") : kOld));
  }
}

// A catalogue whose own name has a leftover's form, reached through a link
// named data.txt, is the file the save replaces, never a leftover.
TEST(LeftoverTest, TargetNamedAsALeftoverIsKept) {
  if (windowsProgram()) GTEST_SKIP() << "POSIX links";
  const std::string name = ".tracklist-abcdefghijkl.tmp";
  for (const std::string& input : {"4\nA0\n0\n"s, "1\nMine\nBy Mine\n0\n"s}) {
    SCOPED_TRACE(input);
    TempDir dir;
    dir.write(name, kOld);
    ASSERT_EQ(symlink(name.c_str(), dir.file("data.txt").c_str()), 0);
    const Outcome outcome = runProgram(dir.path(), input);
    EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(dir.read(name), input[0] == '1' ? kOld + record("Mine") : kOld);
    EXPECT_EQ(dir.entries(), sorted({name, "data.txt"}));
  }
}

}  // namespace
