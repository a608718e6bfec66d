// SPDX-License-Identifier: MIT
// The save on Windows where another program has data.txt open, as an
// editor, a virus scanner or an indexer has it: the rename over it is
// refused while the file is held, tried again for a while, and the new
// catalogue is kept beside data.txt when the file stays held. A file that
// this user may not write is not replaced, whatever its attributes say.
// And Ctrl-C, which waits while the save holds it off.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Checks.h"
#include "Files.h"
#include "Program.h"
#include "Skip.h"
#include "Texts.h"

namespace {

using namespace texts;

TEST(WindowsSaveTest, TargetHeldOpenByAnotherProgram) {
  if (!windowsProgram()) GTEST_SKIP() << "Windows sharing modes";
  struct Case {
    const char* label;
    bool releasedWhileRetried;  // else held until the run has ended
  };
  const Case cases[] = {
      {"held throughout: the catalogue is kept beside", false},
      {"let go while the rename is retried: saved", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    dir.write("data.txt", "A\nB\n");
    Session holder(Launch(dir.path()).command(windowsTool("hold_open", {"data.txt"})));
    ASSERT_TRUE(holder.waitForOutputEnding("held\r\n", kTimeoutMs)) << holder.output();
    Session run(dir.path());
    ASSERT_TRUE(run.waitForOutputEnding(nl(kMenu), kTimeoutMs)) << run.output();
    run.send("1\nC\nD\n0\n");
    if (c.releasedWhileRetried) {
      // Well inside the two seconds that the rename is tried for.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      holder.endInput();
    }
    run.waitForOutputEnding(nl(kAdded + kMenu), kTimeoutMs);
    const int exitCode = run.waitForExit(kTimeoutMs);
    holder.endInput();
    // The file was held until it was let go.
    EXPECT_EQ(holder.waitForExit(kTimeoutMs), 0);
    EXPECT_EQ(run.output(), nl(kMenu + kAdded + kMenu));
    const std::string err = run.errors();
    if (c.releasedWhileRetried) {
      EXPECT_EQ(exitCode, 0);
      EXPECT_EQ(err, "");
      EXPECT_EQ(dir.read("data.txt"), nl("A\nB\nC\nD\n"));
      EXPECT_EQ(dir.entries(), std::vector<std::string>{"data.txt"});
    } else {
      EXPECT_EQ(exitCode, 1);
      EXPECT_TRUE(reportHas(err, 1, {"data.txt not replaced", "data.conflict-1.txt"}));
      EXPECT_EQ(dir.read("data.txt"), "A\nB\n");
      EXPECT_EQ(dir.read("data.conflict-1.txt"), nl("A\nB\nC\nD\n"));
      EXPECT_EQ(dir.entries(), (std::vector<std::string>{"data.conflict-1.txt", "data.txt"}));
    }
  }
}

// A data.txt that the user may read but not write, and that has no
// read-only attribute: in a folder that nobody may write, a file of root's
// with mode 0644, which Wine shows nobody as a file without the attribute
// that nobody cannot open for writing.
// Labels under Wine: root setpriv
TEST(WindowsSaveTest, FileThisUserMayNotWriteIsNotReplaced) {
  if (!windowsProgram()) GTEST_SKIP() << "Windows access to files";
  if (const std::string lacking = OtherUser::missing(); !lacking.empty()) SKIP_WITHOUT(lacking);
  OtherUser nobody;  // with a Wine prefix of nobody's own, as Wine wants it
  ASSERT_NO_FATAL_FAILURE(nobody.prepare());
  TempDir dir;
  ASSERT_EQ(chown(dir.path().c_str(), OtherUser::kUid, OtherUser::kGid), 0);
  dir.write("data.txt", "A\nB\n");
  ASSERT_EQ(chmod(dir.file("data.txt").c_str(), 0644), 0);
  const Outcome outcome = Launch(dir.path()).input("1\nC\nD\n0\n").as(nobody).run();
  EXPECT_EQ(outcome.out, nl(kMenu + kAdded + kMenu));
  EXPECT_EQ(outcome.exitCode, 1);
  EXPECT_NE(
      outcome.err.find("tracklist: data.txt not replaced: cannot write data.txt: Access denied"),
      std::string::npos)
      << outcome.err;
  EXPECT_NE(outcome.err.find("data.conflict-1.txt"), std::string::npos) << outcome.err;
  EXPECT_EQ(dir.read("data.txt"), "A\nB\n");
  EXPECT_EQ(dir.read("data.conflict-1.txt"), nl("A\nB\nC\nD\n"));
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"data.conflict-1.txt", "data.txt"}));
}

