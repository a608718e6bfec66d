// SPDX-License-Identifier: MIT
// The save's lock and its check for a change since the load, as another
// run, another user or an unlucky moment would try them: two saves at once
// never both succeed with one's catalogue gone, whatever locks the file
// system has; nobody who may only read holds a save off; and a rewrite that
// keeps the file's size is seen whatever its times say.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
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

const char kLockFile[] = "data.txt.lock";

std::string adding(const std::string& name) {
  return "1\n" + name + "\nBy " + name + "\n0\n";
}
std::string record(const std::string& name) {
  return name + "\nBy " + name + "\n";
}

const std::string kDialogue = kMenu + kAdded + kMenu;

// Expects the line of a save that kept its catalogue in data.conflict-1.txt
// because data.txt had changed.
void expectKeptBeside(int exitCode, const std::string& err) {
  EXPECT_EQ(exitCode, 1);
  EXPECT_EQ(lineCount(err), 1) << err;
  EXPECT_NE(err.find("data.conflict-1.txt"), std::string::npos) << err;
  EXPECT_NE(err.find("changed since"), std::string::npos) << err;
}

// The byte of data.txt that every save locks, 1 TiB in.
constexpr off_t kSaveLockByte = off_t{1} << 40;

// A save's lock taken as the program takes it, by another program: an open
// file description's write lock on one byte of the file, far past its end.
class HeldLock {
 public:
  explicit HeldLock(const std::string& path) : fd_(open(path.c_str(), O_RDWR | O_CLOEXEC)) {
    struct flock byte {};
    byte.l_type = F_WRLCK;
    byte.l_whence = SEEK_SET;
    byte.l_start = kSaveLockByte;
    byte.l_len = 1;
    held_ = fd_ >= 0 && fcntl(fd_, F_OFD_SETLK, &byte) == 0;
  }
  ~HeldLock() { release(); }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;

  bool held() const { return held_; }
  void release() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  bool held_ = false;
};

// A run of the Linux program (or of the program under test: the Windows
// program under Wine, for the preset that tests it) in the background,
// under strace with `options`, whose process number is known so that a
// stop that an injected signal makes can be ended. (No shell goes between,
// since faults injected into the program would be injected into the shell
// too.)
class BackgroundRun {
 public:
  enum class Program { kLinux, kUnderTest };

  BackgroundRun(const TempDir& dir, const std::string& input,
                const std::vector<std::string>& options, Program program = Program::kLinux) {
    // Each line of the trace starts with the process's number.
    std::vector<std::string> prefix = {"-f", "-o", scratch_.file("trace")};
    prefix.insert(prefix.end(), options.begin(), options.end());
    prefix = traced(prefix);
    thread_ = std::thread([this, &dir, input, prefix, program] {
      Launch launch(dir.path());
      if (program == Program::kLinux) launch.linuxProgram();
      outcome_ = launch.input(input).through(prefix).run();
      done_ = true;
    });
  }
  ~BackgroundRun() {
    if (!thread_.joinable()) return;
    if (!done_ && pid() > 0) kill(pid(), SIGKILL);
    thread_.join();
  }
  BackgroundRun(const BackgroundRun&) = delete;
  BackgroundRun& operator=(const BackgroundRun&) = delete;

  // Waits for the run to stop at an injected STOP. False if it ended first.
  bool waitUntilStopped() {
    return eventually(
               [this] {
                 return done_ || scratch_.read("trace").find("--- stopped by SIGSTOP ---") !=
                                     std::string::npos;
               },
               kTimeoutMs) &&
           !done_;
  }

  // Lets a stopped run go on and waits for it to end.
  Outcome resume() {
    if (pid() > 0) kill(pid(), SIGCONT);
    thread_.join();
    return outcome_;
  }

 private:
  int pid() const { return std::atoi(scratch_.read("trace").c_str()); }

  TempDir scratch_;
  std::thread thread_;
  std::atomic<bool> done_{false};
  Outcome outcome_;
};

// Labels: strace
class TwoSavesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (windowsProgram()) GTEST_SKIP() << "traces the Linux program";
    if (programWrapped()) GTEST_SKIP() << "a trace would follow the wrapper";
    if (!onPath("strace")) SKIP_WITHOUT("strace");
  }
};

