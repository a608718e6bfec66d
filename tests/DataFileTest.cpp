// SPDX-License-Identifier: MIT
// The data file through the built program: what each run leaves in
// data.txt, byte for byte, and what a failed save leaves and says.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Checks.h"
#include "Files.h"
#include "Program.h"
#include "Skip.h"
#include "Texts.h"

namespace {

using namespace texts;

// A search by name and its answer.
std::string foundByName(int index) {
  return kFindName + found(index);
}
const std::string kNotFound = kFindName + kFailed;

TEST(DataFileTest, FileFormatThroughTheProgram) {
  struct Case {
    const char* label;
    bool present;
    std::string before;
    std::string input;
    std::string output;
    std::string after;      // the program's own text, in its newline
    std::string kept = {};  // then the records past the 100th, as they stood
  };
  const Case cases[] = {
      {"no file: exit creates it empty", false, "", "0\n", kMenu, ""},
      {"no file: tracks added are saved", false, "", "1\nRain\nThe Lanterns\n1\nSun\n\n0\n",
       kMenu + kAdded + kMenu + kAdded + kMenu, "Rain\nThe Lanterns\nSun\n\n"},
      {"end of input saves as exit does", true, "A\nB\n", "1\nC\nD\n", kMenu + kAdded + kMenu,
       "A\nB\nC\nD\n"},
      {"last line without newline", true, "A\nB", "5\nA\n0\n", kMenu + foundByName(0) + kMenu,
       "A\nB\n"},
      {"blank record from an extra empty line", true, "A\nB\n\n", "5\n\n0\n",
       kMenu + foundByName(1) + kMenu, "A\nB\n"},
      {"empty name with an artist is dropped", true, "\nB\nC\nD\n", "5\n\n5\nC\n0\n",
       kMenu + foundByName(0) + kMenu + foundByName(1) + kMenu, "C\nD\n"},
      {"middle track deleted", true, "A\n1\nB\n2\nC\n3\n", "3\nB\n0\n",
       kMenu + kDelete + "DELETED!\n" + kMenu, "A\n1\nC\n3\n"},
      {"all tracks deleted", true, "A\n1\nB\n2\n", "3\nA\n3\nB\n0\n",
       kMenu + kDelete + "DELETED!\n" + kMenu + kDelete + "DELETED!\n" + kMenu, ""},
      {"CR LF file loads the same names", true, "A\r\nB\r\nC\r\nD\r", "5\nC\n0\n",
       kMenu + foundByName(1) + kMenu, "A\nB\nC\nD\n"},
      {"byte order mark dropped", true,
       "\xEF\xBB\xBF"
       "A\nB\n",
       "5\nA\n0\n", kMenu + foundByName(0) + kMenu, "A\nB\n"},
      // An old editor's end-of-file mark as the very last byte is no record.
      {"end-of-file mark at the end dropped", true, "A\nB\n\x1A", "5\n\x1A\n0\n",
       kMenu + kNotFound + kMenu, "A\nB\n"},
      {"end-of-file mark elsewhere kept", true, "A\nB\x1A\nC\n\x1A\n", "4\nB\x1A\n4\n\x1A\n0\n",
       kMenu + kFindArtist + found(0) + kMenu + kFindArtist + found(1) + kMenu,
       "A\nB\x1A\nC\n\x1A\n"},
      {"only the last of two marks dropped", true, "A\nB\n\x1A\x1A", "5\n\x1A\n0\n",
       kMenu + foundByName(1) + kMenu, "A\nB\n\x1A\n\n"},
      {"150 records: the extra 50 are kept, not searched", true, records(0, 150),
       "5\nT99\n5\nT100\n0\n", kMenu + foundByName(99) + kMenu + kNotFound + kMenu, records(0, 100),
       records(100, 50)},
      {"101 records in CR LF: record 101 kept as it stands", true, records(0, 101, "\r\n"), "0\n",
       kMenu, records(0, 100), records(100, 1, "\r\n")},
      {"full file: the add is refused, the extra record kept", true, records(0, 101),
       "1\nX\nY\n0\n", kMenu + kAdd + "LIST FULL!\n" + kMenu, records(0, 100), records(100, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    if (c.present) dir.write("data.txt", c.before);
    const Outcome outcome = runProgram(dir.path(), c.input);
    EXPECT_EQ(outcome.out, nl(c.output));
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.exitCode, 0);
    EXPECT_EQ(dir.read("data.txt"), nl(c.after) + c.kept);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"data.txt"});
  }
}

