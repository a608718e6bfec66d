// SPDX-License-Identifier: MIT
// The program under hostile conditions: standard streams that fail, stall
// or go away, too little memory, signals outside the save, links planted in
// a shared folder, long target names and files in an encoding the program
// does not read. Whatever happens, data.txt is either saved or left exactly
// as it was, and the user is told which.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Checks.h"
#include "Files.h"
#include "Program.h"
#include "Skip.h"
#include "Texts.h"

namespace {

using namespace std::string_literals;
using namespace texts;

void pause(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Writes all of `bytes` to `fd`, which blocks.
void writeAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put = write(fd, bytes.data() + done, bytes.size() - done);
    if (put < 0 && errno == EINTR) continue;
    ASSERT_GT(put, 0) << std::strerror(errno);
    done += static_cast<size_t>(put);
  }
}

// A pipe whose ends still open are closed when it goes.
struct Pipe {
  Pipe() {
    if (pipe2(fds, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe: " << std::strerror(errno);
  }
  ~Pipe() {
    closeRead();
    closeWrite();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  int readEnd() const { return fds[0]; }
  int writeEnd() const { return fds[1]; }
  void closeRead() { closeEnd(fds[0]); }
  void closeWrite() { closeEnd(fds[1]); }
  // Makes one end non-blocking, as another program sharing it might.
  void setNonBlocking(int end) const { fcntl(end, F_SETFL, fcntl(end, F_GETFL) | O_NONBLOCK); }

 private:
  static void closeEnd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  int fds[2] = {-1, -1};
};

// Reads `fd` to its end, `chunk` bytes at a time with a pause between
// reads, so that the writer keeps finding the pipe full.
std::string readSlowly(int fd, size_t chunk, int pauseMs) {
  std::string got;
  std::vector<char> buffer(chunk);
  for (;;) {
    const ssize_t n = read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return got;
    got.append(buffer.data(), static_cast<size_t>(n));
    pause(pauseMs);
  }
}

class HostileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (windowsProgram()) GTEST_SKIP() << "POSIX streams, signals and users";
    // The streams, limits and signals here are for the program, not for a
    // wrapper around it.
    if (programWrapped()) GTEST_SKIP() << "gives the program streams a wrapper would take";
    // A program that ends early must fail the test, not end it.
    previousPipeAction_ = signal(SIGPIPE, SIG_IGN);
  }
  void TearDown() override {
    if (previousPipeAction_ != SIG_ERR) signal(SIGPIPE, previousPipeAction_);
  }
  TempDir dir;

 private:
  sighandler_t previousPipeAction_ = SIG_ERR;
};

// Input that cannot be read ends the run as the end of input does: the
// commands read so far are saved, and the status says what went wrong.
// Labels: strace
TEST_F(HostileTest, UnreadableStandardInputEndsTheRunWithTheSave) {
  enum Source { kClosed, kFolder, kFailingFile };
  struct Case {
    const char* label;
    Source source;
    std::string script;  // what the input holds before it fails
    std::string reason;
  };
  const Case cases[] = {
      {"closed", kClosed, "", "Bad file descriptor"},
      {"a folder", kFolder, "", "Is a directory"},
      // Last: it needs strace.
      {"a read error after the first commands", kFailingFile, "1\nRain\nX\n", "Input/output error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir work;
    work.write("script", c.script);
    std::vector<std::string> prefix;
    int in = kClosedStream;
    if (c.source == kFolder) in = open(work.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (c.source == kFailingFile) {
      if (!onPath("strace")) SKIP_WITHOUT("strace");
      in = open(work.file("script").c_str(), O_RDONLY | O_CLOEXEC);
      // The first read takes the whole script; the one that would find its
      // end fails.
      prefix = traced(
          {"-o", "/dev/null", "-P", work.file("script"), "-e", "inject=read:error=EIO:when=2"});
    }
    const int out = open(work.file("stdout").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const Outcome outcome = Launch(dir.path()).inputFrom(in).outputTo(out).through(prefix).run();
    if (in >= 0) close(in);
    close(out);
    EXPECT_EQ(outcome.exitCode, 1);
    EXPECT_EQ(outcome.err, "tracklist: standard input could not be read: " + c.reason + "\n");
    EXPECT_EQ(work.read("stdout"), c.script.empty() ? kMenu : kMenu + kAdded + kMenu);
    // Saved: there was no data.txt before.
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"data.txt"});
    EXPECT_EQ(dir.read("data.txt"), c.script.empty() ? "" : "Rain\nX\n");
    unlink(dir.file("data.txt").c_str());
  }
}

// Input that is not there yet is waited for, even where another program
// has made the descriptor non-blocking.
TEST_F(HostileTest, NonBlockingInputFedSlowlyIsReadWhole) {
  Pipe input;
  input.setNonBlocking(input.readEnd());
  TempDir work;
  const int out = open(work.file("stdout").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  Running run = Launch(dir.path()).inputFrom(input.readEnd()).outputTo(out).start();
  close(out);
  input.closeRead();
  for (const char* piece : {"1\n", "Ra", "in\nThe Lanterns\n", "5", "\nRain\n", "0\n"}) {
    pause(30);
    writeAll(input.writeEnd(), piece);
  }
  const Outcome outcome = run.wait();
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.exitCode, 0);
  EXPECT_EQ(work.read("stdout"), kMenu + kAdded + kMenu + kFindName + found(0) + kMenu);
  EXPECT_EQ(dir.read("data.txt"), "Rain\nThe Lanterns\n");
}

// A read of standard input that finds nothing there yet (EAGAIN, where
// another program made it non-blocking between the wait and the read) or
// is interrupted is tried again: it is no failure of the input.
TEST_F(HostileTest, ReadOfStandardInputThatWouldBlockIsTriedAgain) {
  if (!onPath("strace")) SKIP_WITHOUT("strace");
  for (const char* error : {"EAGAIN", "EINTR"}) {
    SCOPED_TRACE(error);
    TempDir work;
    work.write("script", "1\nRain\nX\n0\n");
    const int in = open(work.file("script").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(in, 0) << std::strerror(errno);
    const Outcome outcome = Launch(dir.path())
                                .inputFrom(in)
                                .through(traced({"-o", "/dev/null", "-P", work.file("script"), "-e",
                                                 "inject=read:error="s + error + ":when=1"}))
                                .run();
    close(in);
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.exitCode, 0);
    EXPECT_EQ(outcome.out, kMenu + kAdded + kMenu);
    EXPECT_EQ(dir.read("data.txt"), "Rain\nX\n");
    unlink(dir.file("data.txt").c_str());
  }
}

// A terminal that has gone away fails its reads (EIO), and may do so before
// its hang-up signal comes: that read is the hang-up, and the run saves and
// ends as SIGHUP ends it, saying nothing. Where hang-ups were ignored from
// the start (nohup), it is a read that failed, as on any other input.
TEST_F(HostileTest, TerminalReadThatFailsIsTheHangUp) {
  if (!onPath("strace")) SKIP_WITHOUT("strace");
  struct Case {
    const char* label;
    const char* hangUp;  // the shell's trap for SIGHUP before the program starts
    int signal;          // that ends the program
    int exitCode;
    std::string err;
  };
  const Case cases[] = {
      {"hang-ups end the run", "-", SIGHUP, -1, ""},
      {"hang-ups ignored from the start", "''", 0, 1,
       "tracklist: standard input could not be read: Input/output error\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    dir.write("data.txt", kOld);
    const int terminal = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(terminal, 0) << std::strerror(errno);
    ASSERT_EQ(grantpt(terminal), 0);
    ASSERT_EQ(unlockpt(terminal), 0);
    const std::string name = ptsname(terminal);
    const int program = open(name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(program, 0) << std::strerror(errno);
    // The terminal gives a line a read: the fourth read, for the next
    // choice after a track was added, fails.
    std::vector<std::string> prefix = {"sh", "-c",
                                       "trap "s + c.hangUp + " HUP && exec \"$0\" \"$@\""};
    for (const std::string& word :
         traced({"-o", "/dev/null", "-P", name, "-e", "inject=read:error=EIO:when=4"})) {
      prefix.push_back(word);
    }
    const std::string typed = "1\nRain\nX\n0\n";
    ASSERT_EQ(write(terminal, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    const Outcome outcome =
        Launch(dir.path()).inputFrom(program).outputTo(program).through(prefix).run();
    close(program);
    close(terminal);
    EXPECT_EQ(outcome.signal, c.signal);
    EXPECT_EQ(outcome.exitCode, c.exitCode);
    EXPECT_EQ(outcome.err, c.err);
    // Saved either way, as at the end of the input.
    EXPECT_EQ(dir.read("data.txt"), kOld + "Rain\nX\n");
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"data.txt"});
  }
}

// Output that the console does not take is no reason to lose the session:
// every command still applies and is saved, and the run ends as usual.
TEST_F(HostileTest, OutputThatGoesNowhereStillSaves) {
  enum Sink { kClosed, kFull, kNoReader, kReaderLeaves };
  struct Case {
    const char* label;
    Sink sink;
  };
  const Case cases[] = {
      {"standard output closed", kClosed},
      {"a full disk (/dev/full)", kFull},
      {"a pipe whose reader has gone", kNoReader},
      {"a reader that takes 10 bytes and goes, as head -c 10 does", kReaderLeaves},
  };
  // More than a pipe holds, so that the writes after the reader has gone
  // cannot all have fitted.
  std::string script;
  for (int i = 0; i < 1000; ++i) script += "5\nRain\n";
  script += "1\nRain\nThe Lanterns\n0\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir work;
    work.write("script", script);
    const int in = open(work.file("script").c_str(), O_RDONLY | O_CLOEXEC);
    Pipe pipe;
    int out = kClosedStream;
    if (c.sink == kFull) out = open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (c.sink == kNoReader) pipe.closeRead();
    if (c.sink == kNoReader || c.sink == kReaderLeaves) out = pipe.writeEnd();
    Running run = Launch(dir.path()).inputFrom(in).outputTo(out).start();
    close(in);
    if (c.sink == kFull) close(out);
    pipe.closeWrite();
    if (c.sink == kReaderLeaves) {
      char first[10];
      size_t got = 0;
      for (ssize_t n = 1; got < sizeof first && n > 0; got += static_cast<size_t>(n)) {
        n = std::max<ssize_t>(read(pipe.readEnd(), first + got, sizeof first - got), 0);
      }
      EXPECT_EQ(std::string(first, got), kMenu.substr(0, 10));
      pipe.closeRead();
    }
    const Outcome outcome = run.wait();
    EXPECT_EQ(outcome.signal, 0);
    EXPECT_EQ(outcome.exitCode, 0);
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(dir.read("data.txt"), "Rain\nThe Lanterns\n");
    unlink(dir.file("data.txt").c_str());
  }
}

// A reader that has made the pipe non-blocking and takes its time still
// gets every byte: a full pipe is waited on, not a reason to drop output.
TEST_F(HostileTest, NonBlockingOutputReadSlowlyGetsEveryByte) {
  std::string script;
  std::string expected = kMenu;
  for (int i = 0; i < 5000; ++i) {
    script += "5\nRain\n";
    expected += kFindName + kFailed + kMenu;
  }
  script += "0\n";
  TempDir work;
  work.write("script", script);
  const int in = open(work.file("script").c_str(), O_RDONLY | O_CLOEXEC);
  Pipe output;
  output.setNonBlocking(output.writeEnd());
  Running run = Launch(dir.path()).inputFrom(in).outputTo(output.writeEnd()).start();
  close(in);
  output.closeWrite();
  const std::string got = readSlowly(output.readEnd(), 4096, 1);
  const Outcome outcome = run.wait();
  EXPECT_EQ(outcome.exitCode, 0);
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected) << "the output differs from the dialogue";
}

// Out of memory, nothing half-done is taken for done: no line is split or
// stored in part, no success is reported, and data.txt stays as it was.
// Labels: prlimit
TEST_F(HostileTest, OutOfMemoryLeavesDataTxtAsItWas) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves more address space than these limits allow";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "AddressSanitizer reserves more address space than these limits allow";
#endif
#endif
  if (!onPath("prlimit")) SKIP_WITHOUT("prlimit");
  const std::string old = "Old\nArtist\n";
  std::string fortyMegabytes;
  fortyMegabytes.resize(40000000, 'n');
  // 99 names of 480,000 bytes: they fit in 95 MB as they are read, but not
  // with the file's text built from them besides.
  std::string many;
  std::string manyShown = kMenu;
  for (int i = 0; i < 99; ++i) {
    many += "1\n" + std::string(480000, 'n') + "\nA\n";
    manyShown += kAdded + kMenu;
  }
  struct Case {
    const char* label;
    std::string before;  // data.txt
    std::string input;
    int limitMb;  // of address space
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {"a 40 MB name", old, "1\n" + fortyMegabytes + "\nArtist\n5\nArtist\n0\n", 60,
       kMenu + kFindName, "data.txt not saved: out of memory while reading standard input"},
      {"a 40 MB record in data.txt", fortyMegabytes + "\nArtist\n", "0\n", 60, "",
       "data.txt could not be loaded: out of memory"},
      {"the file's text built for the save", old, many + "0\n", 95, manyShown,
       "data.txt not saved: out of memory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    dir.write("data.txt", c.before);
    const Outcome outcome =
        runProgram(dir.path(), c.input, {"prlimit", "--as=" + std::to_string(c.limitMb * 1000000)});
    EXPECT_EQ(outcome.exitCode, 1);
    EXPECT_EQ(outcome.err, "tracklist: " + c.err + "\n");
    EXPECT_TRUE(outcome.out == c.out)
        << "the dialogue ends: "
        << outcome.out.substr(outcome.out.size() - std::min<size_t>(outcome.out.size(), 60));
    EXPECT_TRUE(dir.read("data.txt") == c.before);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"data.txt"});
  }
}