// A first save stopped inside its save, holding its lock; a second run,
// loaded before it, saves meanwhile. The second waits, touching nothing,
// for as long as the first is stopped, then finds the first's catalogue in
// data.txt and keeps its own beside it. The lock is data.txt's own: no file
// is made for it. Where the file system has no byte-range locks at all
// (every fcntl lock refused in both runs), the lock file that the first
// made keeps the second out all the same. (Runs that can take byte-range
// locks and runs that cannot, in one folder, do not exclude each other, as
// the manual says.)
TEST_F(TwoSavesTest, SecondSaveWaitsForTheFirstsLockAndSeesItsCatalogue) {
  struct Case {
    const char* label;
    std::string stop;               // where the first stops
    std::vector<std::string> both;  // strace options for both runs
    bool renamed;                   // the first's catalogue in place as it stops
  };
  const Case cases[] = {
      {"the first's new file flushed", "inject=fsync:signal=STOP:when=1", {}, false},
      {"the first's new file renamed into place", "inject=rename:signal=STOP:when=1", {}, true},
      {"no byte-range locks in either run",
       "inject=fsync:signal=STOP:when=1",
       {"-e", "inject=fcntl:error=ENOLCK"},
       false},
      {"no byte-range locks, the first's file renamed",
       "inject=rename:signal=STOP:when=1",
       {"-e", "inject=fcntl:error=EOPNOTSUPP"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    dir.write("data.txt", kOld);
    std::vector<std::string> second = traced({"-o", "/dev/null"});
    second.insert(second.end(), c.both.begin(), c.both.end());
    second.push_back(linuxProgramPath());
    Session later(Launch(dir.path()).command(second));
    ASSERT_TRUE(later.waitForOutputEnding(kMenu, kTimeoutMs)) << later.output();

    std::vector<std::string> options = {"-e", c.stop};
    options.insert(options.end(), c.both.begin(), c.both.end());
    BackgroundRun earlier(dir, adding("FromA"), options);
    ASSERT_TRUE(earlier.waitUntilStopped()) << "the first run's save did not stop";
    const bool lockFile = !c.both.empty();
    const std::vector<std::string> during = dir.entries();
    ASSERT_EQ(during.size(), (c.renamed ? 1u : 2u) + (lockFile ? 1u : 0u));
    EXPECT_EQ(during.back() == kLockFile, lockFile) << during.back();
    const std::string first = c.renamed ? kOld + record("FromA") : kOld;
    EXPECT_EQ(dir.read("data.txt"), first);

    later.send(adding("FromB"));
    ASSERT_TRUE(later.waitForOutputEnding(kDialogue, kTimeoutMs)) << later.output();
    // The second run is in its save now. For two seconds, a long time
    // beside a save, it must do nothing at all.
    sleep(2);
    EXPECT_EQ(dir.entries(), during);
    EXPECT_EQ(dir.read("data.txt"), first);

    const Outcome firstOutcome = earlier.resume();
    const int secondExit = later.waitForExit(kTimeoutMs);
    EXPECT_EQ(firstOutcome.exitCode, 0) << firstOutcome.err;
    EXPECT_EQ(firstOutcome.err, "");
    expectKeptBeside(secondExit, later.errors());
    EXPECT_EQ(dir.read("data.txt"), kOld + record("FromA"));
    EXPECT_EQ(dir.read("data.conflict-1.txt"), kOld + record("FromB"));
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"data.conflict-1.txt", "data.txt"}));
  }
}

