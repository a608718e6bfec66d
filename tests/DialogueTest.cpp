// SPDX-License-Identifier: MIT
// Drives the built program with whole scripts on standard input and compares
// what it writes, byte for byte.
#include <gtest/gtest.h>

#include <string>

#include "Files.h"
#include "Program.h"
#include "Texts.h"

namespace {

using namespace std::string_literals;
using namespace texts;

// One script with the whole dialogue it must give. The expected text starts with a menu, since
// that is shown before any input is read, and mostly ends with one, shown before the closing 0 or
// the end of input is met.
struct DialogueCase {
  const char* label;
  // A std::string, so that an ""s literal can carry NUL bytes: "\0\n0\n"s is four bytes, while the
  // same literal without the s would arrive here empty.
  std::string input;
  // Written with plain \n line ends; expectDialogue puts it through nl before comparing.
  std::string output;
};

// Runs one case in a folder of its own, so that no data.txt saved by an earlier case is loaded and
// slots count from 0 again.
void expectDialogue(const DialogueCase& c) {
  // The cases share the two checks below, so a failure can be told apart only by its label.
  SCOPED_TRACE(c.label);
  TempDir dir;
  const Outcome outcome = runProgram(dir.path(), c.input);
  EXPECT_EQ(outcome.out, nl(c.output));
  // Scripts that stop without a 0, or hold unreadable choices, must also end with status 0.
  EXPECT_EQ(outcome.exitCode, 0);
}

TEST(DialogueTest, CommandsAndTheirMessages) {
  // Slots are traced by hand. After the delete, Rain is gone, Sun is still found at 1 and the
  // empty name is found at 0: the freed slot holds empty text and nothing moves up. Sorting b/Zed,
  // z/Abe, a/Zed gives z, a, b at 0, 1, 2. Five unlisted choices give menus(6), the first menu and
  // one after each.
  const DialogueCase cases[] = {
      {"exit at once", "0\n", kMenu},
      {"add, then find by name and by artist",
       "1\nRain\nThe Lanterns\n5\nRain\n4\nThe Lanterns\n5\nrain\n4\nThe Lantern\n0\n",
       kMenu + kAdded + kMenu + kFindName + found(0) + kMenu + kFindArtist + found(0) + kMenu +
           kFindName + kFailed + kMenu + kFindArtist + kFailed + kMenu},
      {"artist held by slots 1 and 3 is found at 1",
       "1\nA\nX\n1\nB\nY\n1\nC\nX\n1\nD\nY\n4\nY\n0\n",
       kMenu + kAdded + kMenu + kAdded + kMenu + kAdded + kMenu + kAdded + kMenu + kFindArtist +
           found(1) + kMenu},
      {"delete, then the name is gone but its slot stays",
       "3\nRain\n1\nRain\nX\n1\nSun\nY\n3\nRain\n5\nRain\n5\nSun\n5\n\n0\n",
       kMenu + kDelete + "NOT FOUND!\n" + kMenu + kAdded + kMenu + kAdded + kMenu + kDelete +
           "DELETED!\n" + kMenu + kFindName + kFailed + kMenu + kFindName + found(1) + kMenu +
           kFindName + found(0) + kMenu},
      {"sort by artist, then by name", "1\nb\nZed\n1\nz\nAbe\n1\na\nZed\n2\n5\nz\n5\na\n5\nb\n0\n",
       kMenu + kAdded + kMenu + kAdded + kMenu + kAdded + kMenu + "Sorted!\n" + kMenu + kFindName +
           found(0) + kMenu + kFindName + found(1) + kMenu + kFindName + found(2) + kMenu},
      {"empty name and artist are accepted", "1\n\n\n5\n\n4\n\n0\n",
       kMenu + kAdded + kMenu + kFindName + found(0) + kMenu + kFindArtist + found(0) + kMenu},
      {"unlisted choices bring the menu back", "7\n-1\n6\n2147483647\n-2147483648\n0\n", menus(6)},
      {"texts keep spaces and NUL bytes", "1\n A\0B \nX\n5\n A\0B \n5\nA\0B\n5\n A\n0\n"s,
       kMenu + kAdded + kMenu + kFindName + found(0) + kMenu + kFindName + kFailed + kMenu +
           kFindName + kFailed + kMenu},
  };
  for (const DialogueCase& c : cases) expectDialogue(c);
}

TEST(DialogueTest, ReadingTheChoice) {
  // A command drops exactly one character after its number, whatever it is, and reads its first
  // line from there: "5xbc" and "5 bc" both look for bc. In "1 \nB" the space is the one dropped,
  // so the newline ends an empty name and B is the artist.
  const DialogueCase cases[] = {
      {"spaces and blank lines before the number", "\n\n   \t2\n  \n 0\n",
       kMenu + "Sorted!\n" + kMenu},
      {"signs and leading zeros", "+2\n002\n-0\n",
       kMenu + "Sorted!\n" + kMenu + "Sorted!\n" + kMenu},
      {"rest of the line is the command's first line", "1\nbc\nX\n5xbc\n5 bc\n0\n",
       kMenu + kAdded + kMenu + kFindName + found(0) + kMenu + kFindName + found(0) + kMenu},
      {"one space then newline gives an empty name at once", "1 \nB\n4\nB\n5\n\n0\n",
       kMenu + kAdded + kMenu + kFindArtist + found(0) + kMenu + kFindName + found(0) + kMenu},
      {"spaces left after a choice are skipped next time", "2   \n0   \n",
       kMenu + "Sorted!\n" + kMenu},
      {"an unlisted choice's rest of line is read as the next choice", "12abc\n0\n", menus(3)},
      // Beside "just above the range, more on the line", whose line is dropped.
      {"the largest int is an unlisted choice, its rest of line the next", "2147483647 5\nA\n0\n",
       menus(2) + kFindName + kFailed + kMenu},
      {"carriage return after the number is the character discarded", "2\r\n0\n",
       kMenu + "Sorted!\n" + kMenu},
      {"CR LF lines: a blank one before the choice is white space", "\r\n2\r\n0\r\n",
       kMenu + "Sorted!\n" + kMenu},
      {"the line after the choice may be read at end of input", "5",
       kMenu + kFindName + kFailed + kMenu},
  };
  for (const DialogueCase& c : cases) expectDialogue(c);
}

// PowerShell and Notepad put a UTF-8 byte order mark before the text they
// write: at the very start of the input it is read past, and anywhere else
// it is bytes like any other.
TEST(DialogueTest, ByteOrderMarkAtTheStartIsReadPast) {
  const std::string mark = "\xEF\xBB\xBF";
  // A mark that is not read past makes the choice unreadable, which costs the whole line: after
  // two marks the 2 is dropped with it, so a second menu comes and no "Sorted!".
  const DialogueCase cases[] = {
      {"before the first choice", mark + "2\n0\n", kMenu + "Sorted!\n" + kMenu},
      {"before a blank line", mark + "\r\n2\r\n0\r\n", kMenu + "Sorted!\n" + kMenu},
      {"and nothing else", mark, kMenu},
      {"a second one is bytes", mark + mark + "2\n0\n", menus(2)},
      {"its first two bytes alone are bytes",
       "\xEF\xBB"
       "2\n0\n",
       menus(2)},
      {"in a name it is kept", mark + "1\n" + mark + "A\nX\n5\nA\n5\n" + mark + "A\n0\n",
       kMenu + kAdded + kMenu + kFindName + kFailed + kMenu + kFindName + found(0) + kMenu},
  };
  for (const DialogueCase& c : cases) expectDialogue(c);
}

// A pipe may hand the mark over a byte at a time.
TEST(DialogueTest, ByteOrderMarkInPiecesIsReadPast) {
  constexpr int kTimeoutMs = 60000;
  TempDir dir;
  // A Session rather than runProgram, because the input must stay open between the pieces.
  Session run(dir.path());
  // The menu is out: the program waits for its first byte.
  ASSERT_TRUE(run.waitForOutputEnding(nl(kMenu), kTimeoutMs)) << run.output();
  // The last literal is split after \xBF because a hex escape takes every hex digit that follows:
  // "\xBF1" would be read as one escape.
  for (const char* piece : {"\xEF", "\xBB",
                            "\xBF"
                            "1\nA\nB\n0\n"}) {
    run.send(piece);
    // Each piece on its own, so that the program reads it alone.
    run.staysQuiet(200);
  }
  run.endInput();
  EXPECT_EQ(run.waitForExit(kTimeoutMs), 0) << run.errors();
  EXPECT_TRUE(run.waitForOutputEnding(nl(kMenu + kAdded + kMenu), kTimeoutMs)) << run.output();
  // Read only after the exit, since the list is saved as the run ends.
  EXPECT_EQ(dir.read("data.txt"), nl("A\nB\n"));
}

TEST(DialogueTest, UnreadableChoiceDropsTheLine) {
  // A number outside int counts as unreadable, not as unlisted, so its line goes too: "2147483648
  // 2" must not sort. Two of the numbers are 1 more than a power of two, 4294967297 (2^32 + 1) and
  // 18446744073709551617 (2^64 + 1); cut to 32 bits, either would become choice 1 and start an
  // add.
  const DialogueCase cases[] = {
      {"letters", "abc\n2\n0\n", menus(2) + "Sorted!\n" + kMenu},
      {"letters then a number on the same line", "x 2\n0\n", menus(2)},
      {"lone minus", "-\n0\n", menus(2)},
      {"lone plus", "+\n0\n", menus(2)},
      {"minus then space", "- 2\n0\n", menus(2)},
      {"plus then space", "+ 2\n0\n", menus(2)},
      {"punctuation", ".5\n0\n", menus(2)},
      {"NUL byte", "\0\n0\n"s, menus(2)},
      {"just above the range", "2147483648\n0\n", menus(2)},
      {"just below the range", "-2147483649\n0\n", menus(2)},
      // A listed choice after the number shows whether the line was dropped.
      {"just above the range, more on the line", "2147483648 2\n0\n", menus(2)},
      {"just below the range, more on the line", "-2147483649 2\n0\n", menus(2)},
      {"past 64 bits, more on the line", "18446744073709551617 2\n0\n", menus(2)},
      {"far out of range, rest of line dropped", "99999999999999999999999 5\n0\n", menus(2)},
      {"out of range then letters", "4294967297x\n0\n", menus(2)},
  };
  for (const DialogueCase& c : cases) expectDialogue(c);
}

TEST(DialogueTest, EndOfInputEndsLikeExit) {
  // A line missing at the end of input counts as empty and the command still runs: "3\n" looks for
  // an empty name and reports "NOT FOUND!", and "1\n" still adds. An unreadable "abc" brings one
  // more menu before the end is noticed.
  const DialogueCase cases[] = {
      {"nothing at all", "", kMenu},
      {"only white space", " \n\t\n", kMenu},
      {"after a command", "2\n", kMenu + "Sorted!\n" + kMenu},
      {"after a number with no newline", "2", kMenu + "Sorted!\n" + kMenu},
      {"partial token", "abc", menus(2)},
      {"lone sign", "-", menus(2)},
      {"before the name", "1\n", kMenu + kAdded + kMenu},
      {"inside the name", "1\nRa", kMenu + kAdded + kMenu},
      {"before the artist", "1\nRain\n", kMenu + kAdded + kMenu},
      {"before the name to delete", "3\n", kMenu + kDelete + "NOT FOUND!\n" + kMenu},
      {"before the artist to find", "4", kMenu + kFindArtist + kFailed + kMenu},
  };
  for (const DialogueCase& c : cases) expectDialogue(c);
}

// Fills the 100 slots, then checks that a refused add still reads its name and artist. Left
// unread, "Extra" would be taken for a choice and bring an additional menu.
TEST(DialogueTest, FullListSaysSoAndStaysInStep) {
  std::string input;
  std::string output;
  for (int i = 0; i < 100; ++i) {
    input += "1\nT" + std::to_string(i) + "\nA\n";
    output += kMenu + kAdded;
  }
  // Neither Extra nor B may be found afterwards, and T99 must still be in slot 99, the last one.
  input += "1\nExtra\nB\n5\nExtra\n4\nB\n5\nT99\n0\n";
  output += kMenu + kAdd + "LIST FULL!\n" + kMenu + kFindName + kFailed + kMenu + kFindArtist +
            kFailed + kMenu + kFindName + found(99) + kMenu;
  expectDialogue({"full list", input, output});
}

TEST(DialogueTest, LongLinesAreKeptWhole) {
  // 3 * 2^20 = 3,145,728 bytes. A line split on reading would spill into the artist and the next
  // choices and change the dialogue; the search with one x more must fail, which a comparison of
  // only the leading bytes would not notice.
  const std::string name(3 << 20, 'n');
  expectDialogue(
      {"a 3 MiB name", "1\n" + name + "\nX\n5\n" + name + "\n5\n" + name + "x\n0\n",
       kMenu + kAdded + kMenu + kFindName + found(0) + kMenu + kFindName + kFailed + kMenu});
}

}  // namespace