// Ctrl-C (or SIGQUIT) at the menu ends the run without a save, as the user
// asked, and one line says what that leaves; then the signal ends the
// program as it would any program. (A hang-up and SIGTERM save first:
// SignalTest.)
TEST_F(HostileTest, SignalAtTheMenuEndsTheRunWithoutASave) {
  // SIGQUIT dumps core where the system lets it: never into the folder.
  rlimit core{};
  getrlimit(RLIMIT_CORE, &core);
  rlimit none = core;
  none.rlim_cur = 0;
  setrlimit(RLIMIT_CORE, &none);
  for (int sig : {SIGINT, SIGQUIT}) {
    SCOPED_TRACE(strsignal(sig));
    dir.write("data.txt", "Old\nArtist\n");
    Pipe input;
    Pipe output;
    Running run = Launch(dir.path()).inputFrom(input.readEnd()).outputTo(output.writeEnd()).start();
    input.closeRead();
    output.closeWrite();
    writeAll(input.writeEnd(), "1\nFresh\nNew\n");
    std::string shown;
    char buffer[4096];
    while (shown != kMenu + kAdded + kMenu) {
      const ssize_t n = read(output.readEnd(), buffer, sizeof buffer);
      ASSERT_GT(n, 0) << "the output stops at: " << shown;
      shown.append(buffer, static_cast<size_t>(n));
    }
    kill(run.pid(), sig);
    const Outcome outcome = run.wait();
    EXPECT_EQ(outcome.signal, sig);
    EXPECT_EQ(outcome.err,
              "tracklist: interrupted: data.txt was left as it was, and this run's changes are "
              "not saved\n");
    EXPECT_EQ(dir.read("data.txt"), "Old\nArtist\n");
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"data.txt"});
  }
  setrlimit(RLIMIT_CORE, &core);
}

