// SPDX-License-Identifier: MIT
// The Windows program as a person at a console meets it, and as a script
// that pipes bytes to it does: typed text is kept as UTF-8 whatever the
// console's code page, Ctrl-Z and Enter end the input, piped and
// redirected bytes arrive as they were sent, a window of the program's own
// stays open on an error until Enter is pressed, and a file that another
// program holds is reported as that.
//
// The console is Wine's, on a terminal that script(1) gives it. Wine's
// console takes the terminal's keys as UTF-16, as Windows' console takes
// the keyboard's, so the console's code page changes only what a narrow
// read (ReadFile) returns of them, as on Windows. Where the two differ:
// the console host of Windows 10 and Server 2019 returns 0x00 for each
// character outside ASCII to a narrow read at code page 65001; Wine's
// returns UTF-8 there, and goes wrong only after a character outside the
// Basic Multilingual Plane (what follows it on the console is lost), so
// under Wine the 65001 row below shows that fault of narrow reads, not
// the 0x00 one.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "Checks.h"
#include "Files.h"
#include "Program.h"
#include "Texts.h"

namespace {

using namespace texts;

// Names with letters outside ASCII: Latin-1 ones, the euro sign (not in
// code page 850 or 437), and a note outside the Basic Multilingual Plane
// (two UTF-16 units, in no narrow code page but 65001).
const std::string kName = "Caf\xC3\xA9 \xC3\x91 \xE2\x82\xAC";
const std::string kArtist = "Mot\xC3\xB6rhead \xF0\x9F\x8E\xB5";
const std::string kEuroName = "\xE2\x82\xAC" + std::string("5");

// Ctrl-Z, the byte 0x1A: typed at a console, or an old editor's end-of-file
// mark in a file.
const std::string kCtrlZ = "\x1A";

// What the screen shows before the keys that answer it, and the keys.
struct Step {
  std::string shown;
  std::string keys;
};

// Plays `steps` in turn: each waits for its text on the screen, then types
// its keys.
::testing::AssertionResult play(TerminalSession& terminal, const std::vector<Step>& steps) {
  for (const Step& step : steps) {
    if (!terminal.waitForScreen(step.shown, kTimeoutMs)) {
      return ::testing::AssertionFailure()
             << "the screen never showed \"" << step.shown << "\"; it shows:\n"
             << terminal.screen();
    }
    terminal.type(step.keys);
  }
  return ::testing::AssertionSuccess();
}

// The prompts as the console shows them: a prompt's trailing space may
// reach the terminal as a move of its cursor.
const char kChoice[] = "Choice:";
const char kNamePrompt[] = "Enter track name:";
const char kArtistPrompt[] = "Enter track artist:";
const char kArtistSearch[] = "Enter artist name:";

// The answer of a search on the screen.
std::string foundOnScreen(int index) {
  return "SEARCH SUCCESSFUL, FOUND TRACK AT INDEX " + std::to_string(index) + "\r";
}

// The program under test on the console: alone on it (a window of its
// own, as a double-click in Explorer starts it), or started after its code
// page is set by a program that stays on the console, as cmd does.
std::vector<std::string> onConsole(int codePage = 0) {
  const std::string exe = windowsTool("tracklist", {})[1];
  if (codePage == 0) return {"wine", exe};
  return windowsTool("with_code_page", {std::to_string(codePage), exe});
}

TEST(WindowsConsoleTest, NamesTypedAtAnyCodePageAreTheSameUtf8) {
  if (!windowsProgram()) GTEST_SKIP() << "a Windows console's code pages";
  if (!onPath("script")) GTEST_SKIP() << "needs script (util-linux) for a console";
  struct Case {
    const char* label;
    int codePage;  // 0: the console's own (437 under Wine)
  };
  const Case cases[] = {
      {"UTF-8, chcp 65001", 65001},
      {"Western, chcp 1252", 1252},
      {"Western DOS, chcp 850 (cmd's default in Western Europe)", 850},
      {"the console's own, in a window of the program's own", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    TerminalSession terminal(dir.path(), onConsole(c.codePage));
    EXPECT_TRUE(play(terminal, {
                                   {kChoice, "1\n"},
                                   {kNamePrompt, kName + "\n"},
                                   {kArtistPrompt, kArtist + "\n"},
                                   {kChoice, "1\n"},
                                   {kNamePrompt, kEuroName + "\n"},
                                   {kArtistPrompt, "X\n"},
                                   {kChoice, "5\n"},
                                   {kNamePrompt, kName + "\n"},
                                   {foundOnScreen(0), ""},
                                   {kChoice, "4\n"},
                                   {kArtistSearch, kArtist + "\n"},
                                   {foundOnScreen(0), ""},
                                   // What a narrow code page makes of the euro sign.
                                   {kChoice, "5\n"},
                                   {kNamePrompt, "?5\n"},
                                   {"SEARCH FAILED!", ""},
                                   {kChoice, "5\n"},
                                   {kNamePrompt, kEuroName + "\n"},
                                   {foundOnScreen(1), ""},
                                   {kChoice, "0\n"},
                               }));
    EXPECT_EQ(terminal.waitForExit(kTimeoutMs), 0) << terminal.screen();
    EXPECT_EQ(dir.read("data.txt"), nl(kName + "\n" + kArtist + "\n" + kEuroName + "\nX\n"));
  }
}

TEST(WindowsConsoleTest, LinuxFileIsFoundByNamesTypedAtCodePage850) {
  if (!windowsProgram()) GTEST_SKIP() << "a Windows console's code pages";
  if (!onPath("script")) GTEST_SKIP() << "needs script (util-linux) for a console";
  TempDir dir;
  const Outcome onLinux =
      Launch(dir.path()).linuxProgram().input("1\n" + kName + "\n" + kArtist + "\n0\n").run();
  ASSERT_EQ(onLinux.exitCode, 0) << onLinux.err;
  ASSERT_EQ(dir.read("data.txt"), kName + "\n" + kArtist + "\n");

  TerminalSession terminal(dir.path(), onConsole(850));
  EXPECT_TRUE(play(terminal, {
                                 {kChoice, "5\n"},
                                 {kNamePrompt, kName + "\n"},
                                 {foundOnScreen(0), ""},
                                 {kChoice, "4\n"},
                                 {kArtistSearch, kArtist + "\n"},
                                 {foundOnScreen(0), ""},
                                 {kChoice, "0\n"},
                             }));
  EXPECT_EQ(terminal.waitForExit(kTimeoutMs), 0) << terminal.screen();
  EXPECT_EQ(dir.read("data.txt"), nl(kName + "\n" + kArtist + "\n"));
}

// The catalogue listed on a console shows each name as it is, whatever the
// console's code page, as the names typed there are read.
TEST(WindowsConsoleTest, ListOnTheConsoleShowsNamesAsTheyAre) {
  if (!windowsProgram()) GTEST_SKIP() << "a Windows console's code pages";
  if (!onPath("script")) GTEST_SKIP() << "needs script (util-linux) for a console";
  for (const int codePage : {0, 850, 1252}) {
    SCOPED_TRACE(codePage);
    TempDir dir;
    dir.write("data.txt", kName + "\nX\n");
    std::vector<std::string> command = onConsole(codePage);
    command.emplace_back("--list");
    TerminalSession terminal(dir.path(), command);
    EXPECT_TRUE(terminal.waitForScreen("Title: " + kName, kTimeoutMs)) << terminal.screen();
    EXPECT_EQ(terminal.waitForExit(kTimeoutMs), 0) << terminal.screen();
  }
}

// But what would reorder the text around it, break its line or show as
// nothing (U+061C, U+200F, U+2028, U+2029, U+FEFF) is spelled out there, as
// the controls are.
TEST(WindowsConsoleTest, ListOnTheConsoleSpellsOutWhatWouldReorderOrHideText) {
  if (!windowsProgram()) GTEST_SKIP() << "a Windows console";
  if (!onPath("script")) GTEST_SKIP() << "needs script (util-linux) for a console";
  TempDir dir;
  dir.write("data.txt",
            "a\xD8\x9C"
            "b\xE2\x80\x8F"
            "c\xE2\x80\xA8"
            "d\xE2\x80\xA9"
            "e\xEF\xBB\xBF"
            "f\nX\n");
  std::vector<std::string> command = onConsole();
  command.emplace_back("--list");
  TerminalSession terminal(dir.path(), command);
  EXPECT_TRUE(terminal.waitForScreen(
      "Title: a\\xD8\\x9Cb\\xE2\\x80\\x8Fc\\xE2\\x80\\xA8d\\xE2\\x80\\xA9e\\xEF\\xBB\\xBFf",
      kTimeoutMs))
      << terminal.screen();
  EXPECT_EQ(terminal.waitForExit(kTimeoutMs), 0) << terminal.screen();
}

// Ctrl-Z at the start of a line, then Enter, is the end of the input, as
// Windows' own console programs take it; anywhere else in a line it is the
// byte 0x1A, as on Linux.
TEST(WindowsConsoleTest, CtrlZAndEnterEndTheInput) {
  if (!windowsProgram()) GTEST_SKIP() << "a Windows console's end of input";
  if (!onPath("script")) GTEST_SKIP() << "needs script (util-linux) for a console";
  struct Case {
    const char* label;
    std::vector<Step> steps;
    std::string after;  // data.txt
  };
  const Case cases[] = {
      {"at the menu",
       {{kChoice, "1\n"},
        {kNamePrompt, "A" + kCtrlZ + "B\n"},
        {kArtistPrompt, "C\n"},
        {kChoice, "5\n"},
        {kNamePrompt, "A" + kCtrlZ + "B\n"},
        {foundOnScreen(0), ""},
        {kChoice, kCtrlZ + "\n"}},
       "A" + kCtrlZ + "B\nC\n"},
      {"with more after it on its line",
       {{kChoice, "1\n"}, {kNamePrompt, "A\n"}, {kArtistPrompt, "B\n"}, {kChoice, kCtrlZ + "1\n"}},
       "A\nB\n"},
      // The line it ends is empty, and so is the artist read after the end.
      {"at a prompt",
       {{kChoice, "1\n"},
        {kNamePrompt, "A\n"},
        {kArtistPrompt, "B\n"},
        {kChoice, "1\n"},
        {kNamePrompt, kCtrlZ + "\n"}},
       "A\nB\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    TerminalSession terminal(dir.path(), onConsole());
    EXPECT_TRUE(play(terminal, c.steps));
    EXPECT_EQ(terminal.waitForExit(kTimeoutMs), 0) << terminal.screen();
    EXPECT_EQ(dir.read("data.txt"), nl(c.after));
  }
}

// Ctrl-C while the console read waits at the menu ends the run at once,
// and nothing is saved.
TEST(WindowsConsoleTest, CtrlCAtTheMenuEndsTheRunUnsaved) {
  if (!windowsProgram()) GTEST_SKIP() << "Windows console control events";
  if (!onPath("script")) GTEST_SKIP() << "needs script (util-linux) for a console";
  // The status that Windows's own handler gives the process it ends,
  // 0xC000013A, of which Wine passes on the low byte.
  constexpr int kEndedByCtrlC = 0x3A;
  // In a window of its own, the line that says what was left stays on the
  // screen until Enter, as an error line does at the end of a run.
  struct Case {
    const char* label;
    std::vector<std::string> command;
    bool waits;
  };
  const Case cases[] = {
      {"alone on its console, as in a window of its own", onConsole(), true},
      {"started from another program on the console, as from cmd", onConsole(850), false},
  };
  const char kNote[] = "Press Enter to close this window.";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    dir.write("data.txt", "A\nB\n");
    TerminalSession terminal(dir.path(), c.command);
    EXPECT_TRUE(play(terminal, {{kChoice, "1\n"},
                                {kNamePrompt, "C\n"},
                                {kArtistPrompt, "D\n"},
                                {"Added!", ""},
                                {kChoice, "\x03"}}));
    ASSERT_TRUE(
        terminal.waitForScreen("tracklist: interrupted: data.txt was left as it was", kTimeoutMs))
        << terminal.screen();
    if (c.waits) {
      ASSERT_TRUE(terminal.waitForScreen(kNote, kTimeoutMs)) << terminal.screen();
      EXPECT_EQ(terminal.waitForExit(1000), -1) << "ended without waiting";
      terminal.type("\n");
    }
    EXPECT_EQ(terminal.waitForExit(kTimeoutMs), kEndedByCtrlC) << terminal.screen();
    if (!c.waits) {
      EXPECT_EQ(terminal.screen().find(kNote), std::string::npos) << terminal.screen();
    }
    EXPECT_EQ(dir.read("data.txt"), "A\nB\n");
  }
}

// An error line at the end of a run in a window of the program's own (a
// double-click in Explorer opens one, which closes as the program ends)
// stays on the screen until Enter is pressed; a run from cmd, PowerShell,
// a script or a pipe never waits.
TEST(WindowsConsoleTest, WindowOfItsOwnWaitsForEnterAfterAnError) {
  if (!windowsProgram()) GTEST_SKIP() << "a Windows console window";
  if (!onPath("script")) GTEST_SKIP() << "needs script (util-linux) for a console";
  const std::string exe = windowsTool("tracklist", {})[1];
  struct Case {
    const char* label;
    std::vector<std::string> command;
    bool waits;
  };
  const Case cases[] = {
      {"alone on its console", onConsole(), true},
      {"started from another program on the console, as from cmd", onConsole(850), false},
      {"alone on its console, with input from a file",
       {"sh", "-c", "exec wine '" + exe + "' <keys"},
       false},
  };
  const char kNote[] = "Press Enter to close this window.";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    // A read-only data.txt: it is not replaced, and a line at the end says
    // where the catalogue went instead.
    dir.write("data.txt", "A\nB\n");
    ASSERT_EQ(chmod(dir.file("data.txt").c_str(), 0444), 0);
    dir.write("keys", "1\nC\nD\n0\n");
    TerminalSession terminal(dir.path(), c.command);
    if (c.command[0] != "sh") {
      ASSERT_TRUE(
          play(terminal,
               {{kChoice, "1\n"}, {kNamePrompt, "C\n"}, {kArtistPrompt, "D\n"}, {kChoice, "0\n"}}));
    }
    ASSERT_TRUE(terminal.waitForScreen("tracklist: data.txt not replaced", kTimeoutMs))
        << terminal.screen();
    if (c.waits) {
      ASSERT_TRUE(terminal.waitForScreen(kNote, kTimeoutMs)) << terminal.screen();
      EXPECT_EQ(terminal.waitForExit(1000), -1) << "ended without waiting";
      terminal.type("\n");
    }
    EXPECT_EQ(terminal.waitForExit(kTimeoutMs), 1) << terminal.screen();
    if (!c.waits) {
      EXPECT_EQ(terminal.screen().find(kNote), std::string::npos) << terminal.screen();
    }
    EXPECT_EQ(dir.read("data.txt"), "A\nB\n");
  }
}

// An error line sent to a file (2>errors.txt) is in the code page that
// cmd's `type` and PowerShell read the file in: the console's output code
// page where the program has a console, the ANSI one where it has none.
// The line's letters outside ASCII are the system's own, from its French
// messages: "Accès refusé" for a data.txt on a read-only mount, said at
// start-up.
TEST(WindowsConsoleTest, ErrorLinesToAFileAreInTheConsolesCodePage) {
  if (!windowsProgram()) GTEST_SKIP() << "Windows code pages";
  if (!onPath("script")) GTEST_SKIP() << "needs script (util-linux) for a console";
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a read-only mount";
  const std::string exe = windowsTool("tracklist", {})[1];
  const std::string codePage = windowsTool("with_code_page", {})[1];
  const std::string french = "cd ro && LANG=fr_FR.UTF-8 LC_ALL=fr_FR.UTF-8 exec wine ";
  struct Case {
    const char* label;
    std::vector<std::string> command;
    std::string reason;  // "Accès refusé" in the code page expected
  };
  const Case cases[] = {
      {"a console at code page 850",
       onTerminal({"sh", "-c", french + "'" + codePage + "' 850 '" + exe + "' <../keys 2>../err"}),
       "Acc\x8As refus\x82"},
      {"a console at code page 65001",
       onTerminal(
           {"sh", "-c", french + "'" + codePage + "' 65001 '" + exe + "' <../keys 2>../err"}),
       "Acc\xC3\xA8s refus\xC3\xA9"},
      {"no console: the ANSI code page, 1252",
       {"sh", "-c", french + "'" + exe + "' <../keys 2>../err"},
       "Acc\xE8s refus\xE9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    ASSERT_EQ(mkdir(dir.file("ro").c_str(), 0755), 0);
    dir.write("ro/data.txt", "A\nB\n");
    dir.write("keys", "4\nB\n0\n");
    const std::string ro = dir.file("ro");
    if (shell("mount --bind '" + ro + "' '" + ro + "' && mount -o remount,ro,bind '" + ro + "'") !=
        0) {
      shell("umount '" + ro + "' 2>/dev/null");
      GTEST_SKIP() << "cannot mount a folder read-only here";
    }
    const Outcome outcome = Launch(dir.path()).command(c.command).run();
    shell("umount '" + ro + "'");
    EXPECT_EQ(outcome.exitCode, 0) << outcome.out;
    const std::string err = dir.read("err");
    if (err.find("Access denied") != std::string::npos) {
      GTEST_SKIP() << "this Wine has no French messages";
    }
    EXPECT_NE(err.find("tracklist: data.txt will not be replaced: cannot write data.txt: " +
                       c.reason + ";"),
              std::string::npos)
        << err;
  }
}

// Bytes piped or redirected to the program arrive as they were sent: 0x1A
// is a byte like any other, as on Linux.
TEST(PipedInputTest, EndOfFileMarkIsAnOrdinaryByte) {
  const std::string input = "1\nA" + kCtrlZ + "B\nC\n5\nA" + kCtrlZ + "B\n0\n";
  const std::string output = kMenu + kAdded + kMenu + kFindName + found(0) + kMenu;
  const std::string after = "A" + kCtrlZ + "B\nC\n";
  {
    SCOPED_TRACE("redirected from a file");
    TempDir dir;
    const Outcome outcome = runProgram(dir.path(), input);
    EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
    EXPECT_EQ(outcome.out, nl(output));
    EXPECT_EQ(dir.read("data.txt"), nl(after));
  }
  {
    SCOPED_TRACE("through a pipe");
    TempDir dir;
    Session run(dir.path());
    run.send(input);
    run.endInput();
    EXPECT_EQ(run.waitForExit(kTimeoutMs), 0) << run.errors();
    EXPECT_TRUE(run.waitForOutputEnding(nl(output), kTimeoutMs)) << run.output();
    EXPECT_EQ(dir.read("data.txt"), nl(after));
  }
}

// On Windows a CR that comes right before LF is dropped from piped input,
// as the C runtime's text mode dropped it, even where the pipe hands the
// two over in separate reads; a CR elsewhere is kept, the last byte of the
// input too, which nothing follows.
TEST(PipedInputTest, CarriageReturnBeforeLineFeedIsDroppedOnWindows) {
  if (!windowsProgram()) GTEST_SKIP() << "Windows line ends on standard input";
  struct Case {
    const char* label;
    std::vector<const char*> pieces;
    std::string saved;
  };
  const Case cases[] = {
      {"CR LF split between reads, and CR alone inside a line",
       {"1\r", "\nA\rB\r", "\nC\r\n0\r", "\n"},
       "A\rB\r\nC\r\n"},
      {"a lone CR ends the input", {"1\r\nA\r\nB\r"}, "A\r\nB\r\r\n"},
      {"a lone CR ends the input, alone in its read", {"1\r\nA\r\nB", "\r"}, "A\r\nB\r\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    Session run(dir.path());
    ASSERT_TRUE(run.waitForOutputEnding(nl(kMenu), kTimeoutMs)) << run.output();
    for (const char* piece : c.pieces) {
      run.send(piece);
      // Each piece on its own, so that the program reads it alone.
      run.staysQuiet(200);
    }
    run.endInput();
    EXPECT_EQ(run.waitForExit(kTimeoutMs), 0) << run.errors();
    EXPECT_EQ(dir.read("data.txt"), c.saved);
  }
}

// A file that another program holds open is reported as that rather than
// as the system's "Access denied" or "Sharing violation". (A file that
// another program has locked a part of is reported so too; Wine does not
// keep other programs from reading a locked part, so that is not tried.)
TEST(WindowsMessageTest, FileHeldByAnotherProgramIsSaidToBeOpenThere) {
  if (!windowsProgram()) GTEST_SKIP() << "Windows sharing modes and locks";
  struct Case {
    const char* label;
    const char* how;  // how hold_open holds data.txt
    std::string said;
    std::string why;
  };
  const std::string heldThere = "it is open in another program";
  const Case cases[] = {
      {"held, as an editor holds it: the rename over it is refused", "shared",
       "tracklist: data.txt not replaced: cannot rename ", heldThere},
      {"held, sharing its deletion as an indexer does: the rename is refused all the same",
       "delete", "tracklist: data.txt not replaced: cannot rename ", heldThere},
      {"held for that program alone: it cannot be read", "exclusive",
       "tracklist: data.txt could not be read: ", heldThere},
      // Met by the rename over it, or by the save's lock, whichever comes
      // first: another program's either way.
      {"held with a read lock on all of it and past its end, as a backup program holds it",
       "locked", "tracklist: data.txt not replaced: ", "another program"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    dir.write("data.txt", "A\nB\n");
    Session holder(Launch(dir.path()).command(windowsTool("hold_open", {"data.txt", c.how})));
    ASSERT_TRUE(holder.waitForOutputEnding("held\r\n", kTimeoutMs)) << holder.output();
    const Outcome outcome = runProgram(dir.path(), "1\nC\nD\n0\n");
    holder.endInput();
    EXPECT_EQ(holder.waitForExit(kTimeoutMs), 0);
    EXPECT_EQ(outcome.exitCode, 1);
    const size_t at = outcome.err.find(c.said);
    ASSERT_NE(at, std::string::npos) << outcome.err;
    const size_t end = outcome.err.find('\n', at);
    const std::string line = outcome.err.substr(at, end - at);
    EXPECT_NE(line.find(c.why), std::string::npos) << line;
    EXPECT_EQ(line.find("Access denied"), std::string::npos) << line;
    EXPECT_EQ(line.find("changed since"), std::string::npos) << line;
    EXPECT_EQ(dir.read("data.txt"), "A\nB\n");
  }
}

// A program that opens data.txt for itself alone after the run has loaded
// it keeps the save from reading it to see whether it changed: that is
// said as what it is, and says nothing of a change.
TEST(WindowsMessageTest, FileHeldAfterTheLoadIsNotTakenForAChange) {
  if (!windowsProgram()) GTEST_SKIP() << "Windows sharing modes";
  TempDir dir;
  dir.write("data.txt", "A\nB\n");
  Session run(dir.path());
  ASSERT_TRUE(run.waitForOutputEnding(nl(kMenu), kTimeoutMs)) << run.output();
  Session holder(Launch(dir.path()).command(windowsTool("hold_open", {"data.txt", "exclusive"})));
  ASSERT_TRUE(holder.waitForOutputEnding("held\r\n", kTimeoutMs)) << holder.output();
  run.send("1\nC\nD\n0\n");
  const int exitCode = run.waitForExit(kTimeoutMs);
  holder.endInput();
  EXPECT_EQ(holder.waitForExit(kTimeoutMs), 0);
  EXPECT_EQ(exitCode, 1);
  const std::string err = run.errors();
  EXPECT_TRUE(reportHas(
      err, 1, {"data.txt not replaced", "it is open in another program", "data.conflict-1.txt"}));
  EXPECT_EQ(err.find("changed since"), std::string::npos) << err;
  EXPECT_EQ(dir.read("data.txt"), "A\nB\n");
  EXPECT_EQ(dir.read("data.conflict-1.txt"), nl("A\nB\nC\nD\n"));
}

}  // namespace
