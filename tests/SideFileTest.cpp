// SPDX-License-Identifier: MIT
// A run whose save cannot replace data.txt, for whatever reason: when it
// added, deleted or moved a track, its catalogue is kept whole in a side
// file beside data.txt and one line names it; when it changed nothing, there
// is nothing to lose, data.txt is left as it stands and the status is 0.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "Checks.h"
#include "Files.h"
#include "Program.h"
#include "Skip.h"
#include "Texts.h"

namespace {

using namespace std::string_literals;
using namespace texts;

// What a run driven through a Session came to.
struct Finished {
  int exitCode = -1;
  std::string err;
};

// Starts `command` (the program under test when empty) in `dir`, waits for
// its first menu, then does `during` to the folder, sends `input` and waits
// for the run to end.
Finished runAround(const TempDir& dir, const std::string& input,
                   const std::function<void(const TempDir&)>& during,
                   const std::vector<std::string>& command = {}) {
  Session run(command.empty() ? Launch(dir.path()) : Launch(dir.path()).command(command));
  Finished finished;
  if (!run.waitForOutputEnding(nl(kMenu), kTimeoutMs)) {
    ADD_FAILURE() << "no menu: " << run.output() << run.errors();
    return finished;
  }
  during(dir);
  run.send(input);
  finished.exitCode = run.waitForExit(kTimeoutMs);
  finished.err = run.errors();
  return finished;
}

// The side files in `dir`: the names that start as data.txt's do.
std::vector<std::string> sideFiles(const TempDir& dir) {
  std::vector<std::string> sides;
  for (const std::string& name : dir.entries()) {
    if (name.compare(0, 14, "data.conflict-") == 0) sides.push_back(name);
  }
  return sides;
}

// Expects what a run left: with `kept` empty, nothing but data.txt (or
// what stands there) and no line at exit; otherwise a side file
// data.conflict-1.txt holding `kept`, named by one line at exit. `warned`:
// a line at load besides, that data.txt could not be read. `readOnly`: a
// line at start-up instead, that data.txt will not be replaced, which
// costs a run that changed nothing no failure.
void expectLeft(const TempDir& dir, const Finished& run, const std::string& kept, bool warned,
                bool readOnly = false) {
  const int loadLines = warned || readOnly ? 1 : 0;
  if (readOnly) {
    EXPECT_EQ(run.err.rfind("tracklist: data.txt will not be replaced: cannot write data.txt: ", 0),
              0u)
        << run.err;
    EXPECT_NE(run.err.find("; this run's changes will be kept beside it"), std::string::npos)
        << run.err;
  }
  if (kept.empty()) {
    EXPECT_EQ(run.exitCode, warned ? 1 : 0);
    EXPECT_EQ(lineCount(run.err), loadLines) << run.err;
    EXPECT_EQ(sideFiles(dir), std::vector<std::string>{});
    return;
  }
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(lineCount(run.err), loadLines + 1) << run.err;
  EXPECT_NE(run.err.find("tracklist: data.txt not replaced: "), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("; this run's catalogue is in data.conflict-1.txt"), std::string::npos)
      << run.err;
  EXPECT_EQ(sideFiles(dir), std::vector<std::string>{"data.conflict-1.txt"});
  EXPECT_EQ(dir.read("data.conflict-1.txt"), nl(kept));
}

void nothing(const TempDir&) {}

// Takes every write permission bit from data.txt (on Windows, under Wine:
// gives it the read-only attribute).
void readOnly(const TempDir& dir) {
  ASSERT_EQ(chmod(dir.file("data.txt").c_str(), 0444), 0);
}

void replaceByFolder(const TempDir& dir) {
  ASSERT_EQ(unlink(dir.file("data.txt").c_str()), 0);
  ASSERT_EQ(mkdir(dir.file("data.txt").c_str(), 0755), 0);
}

// Replaces data.txt by a link to `target`.
std::function<void(const TempDir&)> linkTo(const std::string& target) {
  return [target](const TempDir& dir) {
    ASSERT_EQ(unlink(dir.file("data.txt").c_str()), 0);
    ASSERT_EQ(symlink(target.c_str(), dir.file("data.txt").c_str()), 0);
  };
}

// Every way data.txt can come to be one that the save may not replace,
// before the run or while its menu waits, each with a run that adds a track
// or moves one by sorting and with a run that only searches.
TEST(SideFileTest, DataFileThatCannotBeReplaced) {
  const std::string utf16 =
      "\xFF\xFE"
      "A\0\n\0B\0\n\0"s;
  struct Case {
    const char* label;
    std::string before;  // data.txt's bytes
    std::function<void(const TempDir&)> setUp;
    std::function<void(const TempDir&)> during;
    std::string input;
    std::string kept;     // what the side file holds; none when empty
    bool warned = false;  // at load
    bool linuxOnly = false;
    bool readOnly = false;         // said at start-up
    const char* reason = nullptr;  // the reason the line at exit gives, if checked
  };
  const char* const readOnlyReason = "cannot write data.txt: the file is read-only";
  const std::string added = "1\nC\nD\n0\n";
  const std::string searched = "5\nA\n0\n";
  const Case cases[] = {
      {"replaced by a folder during the run, a track added", "A\nB\n", nothing, replaceByFolder,
       added, "A\nB\nC\nD\n"},
      {"replaced by a folder during the run, a search", "A\nB\n", nothing, replaceByFolder,
       searched, ""},
      {"replaced by a folder during the run, a sort that moves a track", "B\nb\nA\na\n", nothing,
       replaceByFolder, "2\n0\n", "A\na\nB\nb\n"},
      {"replaced by a folder during the run, a sort that moves none", "A\na\nB\nb\n", nothing,
       replaceByFolder, "2\n0\n", ""},
      {"replaced by a folder during the run, a track deleted", "A\na\nB\nb\n", nothing,
       replaceByFolder, "3\nA\n0\n", "B\nb\n"},
      // Edited, but back to the bytes that were loaded (the newlines the
      // program writes): nothing of its own to keep.
      {"replaced by a folder during the run, a track added and deleted again", nl("A\nB\n"),
       nothing, replaceByFolder, "1\nC\nD\n3\nC\n0\n", ""},
      {"replaced by a FIFO during the run, a track added", "A\nB\n", nothing,
       [](const TempDir& dir) {
         ASSERT_EQ(unlink(dir.file("data.txt").c_str()), 0);
         ASSERT_EQ(mkfifo(dir.file("data.txt").c_str(), 0644), 0);
       },
       added, "A\nB\nC\nD\n", false, true},
      // Beside the link, not beside the device.
      {"a link to a device, a track added", "", linkTo("/dev/null"), nothing, added, "C\nD\n", true,
       true},
      {"a link to a device, a search", "", linkTo("/dev/null"), nothing, searched, "", true, true},
      // Beside the link, where the folder it points into is not there.
      {"a link into a folder that is not there, a track added", "", linkTo("gone/data.txt"),
       nothing, added, "C\nD\n", false, true},
      {"a link into a folder that is not there, a search", "", linkTo("gone/data.txt"), nothing,
       searched, "", false, true},
      {"a folder from the start, a track added", "", replaceByFolder, nothing, added, "C\nD\n",
       true},
      {"a folder from the start, a search", "", replaceByFolder, nothing, searched, "", true},
      {"UTF-16 text, a track added", utf16, nothing, nothing, added, "C\nD\n", true},
      {"UTF-16 text, a search", utf16, nothing, nothing, searched, "", true},
      // Read-only for everyone: not replaced even by root, who could.
      {"made read-only during the run, a track added", "A\nB\n", nothing, readOnly, added,
       "A\nB\nC\nD\n", false, false, false, readOnlyReason},
      {"made read-only during the run, a search", "A\nB\n", nothing, readOnly, searched, "", false,
       false, false, readOnlyReason},
      {"read-only from the start, a track added", "A\nB\n", readOnly, nothing, added,
       "A\nB\nC\nD\n", false, false, true, readOnlyReason},
      {"read-only from the start, a search", "A\nB\n", readOnly, nothing, searched, "", false,
       false, true, readOnlyReason},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.linuxOnly && windowsProgram()) continue;
    TempDir dir;
    dir.write("data.txt", c.before);
    ASSERT_NO_FATAL_FAILURE(c.setUp(dir));
    const Finished run = runAround(dir, c.input, c.during);
    expectLeft(dir, run, c.kept, c.warned, c.readOnly);
    if (c.reason != nullptr) {
      if (!c.kept.empty()) {
        EXPECT_NE(run.err.find("not replaced: " + std::string(c.reason) + "; "), std::string::npos)
            << run.err;
      }
      EXPECT_EQ(dir.read("data.txt"), c.before);
    }
  }
}