// In a sticky folder that everyone may write, such as /tmp, another user
// may plant a link named data.txt; root's save must not follow it, or that
// user could have any file replaced. A link is followed there only when it
// is the running user's or the folder owner's, as Linux's
// fs.protected_symlinks has it, whatever the system's own setting. The
// catalogue of a run whose link is refused is kept beside the link.
// Labels: root
TEST_F(HostileTest, LinkPlantedInASharedFolderIsNotFollowed) {
  if (geteuid() != 0) SKIP_WITHOUT("root");
  constexpr uid_t kRoot = 0;
  constexpr uid_t kNobody = 65534;
  struct Case {
    const char* label;
    mode_t folderMode;
    uid_t folderOwner;
    uid_t linkOwner;
    bool followed;
  };
  const Case cases[] = {
      {"another user's link in a sticky shared folder", 01777, kRoot, kNobody, false},
      {"the folder owner's link", 01777, kNobody, kNobody, true},
      {"the running user's link", 01777, kRoot, kRoot, true},
      {"another user's link in a shared folder that is not sticky", 0777, kRoot, kNobody, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir shared;
    ASSERT_EQ(chown(shared.path().c_str(), c.folderOwner, c.folderOwner), 0);
    ASSERT_EQ(chmod(shared.path().c_str(), c.folderMode), 0);
    shared.write("victim.txt", "A\nB\n");
    const auto plant = [&] {
      ASSERT_EQ(symlink("victim.txt", shared.file("data.txt").c_str()), 0);
      ASSERT_EQ(lchown(shared.file("data.txt").c_str(), c.linkOwner, c.linkOwner), 0);
    };
    // A refused link is planted while the menu waits, as an attacker would
    // plant it; planted before the run, the system itself may refuse it at
    // start-up, depending on its setting.
    if (c.followed) plant();
    Session session(shared.path());
    ASSERT_TRUE(session.waitForOutputEnding(kMenu, kTimeoutMs)) << session.output();
    if (!c.followed) plant();
    session.send("1\nC\nD\n0\n");
    const int status = session.waitForExit(kTimeoutMs);
    const std::string err = session.errors();
    EXPECT_TRUE(isLink(shared.file("data.txt")));
    if (c.followed) {
      EXPECT_EQ(status, 0);
      EXPECT_EQ(err, "");
      EXPECT_EQ(shared.read("victim.txt"), "A\nB\nC\nD\n");
      EXPECT_EQ(shared.entries(), (std::vector<std::string>{"data.txt", "victim.txt"}));
    } else {
      EXPECT_EQ(status, 1);
      EXPECT_EQ(err, "tracklist: data.txt not replaced: cannot follow the link data.txt: " +
                         std::string(std::strerror(EACCES)) +
                         "; this run's catalogue is in data.conflict-1.txt\n");
      EXPECT_EQ(shared.read("victim.txt"), "A\nB\n");
      // The run loaded no data.txt: the link came after.
      EXPECT_EQ(shared.read("data.conflict-1.txt"), "C\nD\n");
      EXPECT_FALSE(isLink(shared.file("data.conflict-1.txt")));
      EXPECT_EQ(shared.entries(),
                (std::vector<std::string>{"data.conflict-1.txt", "data.txt", "victim.txt"}));
    }
  }
}

// The new file's name is short whatever the target's: a link to a name of
// 250 bytes, near the system's limit of 255, is saved like any other.
TEST_F(HostileTest, LinkToALongNameIsSaved) {
  const std::string target(250, 't');
  dir.write(target, "A\nB\n");
  ASSERT_EQ(symlink(target.c_str(), dir.file("data.txt").c_str()), 0);
  const Outcome outcome = runProgram(dir.path(), "1\nC\nD\n0\n");
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.exitCode, 0);
  EXPECT_TRUE(isLink(dir.file("data.txt")));
  EXPECT_EQ(dir.read(target), "A\nB\nC\nD\n");
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"data.txt", target}));
}

