// SPDX-License-Identifier: MIT
// The program's options, run end to end: each answers and ends without
// starting the menu, reading standard input or writing data.txt.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Checks.h"
#include "Files.h"
#include "Program.h"
#include "Texts.h"

namespace {

using namespace std::string_literals;

// A script that, if the menu ran, would add a track and save it.
const std::string kScript = "1\nRain\nThe Lanterns\n0\n";

const std::string kDataTxt = "Sun\nAda\n";
const std::string kListing = "Index: 0\nTitle: Sun\nArtist: Ada\n";

// The parts that make the usage worth reading: how to call the program,
// what it keeps where, its options, and where the manual is.
void expectUsage(const std::string& text) {
  EXPECT_EQ(text.rfind(nl("Usage: tracklist [--list | --help | --version]\n"), 0), 0u) << text;
  for (const char* part : {"data.txt", "--list", "--help", "--version", "man tracklist"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part << " is not in:\n" << text;
  }
}

TEST(CommandLineTest, EachOptionAnswersAndLeavesTheFolderAlone) {
  enum class Answer { kUsage, kVersion, kListing, kUsageError };
  struct Case {
    const char* label;
    std::vector<std::string> args;
    Answer answer;
    int status;
  };
  const Case cases[] = {
      {"--help", {"--help"}, Answer::kUsage, 0},
      {"-h", {"-h"}, Answer::kUsage, 0},
      {"--version", {"--version"}, Answer::kVersion, 0},
      {"--list", {"--list"}, Answer::kListing, 0},
      {"an unknown option", {"--lst"}, Answer::kUsageError, 2},
      {"another short option", {"-l"}, Answer::kUsageError, 2},
      {"an option in capitals", {"--LIST"}, Answer::kUsageError, 2},
      {"a word", {"data.txt"}, Answer::kUsageError, 2},
      {"an empty argument", {""}, Answer::kUsageError, 2},
      {"two options", {"--list", "--help"}, Answer::kUsageError, 2},
      {"an option and a word", {"--version", "x"}, Answer::kUsageError, 2},
  };
  for (const Case& c : cases) {
    for (const bool present : {false, true}) {
      SCOPED_TRACE(std::string(c.label) + (present ? ", data.txt present" : ", no data.txt"));
      TempDir dir;
      if (present) dir.write("data.txt", kDataTxt);
      long taken = -1;
      const Outcome outcome =
          runProgramWithArguments(dir.path(), c.args, kScript, OutputTo::kFile, &taken);
      EXPECT_EQ(outcome.exitCode, c.status);
      EXPECT_EQ(taken, 0) << "bytes of standard input taken";
      switch (c.answer) {
        case Answer::kUsage:
          expectUsage(outcome.out);
          EXPECT_EQ(outcome.err, "");
          break;
        case Answer::kVersion:
          EXPECT_EQ(outcome.out, nl("tracklist " TRACKLIST_VERSION "\n"));
          EXPECT_EQ(outcome.err, "");
          break;
        case Answer::kListing:
          EXPECT_EQ(outcome.out, present ? nl(kListing) : "");
          EXPECT_EQ(outcome.err, "");
          break;
        case Answer::kUsageError: {
          EXPECT_EQ(outcome.out, "");
          // The line that says what was wrong names the argument; the
          // usage follows it.
          const std::string wrong = c.args.size() > 1 ? c.args[1] : c.args[0];
          const size_t lineEnd = outcome.err.find('\n');
          ASSERT_NE(lineEnd, std::string::npos) << outcome.err;
          std::string line = outcome.err.substr(0, lineEnd);
          if (windowsProgram() && !line.empty() && line.back() == '\r') line.pop_back();
          EXPECT_EQ(line.rfind("tracklist: ", 0), 0u) << line;
          EXPECT_EQ(line.compare(line.size() - wrong.size(), wrong.size(), wrong), 0) << line;
          expectUsage(outcome.err.substr(lineEnd + 1));
          break;
        }
      }
      EXPECT_EQ(dir.entries(),
                present ? std::vector<std::string>{"data.txt"} : std::vector<std::string>{});
      EXPECT_EQ(dir.read("data.txt"), present ? kDataTxt : "");
    }
  }
}

// An option's answer is the whole of its job: standard output that does not
// take it (a full disk, a closed stream) fails the run with one line that
// gives the reason, and a reader that has gone away ends it as it ends any
// program that writes to a pipe, by SIGPIPE, with no line (on Windows, which
// has no SIGPIPE, with status 1). The options write nothing else.
TEST(CommandLineTest, AnswerThatCannotBeWrittenFailsTheRun) {
  // Long enough that the listing fills a pipe that `head` has left.
  std::string catalogue;
  for (int i = 0; i < 100; ++i) catalogue += std::string(1000, 'a') + "\nArtist\n";
  enum class Ending { kLine, kReaderGone, kQuiet };
  struct Output {
    const char* label;
    OutputTo to;
    std::vector<std::string> through;  // words before the program
    Ending ending;
    bool linuxOnly;
  };
  const Output outputs[] = {
      {"to /dev/full", OutputTo::kFullDevice, {}, Ending::kLine, false},
      {"closed", OutputTo::kClosed, {}, Ending::kLine, false},
      {"to a pipe whose reader has gone", OutputTo::kGoneReader, {}, Ending::kReaderGone, false},
      {"to a pipe whose reader has gone, SIGPIPE ignored",
       OutputTo::kGoneReader,
       {"sh", "-c", "trap '' PIPE && exec \"$0\" \"$@\""},
       Ending::kReaderGone,
       true},
      // Which of them the reader's going away meets is a race: either way,
      // no line.
      {"into head -c1",
       OutputTo::kFile,
       {"sh", "-c", "\"$0\" \"$@\" | head -c1"},
       Ending::kQuiet,
       false},
  };
  const std::vector<std::string> options[] = {{"--help"}, {"-h"}, {"--version"}, {"--list"}};
  for (const Output& output : outputs) {
    if (output.linuxOnly && windowsProgram()) continue;
    for (const std::vector<std::string>& option : options) {
      SCOPED_TRACE(option[0] + " " + output.label);
      TempDir dir;
      dir.write("data.txt", catalogue);
      Outcome outcome;
      if (output.through.empty()) {
        outcome = runProgramWithArguments(dir.path(), option, kScript, output.to);
      } else if (output.to == OutputTo::kGoneReader) {
        int ends[2];
        ASSERT_EQ(pipe(ends), 0);
        close(ends[0]);
        outcome =
            Launch(dir.path()).through(output.through).arguments(option).outputTo(ends[1]).run();
        close(ends[1]);
      } else {
        outcome = Launch(dir.path()).through(output.through).arguments(option).run();
      }
      EXPECT_TRUE(dir.read("data.txt") == catalogue);
      EXPECT_EQ(dir.entries(), std::vector<std::string>{"data.txt"});
      switch (output.ending) {
        case Ending::kLine:
          EXPECT_EQ(outcome.exitCode, 1);
          EXPECT_EQ(lineCount(outcome.err), 1) << outcome.err;
          EXPECT_EQ(outcome.err.rfind("tracklist: standard output could not be written: ", 0), 0u)
              << outcome.err;
          break;
        case Ending::kReaderGone:
          if (windowsProgram()) {
            EXPECT_EQ(outcome.exitCode, 1);
          } else {
            EXPECT_EQ(outcome.signal, SIGPIPE);
          }
          EXPECT_EQ(outcome.err, "");
          break;
        case Ending::kQuiet:
          EXPECT_EQ(outcome.out.size(), 1u);
          EXPECT_EQ(outcome.err, "");
          break;
      }
    }
  }
}

// A catalogue with a blank slot (a record with an empty name), control
// characters in a name and an artist, CR LF line ends, and a record past
// the 100th, which is kept in the file but is in no slot.
std::string awkwardCatalogue() {
  std::string text = "Rain\r\nThe Lanterns\r\n\r\nNobody\r\n";
  text += "Esc\x1B[2Jape\r\nDel\x7F and CSI \xC2\x9B and NUL \0 and \xC3\xA9\r\n"s;
  text += texts::records(3, 97, "\r\n");
  text += "Beyond\r\nThe Last Slot\r\n";
  return text;
}

// What --list writes for it: the slots that have a name, with the slot
// numbers that a search answers; slot 2 as `title` by `artist`.
std::string awkwardListing(const std::string& title, const std::string& artist) {
  std::string listing = "Index: 0\nTitle: Rain\nArtist: The Lanterns\n";
  listing += "Index: 2\nTitle: " + title + "\nArtist: " + artist + "\n";
  for (int i = 3; i < 100; ++i) {
    listing += "Index: " + std::to_string(i) + "\nTitle: T" + std::to_string(i) + "\nArtist: A" +
               std::to_string(i) + "\n";
  }
  return listing;
}

TEST(CommandLineTest, ListWritesEveryNamedSlotByteForByteToAFileOrPipe) {
  for (const OutputTo output : {OutputTo::kFile, OutputTo::kPipe}) {
    SCOPED_TRACE(output == OutputTo::kFile ? "to a file" : "to a pipe");
    TempDir dir;
    const std::string catalogue = awkwardCatalogue();
    dir.write("data.txt", catalogue);
    const Outcome outcome = runProgramWithArguments(dir.path(), {"--list"}, "", output);
    EXPECT_EQ(outcome.exitCode, 0);
    EXPECT_EQ(outcome.err, "");
    const std::string listing =
        awkwardListing("Esc\x1B[2Jape", "Del\x7F and CSI \xC2\x9B and NUL \0 and \xC3\xA9"s);
    EXPECT_TRUE(outcome.out == nl(listing)) << outcome.out;
    EXPECT_TRUE(dir.read("data.txt") == catalogue);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"data.txt"});
  }
}