TEST(DataFileTest, TracksSurviveFromRunToRun) {
  TempDir dir;
  runProgram(dir.path(), "1\nOne\nX\n1\nTwo\nY\n1\nThree\nX\n3\nTwo\n0\n");
  // The deleted track leaves no gap: Three moves from slot 2 to slot 1.
  Outcome second = runProgram(dir.path(), "5\nThree\n4\nY\n1\nFour\nZ\n0\n");
  EXPECT_EQ(second.out,
            nl(kMenu + foundByName(1) + kMenu + kFindArtist + kFailed + kMenu + kAdded + kMenu));
  Outcome third = runProgram(dir.path(), "2\n0\n");
  EXPECT_EQ(third.exitCode, 0);
  EXPECT_EQ(dir.read("data.txt"), nl("One\nX\nThree\nX\nFour\nZ\n"));
}

TEST(DataFileTest, RecordsBeyondTheListMoveUpWhenSlotsAreFreed) {
  TempDir dir;
  dir.write("data.txt", records(0, 150));
  runProgram(dir.path(), "3\nT0\n3\nT1\n0\n");
  const Outcome next = runProgram(dir.path(), "5\nT101\n5\nT102\n0\n");
  EXPECT_EQ(next.out, nl(kMenu + foundByName(99) + kMenu + kNotFound + kMenu));
  EXPECT_EQ(dir.read("data.txt"), nl(records(2, 100)) + records(102, 48));
}

TEST(DataFileTest, FolderNamedDataTxtIsNeverReplaced) {
  TempDir dir;
  ASSERT_EQ(mkdir(dir.file("data.txt").c_str(), 0755), 0);
  dir.write("data.txt/keep", "kept");
  const Outcome outcome = runProgram(dir.path(), "1\nA\nB\n0\n");
  EXPECT_EQ(outcome.out, nl(kMenu + kAdded + kMenu));
  EXPECT_EQ(outcome.exitCode, 1);
  // One line at start-up that it cannot be read, one at exit that the
  // catalogue is kept beside it.
  EXPECT_EQ(lineCount(outcome.err), 2) << outcome.err;
  EXPECT_NE(outcome.err.find("data.txt could not be read"), std::string::npos) << outcome.err;
  if (!windowsProgram()) {
    EXPECT_NE(outcome.err.find("Is a directory"), std::string::npos) << outcome.err;
  }
  EXPECT_NE(outcome.err.find("not replaced"), std::string::npos) << outcome.err;
  EXPECT_NE(outcome.err.find("data.conflict-1.txt"), std::string::npos) << outcome.err;
  EXPECT_EQ(dir.read("data.txt/keep"), "kept");
  EXPECT_EQ(dir.read("data.conflict-1.txt"), nl("A\nB\n"));
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"data.conflict-1.txt", "data.txt"}));
}

// Labels: prlimit
TEST(DataFileTest, WriteStoppedByFileSizeLimitLeavesTheOldFile) {
  if (windowsProgram()) GTEST_SKIP() << "a Linux file-size limit";
  if (!onPath("prlimit")) SKIP_WITHOUT("prlimit");
  TempDir dir;
  dir.write("data.txt", "Old\nArtist\n");
  // The limit holds for standard output too, which goes to a file here, so
  // the new content is made far longer than the dialogue.
  const std::string name(100000, 'n');
  const Outcome outcome =
      runProgram(dir.path(), "1\n" + name + "\nX\n0\n", {"prlimit", "--fsize=50000"});
  EXPECT_EQ(outcome.out, kMenu + kAdded + kMenu);
  expectFailedSave(outcome, "File too large");
  EXPECT_EQ(dir.read("data.txt"), "Old\nArtist\n");
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"data.txt"});
}

