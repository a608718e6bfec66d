// SPDX-License-Identifier: MIT
// What a save grants: after it, no user, group or program may read, write
// or follow anything that it could not before. Links planted anywhere along
// the path to data.txt, the group a new file is given, the access control
// lists and attributes that data.txt carries, its Windows attributes, and
// the bytes of a name that an error line shows.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Checks.h"
#include "Program.h"
#include "Skip.h"
#include "Texts.h"

namespace {

using namespace texts;

constexpr uid_t kRoot = 0;
constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;
// Groups that nobody is not in unless a test says so.
constexpr gid_t kTeam = 3001;
constexpr gid_t kOtherTeam = 3002;

gid_t groupOf(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? info.st_gid : static_cast<gid_t>(-1);
}

// The value of the extended attribute `name` of `path`, and whether it has
// one.
struct Attribute {
  bool present = false;
  std::string value;
};

Attribute attributeOf(const std::string& path, const std::string& name) {
  Attribute attribute;
  const ssize_t size = lgetxattr(path.c_str(), name.c_str(), nullptr, 0);
  if (size < 0) return attribute;
  attribute.value.resize(static_cast<size_t>(size));
  const ssize_t got =
      lgetxattr(path.c_str(), name.c_str(), attribute.value.data(), attribute.value.size());
  attribute.present = got >= 0;
  attribute.value.resize(static_cast<size_t>(std::max<ssize_t>(got, 0)));
  return attribute;
}

// What a command writes to standard output, run by the shell in `dir`.
std::string outputOf(const std::string& dir, const std::string& command) {
  TempDir io;
  if (shell("cd '" + dir + "' && " + command + " > '" + io.file("out") + "' 2>/dev/null") != 0) {
    return "(failed: " + command + ")";
  }
  return io.read("out");
}

// ---- Links along the path

// The protected-symlinks rule for every link on the way to data.txt, at
// load as at the save: a link in a sticky folder that everyone may write is
// followed only when it is the running user's or the folder owner's. Root
// runs the program in a folder of its own whose data.txt leads through a
// shared folder; a link there planted by another user must not lead root's
// run to a file of that user's choosing.
// Labels: root
TEST(AccessTest, LinksAnywhereAlongThePathFollowTheSharedFolderRule) {
  if (windowsProgram()) GTEST_SKIP() << "POSIX links and owners";
  if (programWrapped()) GTEST_SKIP() << "the links' owners are for the plain program";
  if (geteuid() != 0) SKIP_WITHOUT("root");
  enum Position {
    kLast,         // data.txt -> shared/data.txt, the planted link
    kMiddle,       // data.txt -> shared/cat/data.txt, cat the planted link
    kThroughLink,  // data.txt -> hop/data.txt, hop -> shared/cat, cat the planted link
    kNested,       // data.txt -> shared/inner/cat/data.txt, inner shared too, cat planted
  };
  enum Planted { kBeforeTheRun, kWhileTheMenuWaits };
  struct Case {
    const char* label;
    Position position;
    uid_t folderOwner;  // of the shared folder that holds the planted link
    uid_t linkOwner;
    Planted planted;
    bool followed;
  };
  const Case cases[] = {
      {"last, another user's, before the run", kLast, kRoot, kNobody, kBeforeTheRun, false},
      {"middle, another user's, before the run", kMiddle, kRoot, kNobody, kBeforeTheRun, false},
      {"middle, another user's, while the menu waits", kMiddle, kRoot, kNobody, kWhileTheMenuWaits,
       false},
      {"through a link of root's, another user's, before the run", kThroughLink, kRoot, kNobody,
       kBeforeTheRun, false},
      {"through a link of root's, another user's, while the menu waits", kThroughLink, kRoot,
       kNobody, kWhileTheMenuWaits, false},
      {"in a shared folder inside a shared folder, another user's", kNested, kRoot, kNobody,
       kBeforeTheRun, false},
      {"middle, the running user's", kMiddle, kRoot, kRoot, kBeforeTheRun, true},
      {"middle, the folder owner's", kMiddle, kNobody, kNobody, kBeforeTheRun, true},
      {"through a link of root's, the folder owner's", kThroughLink, kNobody, kNobody,
       kBeforeTheRun, true},
      {"last, the folder owner's", kLast, kNobody, kNobody, kBeforeTheRun, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir home;    // where the program runs: root's
    TempDir shared;  // sticky, everyone may write
    TempDir victim;  // the file the planted link leads to
    ASSERT_EQ(chown(shared.path().c_str(), c.folderOwner, c.folderOwner), 0);
    ASSERT_EQ(chmod(shared.path().c_str(), 01777), 0);
    victim.write("data.txt", "A\nB\n");
    std::string folder = shared.path();  // the folder that holds the planted link
    if (c.position == kNested) {
      ASSERT_EQ(mkdir(shared.file("inner").c_str(), 01777), 0);
      ASSERT_EQ(chmod(shared.file("inner").c_str(), 01777), 0);
      ASSERT_EQ(chown(shared.file("inner").c_str(), c.folderOwner, c.folderOwner), 0);
      folder = shared.file("inner");
    }
    std::string link;  // the planted link
    std::string leadsTo;
    switch (c.position) {
      case kLast:
        link = folder + "/data.txt";
        leadsTo = victim.file("data.txt");
        ASSERT_EQ(symlink(link.c_str(), home.file("data.txt").c_str()), 0);
        break;
      case kMiddle:
      case kNested:
        link = folder + "/cat";
        leadsTo = victim.path();
        ASSERT_EQ(symlink((link + "/data.txt").c_str(), home.file("data.txt").c_str()), 0);
        break;
      case kThroughLink:
        link = folder + "/cat";
        leadsTo = victim.path();
        ASSERT_EQ(symlink(link.c_str(), home.file("hop").c_str()), 0);
        ASSERT_EQ(symlink("hop/data.txt", home.file("data.txt").c_str()), 0);
        break;
    }
    const auto plant = [&] {
      ASSERT_EQ(symlink(leadsTo.c_str(), link.c_str()), 0);
      ASSERT_EQ(lchown(link.c_str(), c.linkOwner, c.linkOwner), 0);
    };
    if (c.planted == kBeforeTheRun) plant();
    Session session(home.path());
    ASSERT_TRUE(session.waitForOutputEnding(kMenu, kTimeoutMs)) << session.output();
    if (c.planted == kWhileTheMenuWaits) plant();
    session.send("1\nC\nD\n0\n");
    const int status = session.waitForExit(kTimeoutMs);
    const std::string err = session.errors();
    EXPECT_TRUE(isLink(link));
    EXPECT_EQ(victim.entries(), std::vector<std::string>{"data.txt"});
    if (c.followed) {
      EXPECT_EQ(err, "");
      EXPECT_EQ(status, 0);
      EXPECT_EQ(victim.read("data.txt"), "A\nB\nC\nD\n");
      continue;
    }
    EXPECT_EQ(status, 1);
    EXPECT_EQ(victim.read("data.txt"), "A\nB\n");
    const std::string refused =
        "cannot follow the link " + link + ": " + std::string(std::strerror(EACCES));
    // Refused at the save, and at load too when it was there then; the
    // run's catalogue is kept beside data.txt.
    const std::string kept = "tracklist: data.txt not replaced: " + refused +
                             "; this run's catalogue is in data.conflict-1.txt\n";
    if (c.planted == kBeforeTheRun) {
      EXPECT_EQ(err, "tracklist: data.txt could not be read: " + refused +
                         "; it will not be replaced\n" + kept);
      EXPECT_EQ(home.read("data.conflict-1.txt"), "C\nD\n");
    } else {
      // What was loaded depends on where the path led before the link was
      // planted; the track this run added is there either way.
      EXPECT_EQ(err, kept);
      const std::string side = home.read("data.conflict-1.txt");
      EXPECT_TRUE(side == "A\nB\nC\nD\n" || side == "C\nD\n") << side;
    }
  }
}

// The controlling terminal of the process `pid`, as /proc shows it: 0 for
// none, -1 when it cannot be read.
long controllingTerminal(int pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // After the command's name, in parentheses: state, ppid, pgrp, session,
  // tty_nr.
  const size_t name = stat.rfind(')');
  if (name == std::string::npos) return -1;
  std::istringstream fields(stat.substr(name + 1));
  std::string state;
  long parent = 0;
  long group = 0;
  long session = 0;
  long terminal = -1;
  fields >> state >> parent >> group >> session >> terminal;
  return terminal;
}

// The process of the program under test that runs in `dir`; -1 if none.
int programIn(const std::string& dir) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto cwd = std::filesystem::read_symlink(entry.path() / "cwd", error);
    if (error || cwd != dir) continue;
    const auto exe = std::filesystem::read_symlink(entry.path() / "exe", error);
    if (!error && exe == linuxProgramPath()) return std::stoi(name);
  }
  return -1;
}

