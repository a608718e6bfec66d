// SPDX-License-Identifier: MIT
// What the Windows program gives a new file (the one renamed over data.txt,
// or a side file) as its access list, decided from data.txt's security
// descriptor and the one its folder gave the new file: a table of
// descriptors written as SDDL, decided by the program's own function under
// Wine, which implements the security descriptors in memory. (Wine keeps a
// file's access as its permission bits, so the lists are never applied
// there: that a list set on a real file works as decided, only Windows
// shows.) And the full paths that every call on a file by name is given.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Files.h"
#include "Program.h"

namespace {

// Two users: the one whose data.txt it is, and the one who saves it (the
// new file's owner, as the system makes the creator of a file).
const std::string kOwner = "S-1-5-21-1-2-3-1001";
const std::string kSaver = "S-1-5-21-1-2-3-1002";

// Read and execute, as Windows gives the Users group in a user's folders.
const std::string kReadExecute = "0x1200a9";

struct Case {
  const char* label;
  std::string target;  // data.txt's descriptor
  std::string given;   // the new file's, as its folder made it
  std::string saver;   // the saver's SIDs, a deny-only one after "!"
  const char* where;   // "in-place" or "side"
  std::string decided;
};

TEST(WindowsAccessListTest, NewFileGrantsNoOneMoreThanTheTarget) {
  if (!windowsProgram()) GTEST_SKIP() << "Windows access lists";
  const std::string folders = "(A;ID;FA;;;SY)(A;ID;FA;;;BA)(A;ID;" + kReadExecute + ";;;BU)";
  const Case cases[] = {
      {"entries all inherited, as the new file's: left to inherit", "D:AI" + folders,
       "D:AI" + folders, kSaver, "in-place", "leave"},
      {"entries of its own beside the folder's: its own are set, the folder's given again",
       "D:AI(A;;FA;;;" + kOwner + ")" + folders, "D:AI" + folders, kSaver, "in-place",
       "set D:(A;;FA;;;" + kOwner + ")"},
      {"protected: copied whole", "D:P(A;;FA;;;" + kOwner + ")(A;;FR;;;BU)", "D:AI(A;ID;FA;;;WD)",
       kSaver, "in-place", "set D:P(A;;FA;;;" + kOwner + ")(A;;FR;;;BU)"},
      {"moved in from a private folder: its list, not this folder's wider one",
       "D:AI(A;ID;FA;;;" + kOwner + ")(A;ID;FA;;;SY)",
       "D:AI(A;ID;FA;;;" + kOwner + ")(A;ID;FA;;;SY)(A;ID;FR;;;WD)", kSaver, "in-place",
       "set D:P(A;;FA;;;" + kOwner + ")(A;;FA;;;SY)"},
      {"CREATOR OWNER gave its creator Full, and another user saves: the creator keeps it",
       "D:AI(A;ID;FA;;;" + kOwner + ")(A;ID;" + kReadExecute + ";;;BU)",
       "D:AI(A;ID;FA;;;" + kSaver + ")(A;ID;" + kReadExecute + ";;;BU)", kSaver, "in-place",
       "set D:P(A;;FA;;;" + kOwner + ")(A;;" + kReadExecute + ";;;BU)"},
      {"CREATOR OWNER, and its creator saves: left to inherit",
       "D:AI(A;ID;FA;;;" + kSaver + ")(A;ID;" + kReadExecute + ";;;BU)",
       "D:AI(A;ID;FA;;;" + kSaver + ")(A;ID;" + kReadExecute + ";;;BU)", kSaver, "in-place",
       "leave"},
      {"an empty list, which lets no one in: copied", "D:", "D:AI(A;ID;FA;;;WD)", kSaver,
       "in-place", "set D:P"},
      {"no list at all, which lets everyone in: the folder's is no wider", "O:BA",
       "D:AI(A;ID;FA;;;WD)", kSaver, "in-place", "leave"},
      {"a deny entry for the saver, in place: copied, as it was",
       "D:P(D;;FW;;;" + kSaver + ")(A;;FA;;;WD)", "D:AI(A;ID;FA;;;WD)", kSaver, "in-place",
       "set D:P(D;;FW;;;" + kSaver + ")(A;;FA;;;WD)"},
      {"a deny entry for the saver, beside: the side file is the saver's alone",
       "D:P(D;;FW;;;" + kSaver + ")(A;;FA;;;WD)", "D:AI(A;ID;FA;;;WD)", kSaver, "side",
       "owner-only"},
      {"an entry of its own that denies the saver, beside the folder's: the saver's alone",
       "D:AI(D;;FW;;;" + kSaver + ")(A;ID;FA;;;WD)", "D:AI(A;ID;FA;;;WD)", kSaver, "side",
       "owner-only"},
      {"beside, the saver let in through a group: copied",
       "D:P(A;;FA;;;" + kOwner + ")(A;;0x12019f;;;BU)", "D:AI(A;ID;FA;;;WD)", kSaver + ",BU",
       "side", "set D:P(A;;FA;;;" + kOwner + ")(A;;0x12019f;;;BU)"},
      {"beside, the saver let in by no entry: the saver's alone", "D:P(A;;FA;;;" + kOwner + ")",
       "D:AI(A;ID;FA;;;WD)", kSaver, "side", "owner-only"},
      {"beside, only a deny-only group let in: the saver's alone", "D:P(A;;FA;;;BA)",
       "D:AI(A;ID;FA;;;WD)", kSaver + ",!BA", "side", "owner-only"},
      {"beside, a deny-only group denied: the saver's alone",
       "D:P(D;;FA;;;BA)(A;;FA;;;" + kSaver + ")", "D:AI(A;ID;FA;;;WD)", kSaver + ",!BA", "side",
       "owner-only"},
      {"beside, the owner's rights let the saver in: copied", "D:P(A;;FA;;;OW)(A;;FR;;;BU)",
       "D:AI(A;ID;FA;;;WD)", kSaver, "side", "set D:P(A;;FA;;;OW)(A;;FR;;;BU)"},
      {"beside, entries all inherited that let the saver read alone: the saver's alone",
       "D:AI" + folders, "D:AI" + folders, kSaver + ",BU", "side", "owner-only"},
      {"beside, entries all inherited that let the saver in (Administrators): left to inherit",
       "D:AI" + folders, "D:AI" + folders, kSaver + ",BA", "side", "leave"},
  };
  std::string input;
  for (const Case& c : cases) {
    input += c.target + "|" + c.given + "|" + c.saver + "|" + c.where + "\n";
  }
  TempDir dir;
  const Outcome outcome =
      Launch(dir.path()).command(windowsTool("access_decision", {})).input(input).run();
  ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
  size_t at = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const size_t end = outcome.out.find("\r\n", at);
    ASSERT_NE(end, std::string::npos) << outcome.out;
    EXPECT_EQ(outcome.out.substr(at, end - at), c.decided);
    at = end + 2;
  }
}