// A name with a newline or an escape in it, such as a link's target, is
// shown with those characters spelled out: the report stays one line and
// sends the terminal no command.
TEST_F(HostileTest, ControlCharactersInANameStayOutOfTheReport) {
  ASSERT_EQ(symlink("no\nsuch\x1B[31m\xC2\x9B/data.txt", dir.file("data.txt").c_str()), 0);
  // A track added, so that the run has a catalogue of its own to report on.
  const Outcome outcome = runProgram(dir.path(), "1\nC\nD\n0\n");
  EXPECT_EQ(outcome.exitCode, 1);
  EXPECT_TRUE(reportHas(outcome.err, 1, {"no\\x0Asuch\\x1B[31m\\xC2\\x9B"}));
  EXPECT_EQ(outcome.err.find('\x1B'), std::string::npos) << outcome.err;
  EXPECT_EQ(outcome.err.find("\xC2\x9B"), std::string::npos) << outcome.err;
}

}  // namespace

namespace {

// A data.txt in UTF-16, as Notepad saves "Unicode" text, is not text this
// program reads; it is never replaced, not even by a run that changes
// nothing. A run that adds a track keeps its catalogue beside it. On every
// platform.
TEST(ForeignFileTest, Utf16FileIsNeverReplaced) {
  struct Case {
    const char* label;
    std::string before;
    std::string input;
    std::string out;
    std::string kept;  // what the side file holds; none when empty
  };
  const std::string little =
      "\xFF\xFE"
      "A\0\n\0B\0\n\0"s;
  const std::string big =
      "\xFE\xFF"
      "\0A\0\n\0B\0\n"s;
  const Case cases[] = {
      {"little-endian, exit at once", little, "0\n", kMenu, ""},
      {"little-endian, a track added", little, "1\nC\nD\n0\n", kMenu + kAdded + kMenu, "C\nD\n"},
      {"big-endian, exit at once", big, "0\n", kMenu, ""},
      {"big-endian, end of input", big, "2\n", kMenu + "Sorted!\n" + kMenu, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    dir.write("data.txt", c.before);
    const Outcome outcome = runProgram(dir.path(), c.input);
    EXPECT_EQ(outcome.out, nl(c.out));
    EXPECT_EQ(outcome.exitCode, 1);
    // One line at start-up; one at the end where the run kept a catalogue.
    EXPECT_EQ(lineCount(outcome.err), c.kept.empty() ? 1 : 2) << outcome.err;
    EXPECT_NE(outcome.err.find("data.txt could not be read: it is UTF-16 text"), std::string::npos)
        << outcome.err;
    EXPECT_TRUE(dir.read("data.txt") == c.before);
    if (c.kept.empty()) {
      EXPECT_EQ(dir.entries(), std::vector<std::string>{"data.txt"});
    } else {
      EXPECT_NE(outcome.err.find("data.txt not replaced"), std::string::npos) << outcome.err;
      EXPECT_NE(outcome.err.find("data.conflict-1.txt"), std::string::npos) << outcome.err;
      EXPECT_EQ(dir.read("data.conflict-1.txt"), nl(c.kept));
      EXPECT_EQ(dir.entries(), (std::vector<std::string>{"data.conflict-1.txt", "data.txt"}));
    }
  }
}

}  // namespace
