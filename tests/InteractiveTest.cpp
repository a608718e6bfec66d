// Talks to the program through pipes, as a person at the console would:
// each prompt must be on the screen before the program waits for input.
#include <gtest/gtest.h>

#include <string>

#include "Program.h"
#include "Texts.h"

namespace {

using texts::kMenu;

constexpr int kTimeoutMs = 10000;
constexpr int kQuietMs = 300;

// Sends `input`, then expects the screen to end with `screen` and the program
// to wait there without writing more.
void answer(Session& session, const std::string& input, const std::string& screen) {
  SCOPED_TRACE("after sending '" + input + "'");
  session.send(input);
  ASSERT_TRUE(session.waitForOutputEnding(nl(screen), kTimeoutMs)) << session.output();
  EXPECT_TRUE(session.staysQuiet(kQuietMs));
}

TEST(InteractiveTest, PromptsAreShownBeforeInputIsAwaited) {
  TempDir dir;
  Session session(dir.path());
  ASSERT_TRUE(session.waitForOutputEnding(nl(kMenu), kTimeoutMs)) << session.output();
  EXPECT_TRUE(session.staysQuiet(kQuietMs));

  // The rest of the choice line is the name: no further line is awaited.
  answer(session, "5 Rain\n", "Enter track name: SEARCH FAILED!\n" + kMenu);
  answer(session, "1\n", "Enter track name: ");
  answer(session, "Rain\n", "Enter track artist: ");
  answer(session, "The Lanterns\n", "Added!\n" + kMenu);
  answer(session, "2\n", "Sorted!\n" + kMenu);
  answer(session, "3\n", "Enter track name to delete: ");
  answer(session, "Rain\n", "DELETED!\n" + kMenu);

  // 0 ends the run while standard input is still open.
  session.send("0\n");
  EXPECT_EQ(session.waitForExit(kTimeoutMs), 0);
}

}  // namespace