// A read-only file on Windows is one the user may not write. (On Linux,
// root's runs with a file that nobody may write are among the side file's
// cases, and another user's below.)
TEST(WindowsDataFileTest, ReadOnlyFileIsNotReplaced) {
  if (!windowsProgram()) GTEST_SKIP() << "Windows read-only attribute";
  TempDir dir;
  dir.write("data.txt", "A\nB\n");
  ASSERT_EQ(chmod(dir.file("data.txt").c_str(), 0444), 0);
  const Outcome outcome = runProgram(dir.path(), "1\nC\nD\n0\n");
  EXPECT_EQ(outcome.out, nl(kMenu + kAdded + kMenu));
  EXPECT_EQ(outcome.exitCode, 1);
  // Said at start-up, and again at the end with where the catalogue went.
  EXPECT_EQ(lineCount(outcome.err), 2) << outcome.err;
  EXPECT_EQ(outcome.err.rfind("tracklist: data.txt will not be replaced: cannot write data.txt: "
                              "the file is read-only; this run's changes will be kept beside it",
                              0),
            0u)
      << outcome.err;
  EXPECT_NE(outcome.err.find("data.txt not replaced"), std::string::npos) << outcome.err;
  EXPECT_NE(outcome.err.find("data.conflict-1.txt"), std::string::npos) << outcome.err;
  EXPECT_EQ(dir.read("data.txt"), "A\nB\n");
  EXPECT_EQ(dir.read("data.conflict-1.txt"), nl("A\nB\nC\nD\n"));
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"data.conflict-1.txt", "data.txt"}));
}

// The catalogue moves between the two builds in either direction.
TEST(WindowsDataFileTest, FilesMoveBetweenWindowsAndLinux) {
  if (!windowsProgram()) GTEST_SKIP() << "needs the Windows build";
  TempDir dir;
  runProgram(dir.path(), "1\nRain\nThe Lanterns\n1\nSun\n\n0\n");
  ASSERT_EQ(dir.read("data.txt"), "Rain\r\nThe Lanterns\r\nSun\r\n\r\n");

  const Outcome onLinux =
      Launch(dir.path()).linuxProgram().input("4\nThe Lanterns\n5\nSun\n1\nMoon\nX\n0\n").run();
  EXPECT_EQ(onLinux.out,
            kMenu + kFindArtist + found(0) + kMenu + foundByName(1) + kMenu + kAdded + kMenu);
  ASSERT_EQ(dir.read("data.txt"), "Rain\nThe Lanterns\nSun\n\nMoon\nX\n");

  const Outcome onWindows = runProgram(dir.path(), "4\nX\n5\nSun\n0\n");
  EXPECT_EQ(onWindows.out, nl(kMenu + kFindArtist + found(2) + kMenu + foundByName(1) + kMenu));
  EXPECT_EQ(dir.read("data.txt"), "Rain\r\nThe Lanterns\r\nSun\r\n\r\nMoon\r\nX\r\n");
}

class LinksAndMetadataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (windowsProgram()) GTEST_SKIP() << "POSIX links and modes";
  }
  TempDir dir;
};