// Where the file system has no byte-range locks, a lock file that a killed
// save left cannot be told from one that a save holds: the save waits for
// it, then keeps its catalogue beside data.txt and names the lock file, so
// that it can be removed. Nothing is lost, and nothing is saved over. A run
// that can take byte-range locks never looks at it, and saves.
TEST_F(TwoSavesTest, LockFileLeftWhereNoLocksAreIsNamedAndNothingIsLost) {
  const std::vector<std::string> noLocks = {"-e", "inject=fcntl:error=ENOLCK"};
  const auto lockless = [&](const TempDir& dir, const std::string& input,
                            std::vector<std::string> options) {
    options.insert(options.begin(), {"-o", "/dev/null"});
    options.insert(options.end(), noLocks.begin(), noLocks.end());
    return Launch(dir.path()).linuxProgram().input(input).through(traced(options)).run();
  };
  TempDir dir;
  dir.write("data.txt", kOld);
  lockless(dir, adding("Killed"), {"-e", "inject=rename:signal=KILL:when=1"});
  ASSERT_EQ(dir.entries().back(), kLockFile) << "the killed save left no lock file";

  const Outcome outcome = lockless(dir, adding("Mine"), {});
  EXPECT_EQ(outcome.out, kDialogue);
  EXPECT_EQ(outcome.exitCode, 1);
  EXPECT_EQ(lineCount(outcome.err), 1) << outcome.err;
  EXPECT_NE(outcome.err.find(kLockFile), std::string::npos) << outcome.err;
  EXPECT_NE(outcome.err.find("remove it"), std::string::npos) << outcome.err;
  EXPECT_NE(outcome.err.find("data.conflict-1.txt"), std::string::npos) << outcome.err;
  EXPECT_EQ(dir.read("data.txt"), kOld);
  EXPECT_EQ(dir.read("data.conflict-1.txt"), kOld + record("Mine"));

  const Outcome withLocks = runProgram(dir.path(), adding("Locked"));
  EXPECT_EQ(withLocks.exitCode, 0) << withLocks.err;
  EXPECT_EQ(withLocks.err, "");
  EXPECT_EQ(dir.read("data.txt"), kOld + record("Locked"));
  EXPECT_EQ(dir.entries().back(), kLockFile);

  // Once it is removed, the next save goes ahead.
  unlink(dir.file(kLockFile).c_str());
  const Outcome next = lockless(dir, adding("Next"), {});
  EXPECT_EQ(next.exitCode, 0) << next.err;
  EXPECT_EQ(dir.read("data.txt"), kOld + record("Locked") + record("Next"));
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"data.conflict-1.txt", "data.txt"}));
}

// Two first saves at once, where there was no data.txt: the first, stopped
// with its new file written, finds when it goes on that the second has
// made data.txt meanwhile, and keeps its own catalogue beside it rather
// than replace it.
TEST_F(TwoSavesTest, FirstSavesAtOnceKeepBothCatalogues) {
  TempDir dir;
  BackgroundRun earlier(dir, adding("FromA"), {"-e", "inject=fsync:signal=STOP:when=1"});
  ASSERT_TRUE(earlier.waitUntilStopped()) << "the first run's save did not stop";
  const Outcome second = runProgram(dir.path(), adding("FromB"));
  EXPECT_EQ(second.exitCode, 0) << second.err;
  const Outcome first = earlier.resume();
  expectKeptBeside(first.exitCode, first.err);
  EXPECT_EQ(dir.read("data.txt"), record("FromB"));
  EXPECT_EQ(dir.read("data.conflict-1.txt"), record("FromA"));
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"data.conflict-1.txt", "data.txt"}));
}

// Another program holds the save's lock for a while: the save waits for it
// (a wait of 10 seconds, well past the few here), and once it is let go
// saves with status 0, with what data.txt is then: a chmod made while it
// waited is kept.
TEST(LockWaitTest, LockHeldForAWhileIsWaitedFor) {
  struct Case {
    const char* label;
    int holdMs;
    mode_t modeMeanwhile;  // 0: left as it was, 0644
  };
  const Case cases[] = {
      {"held for four seconds", 4000, 0},
      {"a chmod 600 while the save waits", 500, 0600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Wine's LockFileEx honours a Linux program's lock; a mode it keeps not.
    if (windowsProgram() && c.modeMeanwhile != 0) continue;
    TempDir dir;
    dir.write("data.txt", nl(kOld));
    ASSERT_EQ(chmod(dir.file("data.txt").c_str(), 0644), 0);
    HeldLock lock(dir.file("data.txt"));
    ASSERT_TRUE(lock.held());
    Outcome outcome;
    std::thread run([&] { outcome = runProgram(dir.path(), adding("Mine")); });
    // Open in the program too (and in Wine's server, for the Windows
    // program): it waits for the lock.
    const bool waiting =
        eventually([&] { return processesWithOpen(dir.file("data.txt")) >= 2; }, kTimeoutMs);
    if (c.modeMeanwhile != 0) chmod(dir.file("data.txt").c_str(), c.modeMeanwhile);
    usleep(static_cast<useconds_t>(c.holdMs) * 1000);
    EXPECT_EQ(dir.read("data.txt"), nl(kOld));
    lock.release();
    run.join();
    ASSERT_TRUE(waiting) << "the save never waited for the lock";
    EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.out, nl(kDialogue));
    EXPECT_EQ(dir.read("data.txt"), nl(kOld + record("Mine")));
    if (!windowsProgram()) {
      EXPECT_EQ(modeOf(dir.file("data.txt")), c.modeMeanwhile != 0 ? c.modeMeanwhile : 0644);
    }
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"data.txt"});
  }
}