// On a terminal an escape in a name would be carried out, not shown.
TEST(CommandLineTest, ListSpellsOutControlCharactersOnATerminal) {
  if (windowsProgram()) GTEST_SKIP() << "a Linux pseudo-terminal";
  TempDir dir;
  dir.write("data.txt", awkwardCatalogue());
  const Outcome outcome = runProgramWithArguments(dir.path(), {"--list"}, "", OutputTo::kTerminal);
  EXPECT_EQ(outcome.exitCode, 0);
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.out, awkwardListing("Esc\\x1B[2Jape",
                                        "Del\\x7F and CSI \\xC2\\x9B and NUL \\x00 and \xC3\xA9"));
  EXPECT_EQ(outcome.out.find('\x1B'), std::string::npos);
}

// Characters that reorder the text around them, break its line or show as
// nothing, in a title listed on a terminal: spelled out as the controls are.
// The same name goes to a file as it is.
const std::string kHidingTitle =
    "a\xD8\x9C"      // ARABIC LETTER MARK, U+061C
    "b\xE2\x80\x8F"  // RIGHT-TO-LEFT MARK, U+200F
    "c\xE2\x80\xA8"  // LINE SEPARATOR, U+2028
    "d\xE2\x80\xA9"  // PARAGRAPH SEPARATOR, U+2029
    "e\xEF\xBB\xBF"  // ZERO WIDTH NO-BREAK SPACE, U+FEFF
    "f";