TEST_F(LinksAndMetadataTest, LinkStaysALinkAndItsTargetIsReplaced) {
  struct Case {
    const char* label;
    std::string hop;   // where sub/hop points, if it is there
    std::string data;  // where data.txt points; one starting "/" is made absolute in the folder
  };
  const Case cases[] = {
      // The second link is relative to its own folder, not to data.txt's.
      {"two relative links", "../real.txt", "sub/hop"},
      {"an absolute link", "", "/real.txt"},
      {"a relative link to an absolute one", "/real.txt", "sub/hop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    auto place = [&](const std::string& to) { return to[0] == '/' ? dir.path() + to : to; };
    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
    dir.write("real.txt", "A\nB\n");
    if (!c.hop.empty()) {
      ASSERT_EQ(symlink(place(c.hop).c_str(), dir.file("sub/hop").c_str()), 0);
    }
    ASSERT_EQ(symlink(place(c.data).c_str(), dir.file("data.txt").c_str()), 0);
    const Outcome outcome = runProgram(dir.path(), "1\nC\nD\n0\n");
    EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
    EXPECT_TRUE(isLink(dir.file("data.txt")));
    if (!c.hop.empty()) {
      EXPECT_TRUE(isLink(dir.file("sub/hop")));
    }
    EXPECT_EQ(dir.read("real.txt"), "A\nB\nC\nD\n");
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"data.txt", "real.txt", "sub"}));
  }
}

TEST_F(LinksAndMetadataTest, DanglingLinkGetsItsTargetCreated) {
  ASSERT_EQ(symlink("new.txt", dir.file("data.txt").c_str()), 0);
  const Outcome outcome = runProgram(dir.path(), "1\nC\nD\n0\n");
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.exitCode, 0);
  EXPECT_TRUE(isLink(dir.file("data.txt")));
  EXPECT_EQ(dir.read("new.txt"), "C\nD\n");
}

TEST_F(LinksAndMetadataTest, LinkToADeviceIsNeverReplaced) {
  ASSERT_EQ(symlink("/dev/null", dir.file("data.txt").c_str()), 0);
  const Outcome outcome = runProgram(dir.path(), "1\nC\nD\n0\n");
  EXPECT_EQ(outcome.exitCode, 1);
  EXPECT_NE(outcome.err.find("not a regular file"), std::string::npos) << outcome.err;
  EXPECT_TRUE(isLink(dir.file("data.txt")));
  struct stat info {};
  ASSERT_EQ(stat("/dev/null", &info), 0);
  EXPECT_TRUE(S_ISCHR(info.st_mode));
}

// A file that becomes something else while the menu waits is examined
// again by the save itself, which refuses what is not a regular file. A run
// that changed nothing has nothing to keep, and nothing to report.
TEST_F(LinksAndMetadataTest, FifoMadeWhileTheMenuWaitsIsNeverReplaced) {
  Session session(dir.path());
  ASSERT_TRUE(session.waitForOutputEnding(kMenu, kTimeoutMs)) << session.output();
  ASSERT_EQ(mkfifo(dir.file("data.txt").c_str(), 0644), 0);
  session.send("0\n");
  EXPECT_EQ(session.waitForExit(kTimeoutMs), 0);
  EXPECT_EQ(session.errors(), "");
  struct stat info {};
  ASSERT_EQ(lstat(dir.file("data.txt").c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode));
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"data.txt"});
}

// The file that a save writes in place of data.txt (or of what a link
// there names) gets its bits, whatever the umask (077 here); a run that
// changes nothing writes no file at all.
TEST_F(LinksAndMetadataTest, PermissionBitsAreKept) {
  for (const bool edited : {false, true}) {
    const std::string input = edited ? "1\nC\nD\n0\n" : "0\n";
    for (const bool linked : {false, true}) {
      for (mode_t mode : {0600, 0640, 0604, 0664, 02664, 04644}) {
        std::ostringstream label;
        label << (edited ? "a track added" : "nothing changed")
              << (linked ? ", through a link" : "") << ", mode " << std::oct << mode;
        SCOPED_TRACE(label.str());
        TempDir dir;
        const std::string file = linked ? "real.txt" : "data.txt";
        dir.write(file, "A\nB\n");
        if (linked) {
          ASSERT_EQ(symlink("real.txt", dir.file("data.txt").c_str()), 0);
        }
        ASSERT_EQ(chmod(dir.file(file).c_str(), mode), 0);
        const Outcome outcome =
            runProgram(dir.path(), input, {"sh", "-c", "umask 077 && exec \"$0\" \"$@\""});
        EXPECT_EQ(outcome.err, "");
        EXPECT_EQ(outcome.exitCode, 0);
        EXPECT_EQ(dir.read(file), edited ? "A\nB\nC\nD\n" : "A\nB\n");
        EXPECT_EQ(modeOfTarget(dir.file("data.txt")), mode);
        EXPECT_EQ(isLink(dir.file("data.txt")), linked);
      }
    }
  }
}