// Runs the program as the unprivileged user "nobody", or takes locks as
// nobody, for what a user who may only read can do to the owner's save.
// Labels: root setpriv
class NobodyTest : public LinuxAsNobodyTest {
 protected:
  Outcome runAsNobody(const std::string& input) {
    return Launch(dir.path()).input(input).as(nobody).run();
  }
  TempDir dir;
};

// A folder that its owner may write but not read (mode 0300): the save
// needs no listing of it, and neither its lock nor its flush stops it.
TEST_F(NobodyTest, FolderThatMayBeWrittenButNotReadIsSavedInto) {
  dir.write("data.txt", kOld);
  ASSERT_EQ(chown(dir.file("data.txt").c_str(), 65534, 65534), 0);
  ASSERT_EQ(chown(dir.path().c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod(dir.path().c_str(), 0300), 0);
  for (const char* name : {"FromA", "FromB"}) {
    SCOPED_TRACE(name);
    const Outcome outcome = runAsNobody(adding(name));
    EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
    EXPECT_EQ(outcome.err, "");
  }
  EXPECT_EQ(dir.read("data.txt"), kOld + record("FromA") + record("FromB"));
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"data.txt"});
}

// A save by another user killed at its rename (the owner's, or root's, as
// with sudo) leaves its new file, and a lock file that an earlier version
// of the program left stands there too: a user who may write data.txt,
// through the other bits, an access list or as its owner, saves at once,
// with status 0, and clears the killed save's new file.
// Labels: strace acl
TEST_F(NobodyTest, SaveKilledByAnotherUserKeepsNoSaveOut) {
  SKIP_UNLESS_TRACEABLE();
  struct Case {
    const char* label;
    uid_t owner;      // of data.txt and of the folder
    mode_t dataMode;  // data.txt's
    bool accessList;  // nobody may write data.txt by an access list
  };
  const Case cases[] = {
      {"nobody writes data.txt through the other bits", 0, 0666, false},
      {"nobody writes data.txt through an access list", 0, 0644, true},
      {"nobody's own data.txt, after root's save", OtherUser::kUid, 0644, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.accessList && !onPath("setfacl")) {
      EXPECT_FALSE(toolsRequired()) << "this run requires setfacl (acl)";
      continue;
    }
    TempDir folder;
    folder.write("data.txt", kOld);
    folder.write(kLockFile, "");
    ASSERT_EQ(chmod(folder.file(kLockFile).c_str(), 0600), 0);
    ASSERT_EQ(chmod(folder.file("data.txt").c_str(), c.dataMode), 0);
    ASSERT_EQ(chown(folder.file("data.txt").c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(chown(folder.path().c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(chmod(folder.path().c_str(), c.owner == 0 ? 0777 : 0755), 0);
    if (c.accessList) {
      ASSERT_EQ(shell("setfacl -m u:nobody:rw '" + folder.file("data.txt") + "'"), 0);
    }
    Launch(folder.path())
        .linuxProgram()
        .input(adding("Killed"))
        .through(traced({"-o", "/dev/null", "-e", "inject=rename:signal=KILL:when=1"}))
        .run();
    ASSERT_EQ(folder.entries().size(), 3u) << "the killed save left no new file";

    const Outcome outcome = Launch(folder.path()).input(adding("Mine")).as(nobody).run();
    EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(folder.read("data.txt"), kOld + record("Mine"));
    EXPECT_EQ(folder.entries(), (std::vector<std::string>{"data.txt", kLockFile}));
  }
}

// Whatever stands under the lock file's name, put there by someone else (a
// read-only file, a FIFO, a folder, a link to a file or folder elsewhere, a
// hard link to a file elsewhere, a file that another program holds locked),
// it keeps no save out, and is never opened, written, followed or removed:
// the lock is data.txt's own.
TEST(LockFileTest, NothingUnderTheLockFilesNameKeepsASaveOut) {
  enum class Kind { kReadOnly, kFifo, kFolder, kLink, kDangling, kFolderLink, kHardLink, kLocked };
  const std::pair<const char*, Kind> cases[] = {
      {"a read-only file", Kind::kReadOnly},
      {"a FIFO", Kind::kFifo},
      {"a folder", Kind::kFolder},
      {"a link to a file elsewhere", Kind::kLink},
      {"a dangling link", Kind::kDangling},
      {"a link to a folder elsewhere", Kind::kFolderLink},
      {"a hard link to a file elsewhere", Kind::kHardLink},
      {"a file that another program holds locked", Kind::kLocked},
  };
  for (const auto& [label, kind] : cases) {
    SCOPED_TRACE(label);
    TempDir dir;
    TempDir elsewhere;
    TempDir folderElsewhere;
    dir.write("data.txt", nl(kOld));
    elsewhere.write("victim", "M someone else's\n");
    const std::string lock = dir.file(kLockFile);
    int held = -1;
    switch (kind) {
      case Kind::kReadOnly:
        dir.write(kLockFile, "M\n");
        ASSERT_EQ(chmod(lock.c_str(), 0444), 0);
        break;
      case Kind::kFifo:
        ASSERT_EQ(mkfifo(lock.c_str(), 0666), 0);
        break;
      case Kind::kFolder:
        ASSERT_EQ(mkdir(lock.c_str(), 0755), 0);
        break;
      case Kind::kLink:
        ASSERT_EQ(symlink(elsewhere.file("victim").c_str(), lock.c_str()), 0);
        break;
      case Kind::kDangling:
        ASSERT_EQ(symlink(elsewhere.file("none").c_str(), lock.c_str()), 0);
        break;
      case Kind::kFolderLink:
        ASSERT_EQ(symlink(folderElsewhere.path().c_str(), lock.c_str()), 0);
        break;
      case Kind::kHardLink:
        ASSERT_EQ(link(elsewhere.file("victim").c_str(), lock.c_str()), 0);
        break;
      case Kind::kLocked: {
        dir.write(kLockFile, "");
        held = open(lock.c_str(), O_RDWR | O_CLOEXEC);
        struct flock whole {};
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        ASSERT_EQ(fcntl(held, F_OFD_SETLK, &whole), 0);
        break;
      }
    }
    struct stat before {};
    ASSERT_EQ(lstat(lock.c_str(), &before), 0);

    const auto start = std::chrono::steady_clock::now();
    const Outcome outcome = runProgram(dir.path(), adding("Mine"));
    const auto waited = std::chrono::steady_clock::now() - start;
    if (held >= 0) close(held);
    EXPECT_EQ(outcome.out, nl(kDialogue));
    EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
    EXPECT_EQ(outcome.err, "");
    EXPECT_LT(waited, std::chrono::seconds(8)) << "the save waited for a lock that nobody held";
    EXPECT_EQ(dir.read("data.txt"), nl(kOld + record("Mine")));
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"data.txt", kLockFile}));
    struct stat after {};
    ASSERT_EQ(lstat(lock.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(elsewhere.read("victim"), "M someone else's\n");
    EXPECT_EQ(elsewhere.entries(), std::vector<std::string>{"victim"});
    EXPECT_EQ(folderElsewhere.entries(), std::vector<std::string>{});
  }
}

// Another user, who may write the shared sticky folder but not data.txt,
// keeps renaming files of their own over the lock file's name while a
// first save is held inside its save and a second saves: the second waits
// for the first all the same, then keeps its catalogue beside data.txt.
// Both catalogues are there.
// Labels: strace
TEST_F(NobodyTest, FilesSwappedUnderTheLockFilesNameLoseNothing) {
  SKIP_UNLESS_TRACEABLE();
  ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0);
  dir.write("data.txt", kOld);
  int stop[2];
  ASSERT_EQ(pipe2(stop, O_CLOEXEC), 0);
  const pid_t swapper = fork();
  if (swapper == 0) {
    close(stop[1]);
    if (setgroups(0, nullptr) != 0 || setgid(OtherUser::kGid) != 0 ||
        setuid(OtherUser::kUid) != 0) {
      _exit(1);
    }
    fcntl(stop[0], F_SETFL, O_NONBLOCK);
    const std::string fresh = dir.file("nobody's");
    const std::string lock = dir.file(kLockFile);
    char none = 0;
    // Until the test closes its end, 60 seconds at most.
    for (int i = 0; i < 60000 && read(stop[0], &none, 1) < 0; ++i) {
      const int fd = open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
      if (fd >= 0) close(fd);
      rename(fresh.c_str(), lock.c_str());
      usleep(1000);
    }
    _exit(0);
  }
  close(stop[0]);
  ASSERT_TRUE(eventually(
      [&] { return isLink(dir.file(kLockFile)) || modeOf(dir.file(kLockFile)) != 0; }, kTimeoutMs));

  Session later(dir.path());
  ASSERT_TRUE(later.waitForOutputEnding(kMenu, kTimeoutMs)) << later.output();
  BackgroundRun earlier(dir, adding("FromA"), {"-e", "inject=fsync:signal=STOP:when=1"});
  ASSERT_TRUE(earlier.waitUntilStopped()) << "the first run's save did not stop";
  later.send(adding("FromB"));
  ASSERT_TRUE(later.waitForOutputEnding(kDialogue, kTimeoutMs)) << later.output();
  sleep(1);
  EXPECT_EQ(dir.read("data.txt"), kOld);
  const Outcome first = earlier.resume();
  const int second = later.waitForExit(kTimeoutMs);
  close(stop[1]);
  waitpid(swapper, nullptr, 0);
  EXPECT_EQ(first.exitCode, 0) << first.err;
  expectKeptBeside(second, later.errors());
  EXPECT_EQ(dir.read("data.txt"), kOld + record("FromA"));
  EXPECT_EQ(dir.read("data.conflict-1.txt"), kOld + record("FromB"));
}

// Takes, as nobody, every lock that nobody can get on the folder `path`
// and on the files in it, and keeps them until `release` is closed at the
// other end (`held`, which the child closes); says how many it got on
// `ready`. In a child of this process.
pid_t holdEveryLockAsNobody(const std::string& folder, int ready, int release, int held) {
  const std::string data = folder + "/data.txt";
  const std::string lockFile = folder + "/" + kLockFile;
  const pid_t child = fork();
  if (child != 0) return child;
  // The other end of `release` is the parent's alone.
  close(held);
  if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(1);
  char got = 0;
  struct flock whole {};
  whole.l_whence = SEEK_SET;
  for (const std::string* path : {&folder, &data, &lockFile}) {
    for (const int flags : {O_RDWR, O_RDONLY, O_RDWR | O_CREAT, O_RDONLY | O_DIRECTORY}) {
      const int fd = open(path->c_str(), flags | O_NONBLOCK, 0644);
      if (fd < 0) continue;
      if (flock(fd, LOCK_EX | LOCK_NB) == 0 || flock(fd, LOCK_SH | LOCK_NB) == 0) ++got;
      for (const int type : {F_WRLCK, F_RDLCK}) {
        whole.l_type = static_cast<short>(type);
        if (fcntl(fd, F_OFD_SETLK, &whole) == 0) ++got;
      }
      // Kept open: a descriptor holds its locks.
    }
  }
  if (write(ready, &got, 1) != 1) _exit(1);
  char none = 0;
  while (read(release, &none, 1) > 0) {
  }
  _exit(0);
}

// Someone who may only read the folder takes every lock that the system
// lets them take on it and on its files: the owner's save is not held off
// for a moment, whether a killed save's lock file stands there or not.
TEST_F(NobodyTest, ReaderHoldingEveryLockItCanDelaysNothing) {
  for (const bool leftBehind : {false, true}) {
    SCOPED_TRACE(leftBehind ? "a killed save's lock file there" : "no lock file");
    TempDir folder;
    ASSERT_EQ(chmod(folder.path().c_str(), 0755), 0);
    folder.write("data.txt", kOld);
    ASSERT_EQ(chmod(folder.file("data.txt").c_str(), 0644), 0);
    // As a save makes it: for its owner alone.
    if (leftBehind) {
      folder.write(kLockFile, "");
      ASSERT_EQ(chmod(folder.file(kLockFile).c_str(), 0600), 0);
    }
    int ready[2];
    int release[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);
    const pid_t reader = holdEveryLockAsNobody(folder.path(), ready[1], release[0], release[1]);
    close(ready[1]);
    close(release[0]);
    char got = 0;
    ASSERT_EQ(read(ready[0], &got, 1), 1);
    close(ready[0]);
    // The folder and data.txt at least, by flock and by fcntl.
    EXPECT_GE(got, 2);

    // A save held off would wait 10 seconds, then keep its catalogue
    // beside data.txt and end with status 1.
    const Outcome outcome = runProgram(folder.path(), adding("Mine"));
    close(release[1]);
    waitpid(reader, nullptr, 0);
    EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(folder.read("data.txt"), kOld + record("Mine"));
    EXPECT_EQ(folder.entries(), std::vector<std::string>{"data.txt"});
  }
}

struct Times {
  ino_t file;
  timespec modified;
  timespec changed;
};

Times timesOf(const std::string& path) {
  struct stat info {};
  stat(path.c_str(), &info);
  return {info.st_ino, info.st_mtim, info.st_ctim};
}

bool sameTimes(const Times& a, const Times& b) {
  return a.file == b.file && a.modified.tv_sec == b.modified.tv_sec &&
         a.modified.tv_nsec == b.modified.tv_nsec && a.changed.tv_sec == b.changed.tv_sec &&
         a.changed.tv_nsec == b.changed.tv_nsec;
}

// A rewrite of the same size whose write time is put back, as a copying or
// syncing tool does: the bytes show it, on Windows too, where no change
// time betrays it to a program that reads only the write time.
TEST(SameSizeTest, RewriteWithItsWriteTimePutBackIsSeen) {
  TempDir dir;
  dir.write("data.txt", nl(kOld));
  Session run(dir.path());
  ASSERT_TRUE(run.waitForOutputEnding(nl(kMenu), kTimeoutMs)) << run.output();
  struct stat before {};
  ASSERT_EQ(stat(dir.file("data.txt").c_str(), &before), 0);
  const std::string rewritten = nl("Old\nArtisT\n");
  dir.write("data.txt", rewritten);
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, dir.file("data.txt").c_str(), times, 0), 0);
  run.send(adding("Mine"));
  run.waitForOutputEnding(nl(kDialogue), kTimeoutMs);
  const int exitCode = run.waitForExit(kTimeoutMs);
  expectKeptBeside(exitCode, run.errors());
  EXPECT_EQ(dir.read("data.txt"), rewritten);
  EXPECT_EQ(dir.read("data.conflict-1.txt"), nl(kOld + record("Mine")));
}

