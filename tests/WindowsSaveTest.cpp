// The save on Windows where another program has data.txt open, as an
// editor, a virus scanner or an indexer has it: the rename over it is
// refused while the file is held, tried again for a while, and the new
// catalogue is kept beside data.txt when the file stays held.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "Program.h"
#include "Texts.h"

namespace {

using namespace texts;

constexpr int kTimeoutMs = 60000;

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
    Session holder(dir.path(), windowsTool("hold_open", {"data.txt"}));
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
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
      EXPECT_NE(err.find("data.txt not replaced"), std::string::npos) << err;
      EXPECT_NE(err.find("data.conflict-1.txt"), std::string::npos) << err;
      EXPECT_EQ(dir.read("data.txt"), "A\nB\n");
      EXPECT_EQ(dir.read("data.conflict-1.txt"), nl("A\nB\nC\nD\n"));
      EXPECT_EQ(dir.entries(), (std::vector<std::string>{"data.conflict-1.txt", "data.txt"}));
    }
  }
}

}  // namespace