// A data.txt that is a link to a terminal is not opened at load: were it
// opened, by a run that leads a session with no controlling terminal, it
// would become the run's controlling terminal (and its signals the run's).
TEST(AccessTest, TerminalNamedDataTxtIsNeverTheRunsControllingTerminal) {
  if (windowsProgram()) GTEST_SKIP() << "POSIX terminals";
  if (programWrapped()) GTEST_SKIP() << "looks at the program's own process";
  if (!onPath("setsid")) SKIP_WITHOUT("setsid (util-linux)");
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0) << std::strerror(errno);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string terminal = ptsname(master);
  TempDir dir;
  ASSERT_EQ(symlink(terminal.c_str(), dir.file("data.txt").c_str()), 0);
  // setsid makes the program lead a session of its own (in a child, as the
  // program is started as its group's leader), and waits for it.
  Session session(Launch(dir.path()).command({"setsid", "--wait", linuxProgramPath()}));
  ASSERT_TRUE(session.waitForOutputEnding(kMenu, kTimeoutMs)) << session.output();
  EXPECT_EQ(session.errors(),
            "tracklist: data.txt could not be read: not a regular file; it will not be replaced\n");
  // The menu is written after the load: the load is over.
  const int program = programIn(dir.path());
  ASSERT_GT(program, 0);
  EXPECT_EQ(controllingTerminal(program), 0);
  session.send("0\n");
  EXPECT_EQ(session.waitForExit(kTimeoutMs), 1);
  close(master);
}