// An ext4 file system whose inodes have 128 bytes keeps its times in whole
// seconds, as ext2 and ext3, FAT and many network shares do.
// Labels: root loop
class CoarseTimesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (windowsProgram()) GTEST_SKIP() << "Linux file systems";
    if (programWrapped()) GTEST_SKIP() << "loop devices are for the plain program's runs";
    if (geteuid() != 0) SKIP_WITHOUT("root");
    image = std::make_unique<Ext4Image>("-I 128");
    if (!image->missing().empty()) SKIP_WITHOUT(image->missing());
  }
  std::unique_ptr<Ext4Image> image;
};

// Another program's rewrite of the same size in the second of the load has
// the file's times and number as they were: only the bytes can tell.
TEST_F(CoarseTimesTest, SameSizeRewriteInTheSameSecondIsSeen) {
  const std::string mnt = image->mnt();
  struct Case {
    const char* label;
    bool anew;  // removed and made again, taking its file number
  };
  for (const Case& c : {Case{"rewritten in place", false},
                        Case{"removed and written anew under its old number", true}}) {
    ASSERT_EQ(shell("rm -rf '" + mnt + "'/*"), 0);
    const std::string path = mnt + "/data.txt";
    SCOPED_TRACE(c.label);
    for (int attempt = 0;; ++attempt) {
      ASSERT_LT(attempt, 5) << "no rewrite kept data.txt's number and times";
      timespec now{};
      do {
        usleep(1000);
        clock_gettime(CLOCK_REALTIME, &now);
      } while (now.tv_nsec > 100000000);
      ASSERT_EQ(shell("printf 'Old\\nArtist\\n' > '" + path + "'"), 0);
      const Times loaded = timesOf(path);
      Session run(mnt);
      ASSERT_TRUE(run.waitForOutputEnding(kMenu, kTimeoutMs)) << run.output();
      if (c.anew) unlink(path.c_str());
      ASSERT_EQ(shell("printf 'Old\\nArtisT\\n' > '" + path + "'"), 0);
      if (!sameTimes(loaded, timesOf(path))) {
        run.endInput();
        run.waitForExit(kTimeoutMs);
        ASSERT_EQ(shell("rm -f '" + mnt + "'/*"), 0);
        continue;
      }
      run.send(adding("Mine"));
      run.waitForOutputEnding(kDialogue, kTimeoutMs);
      const int exitCode = run.waitForExit(kTimeoutMs);
      expectKeptBeside(exitCode, run.errors());
      EXPECT_EQ(shell("grep -q ArtisT '" + path + "'"), 0) << "the rewrite was saved over";
      EXPECT_EQ(shell("cmp -s '" + mnt + "/data.conflict-1.txt' - <<'EOF'\n" + kOld +
                      record("Mine") + "EOF"),
                0);
      break;
    }
  }
}

