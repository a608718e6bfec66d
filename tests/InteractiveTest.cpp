// SPDX-License-Identifier: MIT
// Talks to the program through pipes, as a person at the console would:
// each prompt must be on the screen before the program waits for input.
#include <gtest/gtest.h>

#include <string>

#include "Files.h"
#include "Program.h"
#include "Skip.h"
#include "Texts.h"
#include "Trace.h"

namespace {

using texts::kMenu;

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

// Each prompt and message line goes to the console in one write, as soon as
// it is whole: never a byte at a time, never part of a line.
// Labels: strace
TEST(InteractiveTest, OutputGoesOutALineOrAPromptAtATime) {
  SKIP_UNLESS_TRACEABLE();
  TempDir dir;
  TempDir traces;
  const Outcome outcome =
      runProgram(dir.path(), "1\nRain\nSun\n0\n",
                 traced({"-o", traces.file("trace"), "-e", "trace=write", "-s", "65536"}));
  if (outcome.exitCode != 0) SKIP_WITHOUT("strace that can trace here: " << outcome.err);
  ASSERT_EQ(outcome.out, kMenu + texts::kAdded + kMenu);
  // Each write's text as strace quotes it, up to the closing quote.
  std::vector<std::string> writes;
  for (const Call& call : Trace(traces.file("trace")).calls) {
    if (call.line.compare(0, 10, "write(1, \"") != 0) continue;
    writes.push_back(call.line.substr(10, call.line.rfind("\", ") - 10));
  }
  ASSERT_FALSE(writes.empty());
  // Every write ends where the program flushes: at a line's end or a prompt's.
  for (const std::string& text : writes) {
    SCOPED_TRACE(text);
    const bool lineEnd = text.size() >= 2 && text.compare(text.size() - 2, 2, "\\n") == 0;
    const bool prompt =
        text == "Choice:" || (text.size() >= 2 && text.compare(text.size() - 2, 2, ": ") == 0);
    EXPECT_TRUE(lineEnd || prompt);
  }
  // And exactly one write for each of those places.
  int places = 0;
  for (char c : outcome.out) places += c == '\n';
  places += 2 + 2;  // two menus' "Choice:", the name's and the artist's prompts
  EXPECT_EQ(writes.size(), static_cast<size_t>(places));
}

}  // namespace