// ---- Groups

// Runs the program as nobody, whose own group is nogroup.
// Labels: root setpriv
class AsNobodyTest : public NobodyInOpenFolderTest {
 protected:
  // The command that runs the program as nobody, in no other group, with
  // the umask 022.
  std::vector<std::string> asNobody() const {
    std::vector<std::string> command = nobody.prefix("");
    const std::vector<std::string> program = nobody.program();
    command.insert(command.end(), {"sh", "-c", "umask 022 && exec \"$0\""});
    command.insert(command.end(), program.begin(), program.end());
    return command;
  }
  Outcome run(const std::string& input) {
    return Launch(dir.path()).command(asNobody()).input(input).run();
  }
};

// The new file's group is data.txt's, whatever the system gives a new file
// in that folder (a set-group-ID folder gives its own group); where this
// user cannot give it data.txt's group, it gets no group access at all.
// The same for the file that keeps a catalogue beside data.txt.
TEST_F(AsNobodyTest, NewFileHasDataTxtsGroupOrNoGroupAccess) {
  enum Save { kReplaced, kKeptBeside };
  struct Case {
    const char* label;
    mode_t folderMode;
    gid_t folderGroup;
    gid_t fileGroup;
    mode_t fileMode;
    Save save;
    gid_t group;  // of the file the save writes
    mode_t mode;
  };
  const Case cases[] = {
      {"plain folder, the user's own group", 0777, kNogroup, kNogroup, 0660, kReplaced, kNogroup,
       0660},
      {"set-group-ID folder, the user's own group", 02777, kTeam, kNogroup, 0660, kReplaced,
       kNogroup, 0660},
      {"plain folder, a group the user is not in", 0777, kNogroup, kOtherTeam, 0664, kReplaced,
       kNogroup, 0604},
      {"set-group-ID folder, a group the user is not in", 02777, kTeam, kOtherTeam, 0664, kReplaced,
       kTeam, 0604},
      {"set-group-ID folder, the user's own group, kept beside", 02777, kTeam, kNogroup, 0660,
       kKeptBeside, kNogroup, 0640},
      {"set-group-ID folder, a group the user is not in, kept beside", 02777, kTeam, kOtherTeam,
       0664, kKeptBeside, kTeam, 0604},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir folder;
    ASSERT_EQ(chown(folder.path().c_str(), kRoot, c.folderGroup), 0);
    ASSERT_EQ(chmod(folder.path().c_str(), c.folderMode), 0);
    folder.write("data.txt", "A\nB\n");
    ASSERT_EQ(chown(folder.file("data.txt").c_str(), kNobody, c.fileGroup), 0);
    ASSERT_EQ(chmod(folder.file("data.txt").c_str(), c.fileMode), 0);
    Session session(Launch(folder.path()).command(asNobody()));
    ASSERT_TRUE(session.waitForOutputEnding(kMenu, kTimeoutMs)) << session.output();
    if (c.save == kKeptBeside) {
      // Changed since the run loaded it, in place, so its access stays.
      ASSERT_EQ(shell("printf 'X\\nY\\n' >> '" + folder.file("data.txt") + "'"), 0);
    }
    session.send("1\nC\nD\n0\n");
    const int status = session.waitForExit(kTimeoutMs);
    const std::string err = session.errors();
    std::string saved = folder.file("data.txt");
    if (c.save == kReplaced) {
      EXPECT_EQ(err, "");
      EXPECT_EQ(status, 0);
      EXPECT_EQ(folder.read("data.txt"), "A\nB\nC\nD\n");
    } else {
      EXPECT_EQ(status, 1);
      EXPECT_NE(err.find("data.conflict-1.txt"), std::string::npos) << err;
      saved = folder.file("data.conflict-1.txt");
      EXPECT_EQ(folder.read("data.conflict-1.txt"), "A\nB\nC\nD\n");
    }
    EXPECT_EQ(groupOf(saved), c.group);
    EXPECT_EQ(modeOf(saved), c.mode);
  }
}