TEST_F(LinksAndMetadataTest, NewFileGetsTheUmask) {
  for (const auto& [mask, mode] :
       std::map<std::string, mode_t>{{"022", 0644}, {"077", 0600}, {"000", 0666}, {"027", 0640}}) {
    SCOPED_TRACE("umask " + mask);
    unlink(dir.file("data.txt").c_str());
    runProgram(dir.path(), "0\n", {"sh", "-c", "umask " + mask + " && exec \"$0\" \"$@\""});
    EXPECT_EQ(modeOf(dir.file("data.txt")), mode);
  }
}

// Labels: root
TEST_F(LinksAndMetadataTest, OwnerIsKeptWhenRootSaves) {
  if (geteuid() != 0) SKIP_WITHOUT("root");
  dir.write("data.txt", "A\nB\n");
  ASSERT_EQ(chown(dir.file("data.txt").c_str(), 65534, 65534), 0);
  EXPECT_EQ(runProgram(dir.path(), "1\nC\nD\n0\n").exitCode, 0);
  struct stat info {};
  ASSERT_EQ(stat(dir.file("data.txt").c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 65534u);
  EXPECT_EQ(info.st_gid, 65534u);
  EXPECT_EQ(dir.read("data.txt"), "A\nB\nC\nD\n");
}

// Runs as the unprivileged user "nobody", for the permission cases that root
// would walk straight through.
// Labels: root setpriv
class UnprivilegedTest : public NobodyInOpenFolderTest {
 protected:
  // Runs the program as nobody, in the supplementary groups `groups`
  // (setpriv's list; none when empty).
  Outcome run(const std::string& input, const std::string& groups = "") {
    return Launch(dir.path()).input(input).as(nobody, groups).run();
  }
};

TEST_F(UnprivilegedTest, UnreadableFileIsLeftAlone) {
  struct Case {
    const char* label;
    uid_t owner;
    mode_t mode;
  };
  const Case cases[] = {
      {"root's, no permissions", 0, 0},
      // Writable: only the failed read keeps the save from replacing it.
      {"the user's, write-only", 65534, 0200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    dir.write("data.txt", "A\nB\n");
    ASSERT_EQ(chown(dir.file("data.txt").c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(chmod(dir.file("data.txt").c_str(), c.mode), 0);
    const Outcome outcome = run("5\nA\n0\n");
    EXPECT_EQ(outcome.out, kMenu + kNotFound + kMenu);
    EXPECT_EQ(outcome.exitCode, 1);
    // The warning at start-up; the run changed nothing, so nothing at exit.
    EXPECT_EQ(lineCount(outcome.err), 1) << outcome.err;
    EXPECT_NE(outcome.err.find("Permission denied"), std::string::npos) << outcome.err;
    EXPECT_EQ(modeOf(dir.file("data.txt")), c.mode);
    EXPECT_EQ(dir.read("data.txt"), "A\nB\n");
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"data.txt"});
  }
}

// A data.txt that this user cannot replace is said at start-up, before
// anything is typed, not only once the session's work is done; a run that
// then changes nothing has lost nothing.
TEST_F(UnprivilegedTest, ReadOnlyFileIsNotReplaced) {
  struct Case {
    const char* label;
    uid_t owner;
    mode_t mode;
    std::string reason;
  };
  const Case cases[] = {
      {"the user's, with no write bit", 65534, 0444, "the file is read-only"},
      {"root's, which the user may not write", 0, 0644, std::strerror(EACCES)},
  };
  const std::string said = "tracklist: data.txt will not be replaced: cannot write data.txt: ";
  for (const Case& c : cases) {
    for (const bool edited : {true, false}) {
      SCOPED_TRACE(std::string(c.label) + (edited ? ", a track added" : ", a search"));
      dir.write("data.txt", "A\nB\n");
      unlink(dir.file("data.conflict-1.txt").c_str());
      ASSERT_EQ(chown(dir.file("data.txt").c_str(), c.owner, c.owner), 0);
      ASSERT_EQ(chmod(dir.file("data.txt").c_str(), c.mode), 0);
      Session run(Launch(dir.path()).as(nobody));
      ASSERT_TRUE(run.waitForOutputEnding(kMenu, 20000)) << run.output();
      EXPECT_EQ(run.errors(), said + c.reason + "; this run's changes will be kept beside it\n");
      run.send(edited ? "5\nA\n1\nC\nD\n0\n" : "5\nA\n0\n");
      EXPECT_EQ(run.waitForExit(20000), edited ? 1 : 0);
      const std::string err = run.errors();
      EXPECT_EQ(lineCount(err), edited ? 2 : 1) << err;
      EXPECT_EQ(dir.read("data.txt"), "A\nB\n");
      if (edited) {
        EXPECT_NE(err.find("tracklist: data.txt not replaced: cannot write data.txt: " + c.reason +
                           "; this run's catalogue is in data.conflict-1.txt\n"),
                  std::string::npos)
            << err;
        EXPECT_EQ(dir.read("data.conflict-1.txt"), "A\nB\nC\nD\n");
        EXPECT_EQ(dir.entries(), (std::vector<std::string>{"data.conflict-1.txt", "data.txt"}));
      } else {
        EXPECT_EQ(dir.entries(), std::vector<std::string>{"data.txt"});
      }
    }
    // --list replaces nothing, and has nothing to say of it.
    const Outcome listed = Launch(dir.path()).as(nobody).arguments({"--list"}).run();
    EXPECT_EQ(listed.exitCode, 0);
    EXPECT_EQ(listed.err, "");
    EXPECT_EQ(listed.out, "Index: 0\nTitle: A\nArtist: B\n");
  }
}

// A write by anyone but root clears the set-user-ID and set-group-ID bits,
// so the owner's save must set them after its last write.
TEST_F(UnprivilegedTest, SetIdBitsSurviveTheOwnersSave) {
  for (mode_t mode : {04644, 02664, 06664}) {
    SCOPED_TRACE(mode);
    dir.write("data.txt", "A\nB\n");
    ASSERT_EQ(chown(dir.file("data.txt").c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(dir.file("data.txt").c_str(), mode), 0);
    const Outcome outcome = run("1\nC\nD\n0\n");
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.exitCode, 0);
    EXPECT_EQ(dir.read("data.txt"), "A\nB\nC\nD\n");
    EXPECT_EQ(modeOf(dir.file("data.txt")), mode);
  }
}

// A catalogue that a group shares stays the group's when a member saves it;
// anyone else's save gives the group's access to nobody.
TEST_F(UnprivilegedTest, GroupOfASharedFileIsKeptByItsMembers) {
  struct Case {
    const char* label;
    std::string groups;  // nobody's supplementary groups
    mode_t before;
    gid_t after;
    mode_t mode;
  };
  const Case cases[] = {
      {"a member of the file's group", "3000", 0664, 3000, 0664},
      {"not a member: the user's own group, without the group's access", "", 0664, 65534, 0604},
      // Nor may the file's set-group-ID bit, which is the group's, give
      // the user's own group to whoever runs it.
      {"a member, set-group-ID", "3000", 02664, 3000, 02664},
      {"not a member, set-group-ID: without it", "", 02664, 65534, 0604},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    dir.write("data.txt", "A\nB\n");
    ASSERT_EQ(chown(dir.file("data.txt").c_str(), 65534, 3000), 0);
    ASSERT_EQ(chmod(dir.file("data.txt").c_str(), c.before), 0);
    const Outcome outcome = run("1\nC\nD\n0\n", c.groups);
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.exitCode, 0);
    EXPECT_EQ(dir.read("data.txt"), "A\nB\nC\nD\n");
    struct stat info {};
    ASSERT_EQ(stat(dir.file("data.txt").c_str(), &info), 0);
    EXPECT_EQ(info.st_gid, c.after);
    EXPECT_EQ(modeOf(dir.file("data.txt")), c.mode);
  }
}

TEST_F(UnprivilegedTest, FolderThatTakesNoNewFileFailsLoudly) {
  dir.write("data.txt", "A\nB\n");
  ASSERT_EQ(chown(dir.file("data.txt").c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const Outcome outcome = run("1\nC\nD\n0\n");
  expectFailedSave(outcome, "Permission denied");
  // The folder the run started in is named in words, not as ".".
  EXPECT_NE(outcome.err.find("cannot create a new file in the current folder: "), std::string::npos)
      << outcome.err;
  EXPECT_EQ(dir.read("data.txt"), "A\nB\n");
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"data.txt"});
}

}  // namespace