// As the user "nobody", for the cases of access that root walks through: a
// data.txt that nobody may not write or read, where the folder takes a new
// file, and a folder that takes none, where the catalogue is lost and the
// line says so.
// Labels: root setpriv
class UnprivilegedSideFileTest : public LinuxAsNobodyTest {
 protected:
  std::vector<std::string> asNobody() const { return nobody.command(); }
};

TEST_F(UnprivilegedSideFileTest, DataFileThatNobodyMayReplace) {
  constexpr uid_t kRoot = 0;
  constexpr uid_t kNobody = 65534;
  struct Case {
    const char* label;
    mode_t folderMode;  // a folder of root's
    uid_t owner;        // of data.txt
    mode_t mode;        // of data.txt, before the run
    mode_t modeDuring;  // of data.txt, from the menu on (0: unchanged)
    bool warned;        // at load, that it cannot be read
    bool readOnly;      // at start-up, that it will not be replaced
    bool lost;          // no folder takes a new file
    // Why it is not replaced, as the line at exit says when a track was
    // added and kept beside: the first reason that applies, though a later
    // one may apply too (none is asked for where the catalogue is lost).
    std::string reason;
  };
  const std::string denied = "cannot write data.txt: " + std::string(std::strerror(EACCES));
  const std::string readOnly = "cannot write data.txt: the file is read-only";
  const std::string unread = "it could not be read whole at start-up";
  const Case cases[] = {
      {"root's, 0644, in a shared folder", 0777, kRoot, 0644, 0, false, true, false, denied},
      {"root's, 0644, in a sticky shared folder", 01777, kRoot, 0644, 0, false, true, false,
       denied},
      {"the user's, made read-only during the run", 0777, kNobody, 0644, 0444, false, false, false,
       readOnly},
      {"root's, unreadable", 0777, kRoot, 0, 0, true, false, false, unread},
      {"the user's, write-only", 0777, kNobody, 0200, 0, true, false, false, unread},
      {"the user's, in a folder that takes no new file, made read-only", 0755, kNobody, 0644, 0444,
       false, false, true, ""},
  };
  for (const Case& c : cases) {
    for (const bool edited : {true, false}) {
      SCOPED_TRACE(std::string(c.label) + (edited ? ", a track added" : ", a search"));
      TempDir dir;
      dir.write("data.txt", "A\nB\n");
      ASSERT_EQ(chown(dir.file("data.txt").c_str(), c.owner, c.owner), 0);
      ASSERT_EQ(chmod(dir.file("data.txt").c_str(), c.mode), 0);
      ASSERT_EQ(chmod(dir.path().c_str(), c.folderMode), 0);
      const auto during = [&c](const TempDir& folder) {
        if (c.modeDuring != 0) {
          ASSERT_EQ(chmod(folder.file("data.txt").c_str(), c.modeDuring), 0);
        }
      };
      const Finished run =
          runAround(dir, edited ? "1\nC\nD\n0\n" : "5\nA\n0\n", during, asNobody());
      // What the run could read of data.txt, and so holds.
      const std::string kept = (c.warned ? "" : "A\nB\n") + "C\nD\n"s;
      if (c.lost && edited) {
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(lineCount(run.err), 1) << run.err;
        EXPECT_EQ(run.err.rfind("tracklist: data.txt not saved: ", 0), 0u) << run.err;
        EXPECT_NE(run.err.find("nor can a new file be made beside it, so this run's catalogue is "
                               "lost: cannot create"),
                  std::string::npos)
            << run.err;
        EXPECT_EQ(sideFiles(dir), std::vector<std::string>{});
      } else {
        expectLeft(dir, run, edited ? kept : "", c.warned, c.readOnly);
      }
      if (edited && !c.lost) {
        EXPECT_NE(run.err.find("tracklist: data.txt not replaced: " + c.reason + "; "),
                  std::string::npos)
            << run.err;
        // This user's own file.
        struct stat side {};
        EXPECT_EQ(stat(dir.file("data.conflict-1.txt").c_str(), &side), 0);
        EXPECT_EQ(side.st_uid, kNobody);
      }
      EXPECT_EQ(dir.read("data.txt"), "A\nB\n");
      chmod(dir.path().c_str(), 0755);
    }
  }
}