// On a file system mounted with grpid every new file takes its folder's
// group, as in a set-group-ID folder.
// Labels: loop
TEST_F(AsNobodyTest, GrpidMountGivesTheFolderGroupWhichTheSaveDoesNotKeep) {
  const Ext4Image image("", "grpid");
  if (!image.missing().empty()) SKIP_WITHOUT(image.missing());
  const std::string mnt = image.mnt();
  ASSERT_EQ(chown(mnt.c_str(), kRoot, kTeam), 0);
  ASSERT_EQ(chmod(mnt.c_str(), 0777), 0);
  ASSERT_EQ(shell("printf 'A\\nB\\n' > '" + mnt + "/data.txt'"), 0);
  ASSERT_EQ(chown((mnt + "/data.txt").c_str(), kNobody, kNogroup), 0);
  ASSERT_EQ(chmod((mnt + "/data.txt").c_str(), 0660), 0);
  const Outcome outcome = Launch(mnt).command(asNobody()).input("1\nC\nD\n0\n").run();
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.exitCode, 0);
  EXPECT_EQ(groupOf(mnt + "/data.txt"), kNogroup);
  EXPECT_EQ(modeOf(mnt + "/data.txt"), 0660u);
}

// ---- Access control lists and attributes

// Labels: acl
class AttributesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (windowsProgram()) GTEST_SKIP() << "POSIX access control lists";
    if (!onPath("setfacl") || !onPath("getfacl")) SKIP_WITHOUT("setfacl and getfacl (acl)");
    // The test folder's file system must keep them.
    dir.write("probe", "");
    if (shell("setfacl -m u:nobody:r '" + dir.file("probe") + "' 2>/dev/null") != 0) {
      SKIP_WITHOUT("a file system with access control lists");
    }
    unlink(dir.file("probe").c_str());
  }
  TempDir dir;
};