// Every call on a file by name is given its full path in the \\?\ form, so
// that no folder that the system allows as the current one (up to 258
// characters) makes a name in it too long for the system's limit of 260
// on other paths.
TEST(WindowsAccessListTest, FileCallsAreGivenFullPaths) {
  if (!windowsProgram()) GTEST_SKIP() << "Windows paths";
  TempDir dir;
  // The folder as Wine names it: its Unix path on the drive Z:.
  std::string folder = "Z:" + dir.path();
  for (char& c : folder) {
    if (c == '/') c = '\\';
  }
  struct Row {
    const char* name;
    std::string full;
  };
  const Row rows[] = {
      {"data.txt", "\\\\?\\" + folder + "\\data.txt"},
      {".tracklist-0123456789ab.tmp", "\\\\?\\" + folder + "\\.tracklist-0123456789ab.tmp"},
      {"sub/../data.txt", "\\\\?\\" + folder + "\\data.txt"},
      {"C:\\Users\\data.txt", "\\\\?\\C:\\Users\\data.txt"},
      {"\\\\server\\share\\data.txt", "\\\\?\\UNC\\server\\share\\data.txt"},
      {"\\\\?\\C:\\data.txt", "\\\\?\\C:\\data.txt"},
      {"CON", "\\\\.\\CON"},
  };
  std::vector<std::string> names;
  for (const Row& row : rows) names.emplace_back(row.name);
  names.insert(names.begin(), "path");
  const Outcome outcome = Launch(dir.path()).command(windowsTool("access_decision", names)).run();
  ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
  size_t at = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const size_t end = outcome.out.find("\r\n", at);
    ASSERT_NE(end, std::string::npos) << outcome.out;
    EXPECT_EQ(outcome.out.substr(at, end - at), row.full);
    at = end + 2;
  }
}

}  // namespace