// The Linux and the Windows program saving into one folder, the Windows one
// under Wine, whose byte-range locks are the system's: the two take the
// same lock, in data.txt itself, and exclude each other as two saves of one
// program do.
// Labels under Wine: strace
class BothProgramsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!windowsProgram()) GTEST_SKIP() << "runs the Windows program beside the Linux one";
    if (!onPath("strace")) SKIP_WITHOUT("strace");
  }
};

// One program stopped inside its save, holding data.txt's lock, while the
// other, loaded before it, saves: the second waits, touching nothing, then
// finds the first's catalogue and keeps its own beside it. Each way round.
TEST_F(BothProgramsTest, SaveOfOneWaitsForTheOthersAndLosesNothing) {
  for (const bool windowsFirst : {false, true}) {
    SCOPED_TRACE(windowsFirst ? "the Windows program held, the Linux one saving"
                              : "the Linux program held, the Windows one saving");
    TempDir dir;
    dir.write("data.txt", kOld);
    Launch second(dir.path());
    if (windowsFirst) second.linuxProgram();
    // The Windows program writes CR LF.
    const auto as = [](bool windows, const std::string& text) { return windows ? nl(text) : text; };
    Session later(second);
    ASSERT_TRUE(later.waitForOutputEnding(as(!windowsFirst, kMenu), kTimeoutMs)) << later.output();

    BackgroundRun earlier(
        dir, adding("FromA"), {"-e", "inject=fsync:signal=STOP:when=1"},
        windowsFirst ? BackgroundRun::Program::kUnderTest : BackgroundRun::Program::kLinux);
    ASSERT_TRUE(earlier.waitUntilStopped()) << "the first program's save did not stop";
    const std::vector<std::string> during = dir.entries();
    EXPECT_EQ(during.size(), 2u);

    later.send(adding("FromB"));
    ASSERT_TRUE(later.waitForOutputEnding(as(!windowsFirst, kDialogue), kTimeoutMs))
        << later.output();
    // The second is in its save now: for two seconds it must do nothing.
    sleep(2);
    EXPECT_EQ(dir.entries(), during);
    EXPECT_EQ(dir.read("data.txt"), kOld);

    const Outcome first = earlier.resume();
    const int secondExit = later.waitForExit(kTimeoutMs);
    EXPECT_EQ(first.exitCode, 0) << first.err;
    EXPECT_EQ(first.err, "");
    expectKeptBeside(secondExit, later.errors());
    EXPECT_EQ(dir.read("data.txt"), as(windowsFirst, kOld + record("FromA")));
    EXPECT_EQ(dir.read("data.conflict-1.txt"), as(!windowsFirst, kOld + record("FromB")));
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"data.conflict-1.txt", "data.txt"}));
  }
}