namespace {

// A small ext4 file system in an image, loop-mounted inside the test folder.
// Labels: root loop
class Ext4ImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (windowsProgram()) GTEST_SKIP() << "Linux file systems";
    if (programWrapped()) GTEST_SKIP() << "loop devices are for the plain program's runs";
    if (geteuid() != 0) SKIP_WITHOUT("root");
    if (!onPath("debugfs") || !onPath("e2fsck")) SKIP_WITHOUT("e2fsprogs");
    image = std::make_unique<Ext4Image>();
    if (!image->missing().empty()) SKIP_WITHOUT(image->missing());
  }
  std::unique_ptr<Ext4Image> image;
};

TEST_F(Ext4ImageTest, SavedContentIsOnTheDiskWhenTheProgramEnds) {
  const std::string mnt = image->mnt();
  ASSERT_EQ(shell("printf 'Old\\nArtist\\n' > '" + mnt + "/data.txt' && sync"), 0);
  const Outcome outcome = runProgram(mnt, "1\nFresh\nNew\n0\n");
  ASSERT_EQ(outcome.exitCode, 0) << outcome.err;

  // A copy of the image as it stands, as if the power went now: once its
  // journal is replayed it must be clean and hold the new content.
  const std::string at = "cd '" + image->folder().path() + "' && ";
  ASSERT_EQ(shell(at + "cp image copy"), 0);
  const int repaired = shell(at + "e2fsck -fy copy >/dev/null 2>&1");
  EXPECT_TRUE(repaired == 0 || repaired == 1) << "e2fsck status " << repaired;
  EXPECT_EQ(shell(at + "e2fsck -fn copy >/dev/null 2>&1"), 0);
  ASSERT_EQ(shell(at + "debugfs -R 'cat /data.txt' copy > content 2>/dev/null"), 0);
  EXPECT_EQ(image->folder().read("content"), "Old\nArtist\nFresh\nNew\n");
}

// The temporary file goes beside the link's target, not beside the link:
// a rename cannot cross from one file system to another.
TEST_F(Ext4ImageTest, LinkOntoAnotherFileSystemIsSavedThere) {
  const std::string mnt = image->mnt();
  ASSERT_EQ(shell("printf 'Old\\nArtist\\n' > '" + mnt + "/real.txt'"), 0);
  TempDir home;
  ASSERT_EQ(symlink((mnt + "/real.txt").c_str(), home.file("data.txt").c_str()), 0);
  const Outcome outcome = runProgram(home.path(), "1\nFresh\nNew\n0\n");
  EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
  EXPECT_EQ(outcome.err, "");
  EXPECT_TRUE(isLink(home.file("data.txt")));
  EXPECT_EQ(home.entries(), std::vector<std::string>{"data.txt"});
  EXPECT_EQ(image->folder().read("mnt/real.txt"), "Old\nArtist\nFresh\nNew\n");
}

}  // namespace