// A data.txt that was read at start-up but cannot be looked at by the save
// (its folder made unreachable meanwhile): how open it was is not known
// then, so the side file beside the link is for its user alone, not open to
// all as a new file would be.
TEST_F(UnprivilegedSideFileTest, SideFileOfATargetThatCannotBeSeenIsForItsUserAlone) {
  constexpr uid_t kNobody = 65534;
  TempDir dir;
  ASSERT_EQ(mkdir(dir.file("cat").c_str(), 0755), 0);
  ASSERT_EQ(chown(dir.file("cat").c_str(), kNobody, kNobody), 0);
  dir.write("cat/data.txt", "A\nB\n");
  ASSERT_EQ(chown(dir.file("cat/data.txt").c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(chmod(dir.file("cat/data.txt").c_str(), 0600), 0);
  ASSERT_EQ(symlink("cat/data.txt", dir.file("data.txt").c_str()), 0);
  ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
  const Finished run = runAround(
      dir, "1\nC\nD\n0\n",
      [](const TempDir& folder) { ASSERT_EQ(chmod(folder.file("cat").c_str(), 0), 0); },
      asNobody());
  chmod(dir.file("cat").c_str(), 0755);
  expectLeft(dir, run, "A\nB\nC\nD\n", false);
  EXPECT_EQ(modeOf(dir.file("data.conflict-1.txt")), 0600u);
  EXPECT_EQ(dir.read("cat/data.txt"), "A\nB\n");
}

// The side file's name stays within the system's limit of 255 bytes, the
// stem cut short (never inside a character) where the target's name is
// long: a link to such a name that changed meanwhile keeps its catalogue.
TEST(SideFileTest, NameOfTheSideFileFitsBesideALongName) {
  if (windowsProgram()) GTEST_SKIP() << "POSIX links";
  struct Case {
    const char* label;
    std::string target;
    std::string side;  // the name expected
  };
  std::string accented = "t";
  for (int i = 0; i < 125; ++i) accented += "\xC3\xA9";  // é, 250 bytes of it
  const Case cases[] = {
      {"251 bytes, no extension", std::string(251, 't'), std::string(244, 't') + ".conflict-1"},
      {"251 bytes with .txt", std::string(247, 't') + ".txt",
       std::string(240, 't') + ".conflict-1.txt"},
      {"an extension of 250 bytes, which counts as the stem", "t." + std::string(249, 'x'),
       "t." + std::string(242, 'x') + ".conflict-1"},
      {"two-byte characters, cut between two", accented, accented.substr(0, 243) + ".conflict-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    dir.write(c.target, "A\nB\n");
    ASSERT_EQ(symlink(c.target.c_str(), dir.file("data.txt").c_str()), 0);
    const Finished run = runAround(
        dir, "1\nC\nD\n0\n", [&c](const TempDir& folder) { folder.write(c.target, "Other\n"); });
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(lineCount(run.err), 1) << run.err;
    EXPECT_NE(run.err.find("changed since"), std::string::npos) << run.err;
    std::vector<std::string> others;
    for (const std::string& name : dir.entries()) {
      if (name != "data.txt" && name != c.target) others.push_back(name);
    }
    EXPECT_EQ(others, std::vector<std::string>{c.side}) << run.err;
    EXPECT_NE(run.err.find(c.side), std::string::npos) << run.err;
    EXPECT_EQ(dir.read(c.side), "A\nB\nC\nD\n");
    EXPECT_EQ(dir.read(c.target), "Other\n");
  }
}

// The smallest free number names the side file, up to 1000; where every
// numbered name is taken (in a shared folder, another user can take them
// all), the side file gets a random name instead.
TEST(SideFileTest, FreeNameIsFoundWhenTheNumberedNamesAreTaken) {
  struct Case {
    const char* label;
    int taken;         // data.conflict-1.txt to this one are there
    std::string side;  // the name expected; a random one when empty
  };
  const Case cases[] = {
      {"1 to 999 taken", 999, "data.conflict-1000.txt"},
      {"1 to 1000 taken", 1000, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    dir.write("data.txt", nl("A\nB\n"));
    for (int i = 1; i <= c.taken; ++i) {
      dir.write("data.conflict-" + std::to_string(i) + ".txt", "someone's\n");
    }
    const Finished run = runAround(dir, "1\nC\nD\n0\n", [](const TempDir& folder) {
      folder.write("data.txt", nl("Other\nX\n"));
    });
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(lineCount(run.err), 1) << run.err;
    std::vector<std::string> fresh;
    for (const std::string& name : dir.entries()) {
      if (name != "data.txt" && dir.read(name) != "someone's\n") fresh.push_back(name);
    }
    ASSERT_EQ(fresh.size(), 1u) << run.err;
    if (c.side.empty()) {
      EXPECT_TRUE(std::regex_match(fresh[0], std::regex(R"(data\.conflict-[0-9a-z]{12}\.txt)")))
          << fresh[0];
    } else {
      EXPECT_EQ(fresh[0], c.side);
    }
    EXPECT_NE(run.err.find("this run's catalogue is in " + fresh[0]), std::string::npos) << run.err;
    EXPECT_EQ(dir.read(fresh[0]), nl("A\nB\nC\nD\n"));
    EXPECT_EQ(dir.entries().size(), static_cast<size_t>(c.taken) + 2);
    EXPECT_EQ(dir.read("data.txt"), nl("Other\nX\n"));
  }
}

// The folder is flushed after the side file gets its name; where that
// fails, the line says that the side file may not survive a crash.
// Labels: strace
TEST(SideFileTest, FolderThatCannotBeFlushedAfterTheSideFileIsReported) {
  if (windowsProgram()) GTEST_SKIP() << "traces the Linux program";
  if (programWrapped()) GTEST_SKIP() << "a trace would follow the wrapper";
  if (!onPath("strace")) SKIP_WITHOUT("strace");
  TempDir dir;
  ASSERT_EQ(mkdir(dir.file("data.txt").c_str(), 0755), 0);
  // The first flush is the side file's own, the second its folder's.
  const Outcome outcome =
      runProgram(dir.path(), "1\nC\nD\n0\n",
                 traced({"-o", "/dev/null", "-e", "inject=fsync:error=EIO:when=2"}));
  EXPECT_EQ(outcome.exitCode, 1);
  EXPECT_EQ(lineCount(outcome.err), 2) << outcome.err;
  EXPECT_NE(outcome.err.find("; this run's catalogue is in data.conflict-1.txt, but it may not "
                             "survive a crash: cannot flush the current folder to disk: " +
                             std::string(std::strerror(EIO)) + "\n"),
            std::string::npos)
      << outcome.err;
  EXPECT_EQ(dir.read("data.conflict-1.txt"), "C\nD\n");
}

// On Windows, a data.txt that another program holds open (an editor, a
// virus scanner) cannot be renamed over: a run that changed nothing has
// nothing to keep, and the status is 0.
TEST(WindowsHeldFileTest, RunThatChangedNothingLeavesAHeldFileAlone) {
  if (!windowsProgram()) GTEST_SKIP() << "Windows sharing modes";
  TempDir dir;
  dir.write("data.txt", "A\nB\n");
  Session holder(Launch(dir.path()).command(windowsTool("hold_open", {"data.txt"})));
  ASSERT_TRUE(holder.waitForOutputEnding("held\r\n", kTimeoutMs)) << holder.output();
  const Outcome outcome = runProgram(dir.path(), "5\nA\n0\n");
  holder.endInput();
  EXPECT_EQ(holder.waitForExit(kTimeoutMs), 0);
  EXPECT_EQ(outcome.out, nl(kMenu + kFindName + found(0) + kMenu));
  EXPECT_EQ(outcome.exitCode, 0);
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(dir.read("data.txt"), "A\nB\n");
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"data.txt"});
}

// A data.txt that another program holds without sharing it at start-up (as
// it writes it) is waited for, for about 2 seconds, as at the save.
TEST(WindowsHeldFileTest, FileHeldUnsharedAtStartUpIsWaitedFor) {
  if (!windowsProgram()) GTEST_SKIP() << "Windows sharing modes";
  TempDir dir;
  dir.write("data.txt", "A\nB\n");
  Session holder(Launch(dir.path()).command(windowsTool("hold_open", {"data.txt", "exclusive"})));
  ASSERT_TRUE(holder.waitForOutputEnding("held\r\n", kTimeoutMs)) << holder.output();
  Session run(dir.path());
  // Well inside the two seconds.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  holder.endInput();
  EXPECT_EQ(holder.waitForExit(kTimeoutMs), 0);
  ASSERT_TRUE(run.waitForOutputEnding(nl(kMenu), kTimeoutMs)) << run.output() << run.errors();
  run.send("5\nA\n1\nC\nD\n0\n");
  EXPECT_TRUE(
      run.waitForOutputEnding(nl(kFindName + found(0) + kMenu + kAdded + kMenu), kTimeoutMs))
      << run.output();
  EXPECT_EQ(run.waitForExit(kTimeoutMs), 0);
  EXPECT_EQ(run.errors(), "");
  EXPECT_EQ(dir.read("data.txt"), nl("A\nB\nC\nD\n"));
}

// A data.txt made immutable (chattr +i) while the menu waits, which not even
// root may replace: on a loop-mounted ext4 image, which keeps the flag.
// Labels: root loop
TEST(SideFileTest, FileMadeImmutableDuringTheRun) {
  if (windowsProgram()) GTEST_SKIP() << "Linux file systems";
  if (programWrapped()) GTEST_SKIP() << "loop devices are for the plain program's runs";
  if (geteuid() != 0) SKIP_WITHOUT("root");
  if (!onPath("chattr")) SKIP_WITHOUT("e2fsprogs");
  const Ext4Image image;
  if (!image.missing().empty()) SKIP_WITHOUT(image.missing());
  const std::string mnt = image.mnt();
  for (const bool edited : {true, false}) {
    SCOPED_TRACE(edited ? "a track added" : "a search");
    ASSERT_EQ(shell("cd '" + mnt + "' && rm -f data.* && printf 'A\\nB\\n' > data.txt"), 0);
    Session run(mnt);
    ASSERT_TRUE(run.waitForOutputEnding(kMenu, kTimeoutMs)) << run.output();
    ASSERT_EQ(shell("chattr +i '" + mnt + "/data.txt'"), 0);
    run.send(edited ? "1\nC\nD\n0\n" : "5\nA\n0\n");
    const int exitCode = run.waitForExit(kTimeoutMs);
    const std::string err = run.errors();
    shell("chattr -i '" + mnt + "/data.txt'");
    EXPECT_EQ(image.folder().read("mnt/data.txt"), "A\nB\n");
    if (edited) {
      EXPECT_EQ(exitCode, 1);
      EXPECT_EQ(err, "tracklist: data.txt not replaced: cannot write data.txt: " +
                         std::string(std::strerror(EPERM)) +
                         "; this run's catalogue is in data.conflict-1.txt\n");
      EXPECT_EQ(image.folder().read("mnt/data.conflict-1.txt"), "A\nB\nC\nD\n");
    } else {
      EXPECT_EQ(exitCode, 0);
      EXPECT_EQ(err, "");
    }
  }
}

}  // namespace