// data.txt's access control list, its SELinux label and its user
// attributes go to the new file as they were, byte for byte; a new file
// that the folder's default list would open to others gets none.
TEST_F(AttributesTest, AccessListsAndAttributesAreKeptByteForByte) {
  struct Case {
    const char* label;
    std::string acl;        // setfacl --set for data.txt; empty for none
    std::string folderAcl;  // setfacl -d --set for the folder; empty for none
    std::string userName;   // a user attribute of data.txt, if not empty
    std::string userValue;
  };
  const Case cases[] = {
      {"a named user and a mask narrower than the group's bits",
       "u::rw-,u:nobody:r--,g::---,m::r--,o::---", "", "", ""},
      {"named users and groups", "u::rw-,u:nobody:rw-,g::r--,g:nogroup:r--,m::rw-,o::r--", "", "",
       ""},
      {"no list, in a folder whose default list would open a new file", "",
       "u::rw-,u:nobody:rw-,g::rw-,m::rw-,o::---", "", ""},
      {"a list, in a folder with another default list", "u::rw-,u:nobody:r--,g::---,m::r--,o::---",
       "u::rw-,u:daemon:rw-,g::rw-,m::rw-,o::rw-", "", ""},
      {"a user attribute", "", "", "user.origin", "the lanterns' catalogue"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    if (!c.folderAcl.empty()) {
      ASSERT_EQ(shell("setfacl -d --set '" + c.folderAcl + "' '" + dir.path() + "'"), 0);
    }
    // Written before the folder's default list can give it one.
    TempDir plain;
    plain.write("data.txt", "A\nB\n");
    ASSERT_EQ(rename(plain.file("data.txt").c_str(), dir.file("data.txt").c_str()), 0);
    ASSERT_EQ(chmod(dir.file("data.txt").c_str(), 0640), 0);
    if (!c.acl.empty()) {
      ASSERT_EQ(shell("setfacl --set '" + c.acl + "' '" + dir.file("data.txt") + "'"), 0);
    }
    if (!c.userName.empty()) {
      ASSERT_EQ(setxattr(dir.file("data.txt").c_str(), c.userName.c_str(), c.userValue.data(),
                         c.userValue.size(), 0),
                0)
          << std::strerror(errno);
    }
    const std::string getfacl = "getfacl -cp data.txt";
    const std::string listBefore = outputOf(dir.path(), getfacl);
    const Attribute aclBefore = attributeOf(dir.file("data.txt"), "system.posix_acl_access");
    const Attribute labelBefore = attributeOf(dir.file("data.txt"), "security.selinux");
    const mode_t modeBefore = modeOf(dir.file("data.txt"));

    const Outcome outcome = Launch(dir.path()).linuxProgram().input("1\nC\nD\n0\n").run();
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.exitCode, 0);
    EXPECT_EQ(dir.read("data.txt"), "A\nB\nC\nD\n");
    EXPECT_EQ(outputOf(dir.path(), getfacl), listBefore);
    const Attribute aclAfter = attributeOf(dir.file("data.txt"), "system.posix_acl_access");
    EXPECT_EQ(aclAfter.present, aclBefore.present);
    EXPECT_TRUE(aclAfter.value == aclBefore.value) << "the list's bytes differ";
    const Attribute labelAfter = attributeOf(dir.file("data.txt"), "security.selinux");
    EXPECT_EQ(labelAfter.present, labelBefore.present);
    EXPECT_EQ(labelAfter.value, labelBefore.value);
    EXPECT_EQ(modeOf(dir.file("data.txt")), modeBefore);
    if (!c.userName.empty()) {
      const Attribute user = attributeOf(dir.file("data.txt"), c.userName);
      EXPECT_TRUE(user.present);
      EXPECT_EQ(user.value, c.userValue);
    }
  }
}

// Where data.txt's list cannot be given to the new file, data.txt is not
// replaced by a file that grants more: the catalogue goes beside it, in a
// file for this user alone.
// Labels: strace
TEST_F(AttributesTest, ListThatCannotBeCopiedKeepsTheCatalogueBeside) {
  if (programWrapped()) GTEST_SKIP() << "a trace would follow the wrapper";
  if (!onPath("strace")) SKIP_WITHOUT("strace");
  dir.write("data.txt", "A\nB\n");
  ASSERT_EQ(chmod(dir.file("data.txt").c_str(), 0640), 0);
  ASSERT_EQ(shell("setfacl --set 'u::rw-,u:nobody:r--,g::---,m::r--,o::---' '" +
                  dir.file("data.txt") + "'"),
            0);
  const std::string listBefore = outputOf(dir.path(), "getfacl -cp data.txt");
  const Outcome outcome =
      Launch(dir.path())
          .linuxProgram()
          .input("1\nC\nD\n0\n")
          .through(traced({"-f", "-o", "/dev/null", "-e", "inject=fsetxattr,setxattr:error=EPERM"}))
          .run();
  EXPECT_EQ(outcome.exitCode, 1);
  EXPECT_EQ(lineCount(outcome.err), 1) << outcome.err;
  EXPECT_NE(outcome.err.find("data.txt not replaced: cannot give the attribute "
                             "system.posix_acl_access to "),
            std::string::npos)
      << outcome.err;
  EXPECT_NE(outcome.err.find(std::strerror(EPERM)), std::string::npos) << outcome.err;
  EXPECT_NE(outcome.err.find("this run's catalogue is in data.conflict-1.txt"), std::string::npos)
      << outcome.err;
  EXPECT_EQ(dir.read("data.txt"), "A\nB\n");
  EXPECT_EQ(outputOf(dir.path(), "getfacl -cp data.txt"), listBefore);
  EXPECT_EQ(dir.read("data.conflict-1.txt"), "A\nB\nC\nD\n");
  EXPECT_EQ(modeOf(dir.file("data.conflict-1.txt")), 0600u);
  EXPECT_FALSE(attributeOf(dir.file("data.conflict-1.txt"), "system.posix_acl_access").present);
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"data.conflict-1.txt", "data.txt"}));
}