// The lock holds off no reader: while the Linux program is stopped inside
// its save, holding data.txt's lock, the Windows program loads the file,
// lists it and finds a track in it.
TEST_F(BothProgramsTest, WindowsProgramReadsWhileTheLinuxSaveHoldsTheLock) {
  TempDir dir;
  dir.write("data.txt", kOld);
  BackgroundRun earlier(dir, adding("FromA"), {"-e", "inject=fsync:signal=STOP:when=1"});
  ASSERT_TRUE(earlier.waitUntilStopped()) << "the Linux program's save did not stop";

  const Outcome listed = runProgramWithArguments(dir.path(), {"--list"}, "");
  EXPECT_EQ(listed.exitCode, 0) << listed.err;
  EXPECT_EQ(listed.err, "");
  const Outcome linuxListed = Launch(dir.path()).linuxProgram().arguments({"--list"}).run();
  EXPECT_EQ(listed.out, nl(linuxListed.out));
  EXPECT_NE(listed.out.find("Old"), std::string::npos) << listed.out;

  Session reader(dir.path());
  reader.send("5\nOld\n");
  EXPECT_TRUE(reader.waitForOutputEnding(nl(found(0) + kMenu), kTimeoutMs)) << reader.output();
  const Outcome first = earlier.resume();
  EXPECT_EQ(first.exitCode, 0) << first.err;
  reader.send("0\n");
  EXPECT_EQ(reader.waitForExit(kTimeoutMs), 0) << reader.errors();
  EXPECT_EQ(dir.read("data.txt"), kOld + record("FromA"));
}

}  // namespace
