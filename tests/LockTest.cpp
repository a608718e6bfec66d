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

// Generous: the machine may be loaded, and nothing here waits on a clock
// but where a test says so.
constexpr int kTimeoutMs = 60000;

const std::string kOld = "Old\nArtist\n";
const char kLockFile[] = "data.txt.lock";

std::string adding(const std::string& name) {
  return "1\n" + name + "\nBy " + name + "\n0\n";
}
std::string record(const std::string& name) {
  return name + "\nBy " + name + "\n";
}

const std::string kDialogue = kMenu + kAdded + kMenu;

int lineCount(const std::string& text) {
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

mode_t modeOf(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// Expects the line of a save that kept its catalogue in data.conflict-1.txt
// because data.txt had changed.
void expectKeptBeside(int exitCode, const std::string& err) {
  EXPECT_EQ(exitCode, 1);
  EXPECT_EQ(lineCount(err), 1) << err;
  EXPECT_NE(err.find("data.conflict-1.txt"), std::string::npos) << err;
  EXPECT_NE(err.find("changed since"), std::string::npos) << err;
}

// A save's lock taken as the program takes it, by another program: an open
// file description's write lock on the lock file.
class HeldLock {
 public:
  explicit HeldLock(const std::string& path)
      : fd_(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    held_ = fd_ >= 0 && fcntl(fd_, F_OFD_SETLK, &whole) == 0;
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

// A run of the Linux program in the background, under strace with
// `options`, whose process number is known so that a stop that an injected
// signal makes can be ended. (No shell goes between, since faults
// injected into the program would be injected into the shell too.)
class BackgroundRun {
 public:
  BackgroundRun(const TempDir& dir, const std::string& input,
                const std::vector<std::string>& options) {
    // Each line of the trace starts with the process's number.
    std::vector<std::string> prefix = {"-f", "-o", scratch_.file("trace")};
    prefix.insert(prefix.end(), options.begin(), options.end());
    prefix = traced(prefix);
    thread_ = std::thread([this, &dir, input, prefix] {
      outcome_ = Launch(dir.path()).linuxProgram().input(input).through(prefix).run();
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
// data.txt and keeps its own beside it. Where the file system has no
// byte-range locks at all (every fcntl lock refused in both runs), the lock
// file that the first made keeps the second out all the same.
TEST_F(TwoSavesTest, SecondSaveWaitsForTheFirstsLockAndSeesItsCatalogue) {
  struct Case {
    const char* label;
    std::string stop;                          // where the first stops
    std::vector<std::string> both;             // strace options for both runs
    bool renamed;                              // the first's catalogue in place as it stops
    std::vector<std::string> firstOnly = {};   // and for the first alone
    std::vector<std::string> secondOnly = {};  // and for the second alone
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
      // Runs that can take byte-range locks and runs that cannot, in one
      // folder (an NFS client whose lock manager is down beside one whose
      // is up): each kind waits for the other.
      {"byte-range locks for the second run alone",
       "inject=fsync:signal=STOP:when=1",
       {},
       false,
       {"-e", "inject=fcntl:error=ENOLCK"}},
      {"byte-range locks for the first run alone",
       "inject=fsync:signal=STOP:when=1",
       {},
       false,
       {},
       {"-e", "inject=fcntl:error=ENOLCK"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    dir.write("data.txt", kOld);
    std::vector<std::string> second = traced({"-o", "/dev/null"});
    second.insert(second.end(), c.both.begin(), c.both.end());
    second.insert(second.end(), c.secondOnly.begin(), c.secondOnly.end());
    second.push_back(linuxProgramPath());
    Session later(Launch(dir.path()).command(second));
    ASSERT_TRUE(later.waitForOutputEnding(kMenu, kTimeoutMs)) << later.output();

    std::vector<std::string> options = {"-e", c.stop};
    options.insert(options.end(), c.both.begin(), c.both.end());
    options.insert(options.end(), c.firstOnly.begin(), c.firstOnly.end());
    BackgroundRun earlier(dir, adding("FromA"), options);
    ASSERT_TRUE(earlier.waitUntilStopped()) << "the first run's save did not stop";
    const std::vector<std::string> during = dir.entries();
    ASSERT_EQ(during.size(), c.renamed ? 2u : 3u);
    EXPECT_EQ(during.back(), kLockFile);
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
// that it can be removed. Nothing is lost, and nothing is saved over.
TEST_F(TwoSavesTest, LockFileLeftWhereNoLocksAreIsNamedAndNothingIsLost) {
  TempDir dir;
  dir.write("data.txt", kOld);
  dir.write(kLockFile, "");
  const Outcome outcome =
      Launch(dir.path())
          .linuxProgram()
          .input(adding("Mine"))
          .through(traced({"-o", "/dev/null", "-e", "inject=fcntl:error=ENOLCK"}))
          .run();
  EXPECT_EQ(outcome.out, kDialogue);
  EXPECT_EQ(outcome.exitCode, 1);
  EXPECT_EQ(lineCount(outcome.err), 1) << outcome.err;
  EXPECT_NE(outcome.err.find(kLockFile), std::string::npos) << outcome.err;
  EXPECT_NE(outcome.err.find("remove it"), std::string::npos) << outcome.err;
  EXPECT_NE(outcome.err.find("data.conflict-1.txt"), std::string::npos) << outcome.err;
  EXPECT_EQ(dir.read("data.txt"), kOld);
  EXPECT_EQ(dir.read("data.conflict-1.txt"), kOld + record("Mine"));
  // Once it is removed, the next save goes ahead.
  unlink(dir.file(kLockFile).c_str());
  const Outcome next = Launch(dir.path())
                           .linuxProgram()
                           .input(adding("Next"))
                           .through(traced({"-o", "/dev/null", "-e", "inject=fcntl:error=ENOLCK"}))
                           .run();
  EXPECT_EQ(next.exitCode, 0) << next.err;
  EXPECT_EQ(dir.read("data.txt"), kOld + record("Next"));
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
    HeldLock lock(dir.file(kLockFile));
    ASSERT_TRUE(lock.held());
    Outcome outcome;
    std::thread run([&] { outcome = runProgram(dir.path(), adding("Mine")); });
    // Open in the program too (and in Wine's server, for the Windows
    // program): it waits for the lock.
    const bool waiting =
        eventually([&] { return processesWithOpen(dir.file(kLockFile)) >= 2; }, kTimeoutMs);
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

// A lock file that another user made and keeps for themselves (a killed
// run of theirs left it, or they hold it) cannot be opened: it is waited
// for as a lock is, and then the catalogue is kept beside data.txt, the
// lock file named.
TEST_F(NobodyTest, AnotherUsersLockFileIsWaitedForThenTheCatalogueKeptBeside) {
  dir.write("data.txt", kOld);
  dir.write(kLockFile, "");
  ASSERT_EQ(chmod(dir.file(kLockFile).c_str(), 0600), 0);
  ASSERT_EQ(chown(dir.file("data.txt").c_str(), 65534, 65534), 0);
  ASSERT_EQ(chown(dir.path().c_str(), 65534, 65534), 0);
  const Outcome outcome = runAsNobody(adding("Mine"));
  EXPECT_EQ(outcome.exitCode, 1);
  EXPECT_EQ(lineCount(outcome.err), 1) << outcome.err;
  EXPECT_NE(outcome.err.find(kLockFile), std::string::npos) << outcome.err;
  EXPECT_NE(outcome.err.find("Permission denied"), std::string::npos) << outcome.err;
  EXPECT_NE(outcome.err.find("data.conflict-1.txt"), std::string::npos) << outcome.err;
  EXPECT_EQ(dir.read("data.txt"), kOld);
  EXPECT_EQ(dir.read("data.conflict-1.txt"), kOld + record("Mine"));
}

// A link that someone planted under the lock file's name is never
// followed: nothing is made or locked where it points, and the catalogue
// is kept beside data.txt, the link named.
TEST(LockFileTest, LinkNamedAsTheLockFileIsNeverFollowed) {
  if (windowsProgram()) GTEST_SKIP() << "POSIX links";
  for (const bool dangling : {false, true}) {
    SCOPED_TRACE(dangling ? "a dangling link" : "a link to another file");
    TempDir dir;
    TempDir elsewhere;
    dir.write("data.txt", kOld);
    if (!dangling) elsewhere.write("victim", "someone else's\n");
    ASSERT_EQ(symlink(elsewhere.file("victim").c_str(), dir.file(kLockFile).c_str()), 0);
    const Outcome outcome = runProgram(dir.path(), adding("Mine"));
    EXPECT_EQ(outcome.out, kDialogue);
    EXPECT_EQ(outcome.exitCode, 1);
    EXPECT_EQ(lineCount(outcome.err), 1) << outcome.err;
    EXPECT_NE(outcome.err.find(kLockFile), std::string::npos) << outcome.err;
    EXPECT_NE(outcome.err.find("data.conflict-1.txt"), std::string::npos) << outcome.err;
    EXPECT_EQ(dir.read("data.txt"), kOld);
    EXPECT_EQ(dir.read("data.conflict-1.txt"), kOld + record("Mine"));
    EXPECT_EQ(elsewhere.entries(),
              dangling ? std::vector<std::string>{} : std::vector<std::string>{"victim"});
    if (!dangling) {
      EXPECT_EQ(elsewhere.read("victim"), "someone else's\n");
    }
    struct stat link {};
    ASSERT_EQ(lstat(dir.file(kLockFile).c_str(), &link), 0);
    EXPECT_TRUE(S_ISLNK(link.st_mode));
  }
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

// A folder named as the lock file is no lock that another run holds, and
// never becomes one: the save says so at once, and keeps its catalogue
// beside data.txt, rather than waiting for a run that is not there.
TEST(LockFileTest, FolderNamedAsTheLockFileIsSaidToBeOneAtOnce) {
  TempDir dir;
  dir.write("data.txt", nl(kOld));
  ASSERT_EQ(mkdir(dir.file(kLockFile).c_str(), 0755), 0);
  const auto start = std::chrono::steady_clock::now();
  const Outcome outcome = runProgram(dir.path(), adding("Mine"));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(outcome.exitCode, 1);
  EXPECT_TRUE(
      reportHas(outcome.err, 1, {"data.txt not replaced", kLockFile, "data.conflict-1.txt"}));
  EXPECT_EQ(outcome.err.find("held"), std::string::npos) << outcome.err;
  EXPECT_LT(waited, std::chrono::seconds(8)) << "the save waited for a lock that nobody held";
  EXPECT_EQ(dir.read("data.txt"), nl(kOld));
  EXPECT_EQ(dir.read("data.conflict-1.txt"), nl(kOld + record("Mine")));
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

}  // namespace