// ---- Windows attributes

// Runs Windows's attrib in `dir` under Wine with `options` (none: shows
// them) on data.txt.
Outcome attrib(const std::string& dir, const std::vector<std::string>& options) {
  std::vector<std::string> command = {"wine", "cmd", "/c", "attrib"};
  command.insert(command.end(), options.begin(), options.end());
  command.emplace_back("data.txt");
  return Launch(dir).command(command).run();
}

// The attributes that attrib shows for data.txt in `dir`: the letters
// before its path.
std::string windowsAttributes(const std::string& dir) {
  const std::string line = attrib(dir, {}).out;
  const size_t path = line.find(":\\");
  if (path == std::string::npos || path < 1) return "(no attributes: " + line + ")";
  std::string letters;
  for (char c : line.substr(0, path - 1)) {
    if (c != ' ') letters += c;
  }
  return letters;
}

// The Windows save keeps data.txt's hidden and system attributes.
TEST(WindowsAccessTest, AttributesAreKept) {
  if (!windowsProgram()) GTEST_SKIP() << "Windows file attributes";
  struct Case {
    const char* label;
    std::vector<std::string> set;  // attrib's options
    std::string shown;
  };
  const Case cases[] = {
      {"hidden", {"+h"}, "AH"},
      {"system", {"+s"}, "AS"},
      {"hidden and system", {"+h", "+s"}, "ASH"},
      {"none but archive", {}, "A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    dir.write("data.txt", "A\nB\n");
    // One at a time: Wine's attrib takes one.
    for (const std::string& option : c.set) {
      ASSERT_EQ(attrib(dir.path(), {option}).exitCode, 0);
    }
    ASSERT_EQ(windowsAttributes(dir.path()), c.shown);
    const Outcome outcome = runProgram(dir.path(), "1\nC\nD\n0\n");
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.exitCode, 0);
    EXPECT_EQ(dir.read("data.txt"), nl("A\nB\nC\nD\n"));
    EXPECT_EQ(windowsAttributes(dir.path()), c.shown);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"data.txt"});
  }
}

// ---- Error lines

// The bytes of a name that would reach the terminal as a command, or
// reorder, break or hide what the line seems to say, are spelled out as
// \xHH.
TEST(AccessTest, NameWithTerminalControlsIsSpelledOut) {
  if (windowsProgram()) GTEST_SKIP() << "a POSIX link holds any bytes";
  struct Case {
    const char* label;
    std::string raw;
    std::string shown;
  };
  const Case cases[] = {
      {"CSI as one byte, 0x9B", "\x9B", "\\x9B"},
      {"DEL", "\x7F", "\\x7F"},
      {"RIGHT-TO-LEFT OVERRIDE, U+202E", "\xE2\x80\xAE", "\\xE2\\x80\\xAE"},
      {"ARABIC LETTER MARK, U+061C", "\xD8\x9C", "\\xD8\\x9C"},
      {"LINE SEPARATOR, U+2028", "\xE2\x80\xA8", "\\xE2\\x80\\xA8"},
      {"PARAGRAPH SEPARATOR, U+2029", "\xE2\x80\xA9", "\\xE2\\x80\\xA9"},
      {"ZERO WIDTH NO-BREAK SPACE, U+FEFF", "\xEF\xBB\xBF", "\\xEF\\xBB\\xBF"},
      {"all three in one name",
       "a\x9B"
       "b\x7F"
       "c\xE2\x80\xAE"
       "txt.exe",
       "a\\x9Bb\\x7Fc\\xE2\\x80\\xAEtxt.exe"},
      {"printable UTF-8 as it is", "caf\xC3\xA9", "caf\xC3\xA9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    ASSERT_EQ(symlink(("no-" + c.raw + "/data.txt").c_str(), dir.file("data.txt").c_str()), 0);
    // A track added, so that the run has a catalogue of its own to report on.
    const Outcome outcome = Launch(dir.path()).linuxProgram().input("1\nC\nD\n0\n").run();
    EXPECT_EQ(outcome.exitCode, 1);
    EXPECT_EQ(lineCount(outcome.err), 1) << outcome.err;
    EXPECT_NE(outcome.err.find("no-" + c.shown), std::string::npos) << outcome.err;
    if (c.raw != c.shown) {
      EXPECT_EQ(outcome.err.find(c.raw), std::string::npos) << outcome.err;
    }
  }
}

}  // namespace