// A folder as long as Windows allows for a current folder (258 characters)
// leaves no room under its limit of 260 on other paths for the names in it:
// the save's names are given as full paths in the \\?\ form, which that
// limit does not apply to. Wine applies no such limit to names relative to
// its current folder (only to the current folder itself), so that a save
// from there works either way; what it shows is that the names passed are
// the full ones (its trace of the file calls, the lock's and the rename's
// among them) and that a save with them works.
TEST(WindowsSaveTest, SaveFromADeepFolderUsesFullPaths) {
  if (!windowsProgram()) GTEST_SKIP() << "Windows path lengths";
  TempDir top;
  // As Wine names it: Z: and the folder's Unix path, up to 250 characters.
  std::string deep = top.path();
  while (deep.size() + 2 + 11 <= 250) {
    deep += "/abcdefghij";
    ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
  }
  const std::string temporary = "/.data.txt.tracklist-0123456789ab.tmp";
  ASSERT_GT(deep.size() + 2 + temporary.size(), 260u);
  const auto write = [&deep](const std::string& name, const std::string& bytes) {
    std::ofstream(deep + "/" + name, std::ios::binary) << bytes;
  };
  const auto read = [&deep](const std::string& name) {
    std::ifstream file(deep + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
  };
  write("data.txt", "A\nB\n");
  write("keys", "1\nC\nD\n0\n");
  const std::string exe = windowsTool("tracklist", {})[1];
  const Outcome outcome =
      Launch(deep)
          .command({"sh", "-c", "WINEDEBUG=trace+file exec wine '" + exe + "' <keys 2>trace"})
          .run();
  EXPECT_EQ(outcome.exitCode, 0);
  EXPECT_EQ(outcome.out, nl(kMenu + kAdded + kMenu));
  EXPECT_EQ(read("data.txt"), nl("A\nB\nC\nD\n"));
  // Each call by name on data.txt, a temporary or the folder, in Wine's
  // trace, shows its name as L"\\?\Z:\...", its backslashes doubled.
  std::istringstream trace(read("trace"));
  int calls = 0;
  for (std::string line; std::getline(trace, line);) {
    bool call = false;
    for (const char* name : {":CreateFileW L", ":GetFileAttributesW L", ":DeleteFileW L",
                             ":FindFirstFileExW L", ":MoveFileWithProgressW L"}) {
      call = call || line.find(name) != std::string::npos;
    }
    const bool ours = line.find("data.txt") != std::string::npos ||
                      line.find(".tracklist-") != std::string::npos ||
                      line.find("abcdefghij") != std::string::npos;
    if (!call || !ours) continue;
    ++calls;
    EXPECT_NE(line.find(" L\"\\\\\\\\?\\\\Z:\\\\"), std::string::npos) << line;
  }
  // The load, the looks at the target, the comparison, the new file.
  EXPECT_GE(calls, 5);
}

// Ctrl-C sent by the platform layer's own process, with its signals held
// (as during the save) or not (as at the menu): either way it is noted, not
// acted on where it arrives, and the process ends by it only when it asks.
// Wine sends it only on a console, which `script` gives it.
TEST(WindowsSaveTest, CtrlCWaitsWhileTheSaveHoldsIt) {
  if (!windowsProgram()) GTEST_SKIP() << "Windows console control events";
  if (!onPath("script")) SKIP_WITHOUT("script (util-linux) for a console");
  // The status that Windows's own handler gives the process it ends,
  // 0xC000013A, as the program's handler and the release give it too; Wine
  // passes on its low byte.
  constexpr int kEndedByCtrlC = 0x3A;
  struct Case {
    const char* label;
    const char* mode;
    std::string log;  // how far the process got
  };
  const std::string noted = nl("survived the event\nnoted Ctrl-C\n");
  const Case cases[] = {
      {"held", "held", noted},
      {"not held", "free", noted},
      {"held, then released before the event", "released", noted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const Outcome outcome =
        Launch(dir.path()).command(onTerminal(windowsTool("control_hold", {"log", c.mode}))).run();
    if (outcome.exitCode == 3) SKIP_WITHOUT("a console for Wine to send Ctrl-C on");
    EXPECT_EQ(outcome.exitCode, kEndedByCtrlC) << outcome.out;
    EXPECT_EQ(dir.read("log"), c.log);
  }
}

}  // namespace