const std::string kHidingTitleSpelled =
    "a\\xD8\\x9Cb\\xE2\\x80\\x8Fc\\xE2\\x80\\xA8d\\xE2\\x80\\xA9e\\xEF\\xBB\\xBFf";

TEST(CommandLineTest, ListSpellsOutWhatWouldReorderOrHideTextOnATerminal) {
  if (windowsProgram()) GTEST_SKIP() << "a Linux pseudo-terminal (WindowsConsoleTest)";
  TempDir dir;
  dir.write("data.txt", kHidingTitle + "\nAda\n");
  for (const OutputTo output : {OutputTo::kTerminal, OutputTo::kFile}) {
    const bool terminal = output == OutputTo::kTerminal;
    SCOPED_TRACE(terminal ? "on a terminal" : "to a file");
    const Outcome outcome = runProgramWithArguments(dir.path(), {"--list"}, "", output);
    EXPECT_EQ(outcome.exitCode, 0);
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.out, "Index: 0\nTitle: " + (terminal ? kHidingTitleSpelled : kHidingTitle) +
                               "\nArtist: Ada\n");
  }
}

// A data.txt that the menu would not replace is warned about as at the
// menu's start, and the status says so; the file is left as it was.
TEST(CommandLineTest, ListOfAFileThatCannotBeReadWarnsAndFails) {
  struct Case {
    const char* label;
    std::string bytes;  // empty: a folder named data.txt
    std::string warning;
  };
  const Case cases[] = {
      {"UTF-16 text", "\xFF\xFE\x41\0\n\0B\0\n\0"s,
       "tracklist: data.txt could not be read: it is UTF-16 text"},
      {"a folder named data.txt", "", "tracklist: data.txt could not be read: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    if (c.bytes.empty()) {
      ASSERT_EQ(mkdir(dir.file("data.txt").c_str(), 0755), 0);
    } else {
      dir.write("data.txt", c.bytes);
    }
    const Outcome outcome = runProgramWithArguments(dir.path(), {"--list"}, kScript);
    EXPECT_EQ(outcome.exitCode, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err.rfind(c.warning, 0), 0u) << outcome.err;
    EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
    if (!c.bytes.empty()) {
      EXPECT_TRUE(dir.read("data.txt") == c.bytes);
    }
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"data.txt"});
  }
}

}  // namespace
