// SPDX-License-Identifier: MIT
// The run ended from outside, on a terminal: a hang-up (the terminal window
// closed) or SIGTERM ends it as the end of input does, with the save, and
// then the signal ends the program; Ctrl-C or SIGQUIT ends it without a
// save, and one line says so. Whatever the moment, the same every time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "Checks.h"
#include "Files.h"
#include "Program.h"
#include "Skip.h"
#include "Texts.h"

namespace {

using namespace texts;

// The built Linux program on a terminal of its own (a pseudo-terminal whose
// controlling side the test holds), as a person at a terminal window runs
// it: in its own session, the terminal's foreground, with the terminal's
// line editing, but without echo or output processing, so that what it
// shows is what it wrote. Standard error goes to a file.
class TerminalRun {
 public:
  explicit TerminalRun(const std::string& dir, bool hangUpIgnored = false) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
      ADD_FAILURE() << "no pseudo-terminal: " << std::strerror(errno);
      return;
    }
    const std::string slave = ptsname(master_);
    const std::string program = linuxProgramPath();
    const int err = open(io_.file("stderr").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    pid_ = fork();
    if (pid_ == 0) {
      setsid();
      // The session's first terminal becomes its controlling one.
      const int terminal = open(slave.c_str(), O_RDWR);
      if (terminal < 0 || chdir(dir.c_str()) != 0) _exit(126);
      termios mode{};
      tcgetattr(terminal, &mode);
      mode.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);
      tcsetattr(terminal, TCSANOW, &mode);
      dup2(terminal, 0);
      dup2(terminal, 1);
      dup2(err, 2);
      signal(SIGPIPE, SIG_DFL);
      signal(SIGHUP, hangUpIgnored ? SIG_IGN : SIG_DFL);
      alarm(120);
      execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(err);
  }
  ~TerminalRun() {
    hangUp();
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  TerminalRun(const TerminalRun&) = delete;
  TerminalRun& operator=(const TerminalRun&) = delete;

  int pid() const { return pid_; }

  // Types `bytes` at the terminal.
  void type(const std::string& bytes) const {
    ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  // Waits until what the program has shown ends with `text`.
  bool waitForScreenEnding(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
    while (screen_.size() < text.size() ||
           screen_.compare(screen_.size() - text.size(), text.size(), text) != 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd ready{master_, POLLIN, 0};
      if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0) return false;
      char buffer[4096];
      const ssize_t got = read(master_, buffer, sizeof buffer);
      if (got <= 0) return false;
      screen_.append(buffer, static_cast<size_t>(got));
    }
    return true;
  }

  // Closes the terminal, as closing its window does: the program gets a
  // hang-up.
  void hangUp() {
    if (master_ >= 0) close(master_);
    master_ = -1;
  }

  // Waits for the program to end.
  Outcome wait() {
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    Outcome outcome;
    if (WIFEXITED(status)) outcome.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
    outcome.out = screen_;
    outcome.err = io_.read("stderr");
    return outcome;
  }

 private:
  TempDir io_;
  int master_ = -1;
  pid_t pid_ = -1;
  std::string screen_;
};

class SignalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (windowsProgram()) GTEST_SKIP() << "POSIX signals and terminals";
    if (programWrapped()) GTEST_SKIP() << "starts the Linux program without the wrapper";
    // SIGQUIT dumps core where the system lets it: never into the folders.
    getrlimit(RLIMIT_CORE, &core_);
    rlimit none = core_;
    none.rlim_cur = 0;
    setrlimit(RLIMIT_CORE, &none);
  }
  void TearDown() override { setrlimit(RLIMIT_CORE, &core_); }

 private:
  rlimit core_{};
};

const std::string kInterruptedLine =
    "tracklist: interrupted: data.txt was left as it was, and this run's changes are not saved\n";

// How a run is ended from outside.
enum class Ending {
  kHangUp,  // the terminal closed
  // The terminal closed while the program was busy (stopped, so that the
  // hang-up comes before it can read the end of input)
  kHangUpWhileBusy,
  kTerm,           // kill -TERM
  kHup,            // kill -HUP
  kCtrlC,          // Ctrl-C typed at the terminal
  kCtrlBackslash,  // Ctrl-\, SIGQUIT
};

void end(TerminalRun& run, Ending ending) {
  switch (ending) {
    case Ending::kHangUp:
      run.hangUp();
      return;
    case Ending::kHangUpWhileBusy: {
      kill(run.pid(), SIGSTOP);
      int status = 0;
      ASSERT_EQ(waitpid(run.pid(), &status, WUNTRACED), run.pid());
      ASSERT_TRUE(WIFSTOPPED(status));
      run.hangUp();
      kill(run.pid(), SIGCONT);
      return;
    }
    case Ending::kTerm:
      kill(run.pid(), SIGTERM);
      return;
    case Ending::kHup:
      kill(run.pid(), SIGHUP);
      return;
    case Ending::kCtrlC:
      run.type("\x03");
      return;
    case Ending::kCtrlBackslash:
      run.type("\x1C");
      return;
  }
}

TEST_F(SignalTest, EndedFromOutsideAtTheMenuOrPartWayThroughAName) {
  struct Case {
    const char* label;
    Ending ending;
    int signal;  // that ends the program
    bool saves;
  };
  const Case cases[] = {
      {"the terminal closed", Ending::kHangUp, SIGHUP, true},
      {"the terminal closed while the program was busy", Ending::kHangUpWhileBusy, SIGHUP, true},
      {"SIGHUP", Ending::kHup, SIGHUP, true},
      {"SIGTERM", Ending::kTerm, SIGTERM, true},
      {"Ctrl-C", Ending::kCtrlC, SIGINT, false},
      {"Ctrl-\\ (SIGQUIT)", Ending::kCtrlBackslash, SIGQUIT, false},
  };
  struct Moment {
    const char* label;
    std::string typed;  // a track added, then...
    std::string shown;  // what the screen ends with then
  };
  const Moment moments[] = {
      {"at the menu", "1\nRain\nX\n", kAdded + kMenu},
      // The name that is being typed has not reached the program: the
      // terminal holds a line until it is ended.
      {"part-way through a name", "1\nRain\nX\n1\nSu", kAdded + kMenu + "Enter track name: "},
  };
  for (const Case& c : cases) {
    for (const Moment& moment : moments) {
      // The hang-up raced the end of input: every time, the same.
      const bool hangUp = c.ending == Ending::kHangUp || c.ending == Ending::kHangUpWhileBusy;
      for (int attempt = 1; attempt <= (hangUp ? 5 : 2); ++attempt) {
        SCOPED_TRACE(std::string(c.label) + ", " + moment.label + ", attempt " +
                     std::to_string(attempt));
        TempDir dir;
        dir.write("data.txt", kOld);
        TerminalRun run(dir.path());
        ASSERT_TRUE(run.waitForScreenEnding(kMenu));
        run.type(moment.typed);
        ASSERT_TRUE(run.waitForScreenEnding(moment.shown));
        end(run, c.ending);
        const Outcome outcome = run.wait();
        EXPECT_EQ(outcome.signal, c.signal);
        EXPECT_EQ(outcome.exitCode, -1);
        if (c.saves) {
          EXPECT_EQ(outcome.err, "");
          EXPECT_EQ(dir.read("data.txt"), kOld + "Rain\nX\n");
        } else {
          EXPECT_EQ(outcome.err, kInterruptedLine);
          EXPECT_EQ(dir.read("data.txt"), kOld);
        }
        EXPECT_EQ(dir.entries(), std::vector<std::string>{"data.txt"});
      }
    }
  }
}

// Ctrl-C or SIGQUIT part-way through a name that came through a pipe: the
// part that was read is no line, the command it was for is not carried out,
// and the dialogue shows nothing more: not the artist's prompt, and not the
// menu. The output ends with the name's prompt, as it stood.
TEST_F(SignalTest, CtrlCPartWayThroughAPipedLineCarriesOutNothing) {
  for (const int sig : {SIGINT, SIGQUIT}) {
    SCOPED_TRACE(strsignal(sig));
    TempDir dir;
    dir.write("data.txt", kOld);
    Session run(Launch(dir.path()).linuxProgram());
    ASSERT_TRUE(run.waitForOutputEnding(kMenu, kTimeoutMs)) << run.output();
    run.send("1\nPart");
    ASSERT_TRUE(run.waitForOutputEnding(kMenu + "Enter track name: ", kTimeoutMs)) << run.output();
    // Time for the program to take what has come of the line.
    usleep(200000);
    ASSERT_EQ(kill(run.pid(), sig), 0);
    run.waitForExit(kTimeoutMs);
    // Everything it wrote, to the end.
    while (!run.staysQuiet(kTimeoutMs)) {
    }
    EXPECT_EQ(run.output(), kMenu + "Enter track name: ");
    EXPECT_EQ(run.errors(), "tracklist: interrupted: data.txt was left as it was\n");
    EXPECT_EQ(dir.read("data.txt"), kOld);
  }
}

// The same at a terminal that echoes what is typed, standard error on it
// too: after the ^C that the terminal shows, a line break, so that the line
// that says what the interrupt left stands on a line of its own, not stuck
// to the prompt and the name, and then nothing more.
TEST_F(SignalTest, CtrlCPartWayThroughANameAtATerminalShowsOnlyTheInterruptedLine) {
  if (!onPath("script")) SKIP_WITHOUT("script (util-linux) for a terminal");
  for (const auto& [key, shown] :
       {std::pair<std::string, std::string>{"\x03", "^C"}, {"\x1C", "^\\"}}) {
    SCOPED_TRACE(shown);
    TempDir dir;
    dir.write("data.txt", kOld);
    Session run(Launch(dir.path()).command(onTerminal({linuxProgramPath()})));
    ASSERT_TRUE(run.waitForOutputEnding("Choice:", kTimeoutMs)) << run.output();
    run.send("1\n");
    ASSERT_TRUE(run.waitForOutputEnding("Enter track name: ", kTimeoutMs)) << run.output();
    run.send("Half");
    ASSERT_TRUE(run.waitForOutputEnding("Enter track name: Half", kTimeoutMs)) << run.output();
    run.send(key);
    run.waitForExit(kTimeoutMs);
    while (!run.staysQuiet(kTimeoutMs)) {
    }
    const std::string& screen = run.output();
    const std::string prompt = "Enter track name: Half";
    ASSERT_NE(screen.rfind(prompt), std::string::npos) << screen;
    EXPECT_EQ(screen.substr(screen.rfind(prompt) + prompt.size()),
              shown + "\r\ntracklist: interrupted: data.txt was left as it was\r\n");
    EXPECT_EQ(dir.read("data.txt"), kOld);
  }
}

// Ctrl-C in a run that changed nothing: nothing is lost, and the line says
// only that data.txt is as it was.
TEST_F(SignalTest, CtrlCAfterOnlySearching) {
  TempDir dir;
  dir.write("data.txt", kOld);
  TerminalRun run(dir.path());
  ASSERT_TRUE(run.waitForScreenEnding(kMenu));
  run.type("5\nOld\n");
  ASSERT_TRUE(run.waitForScreenEnding(kFindName + found(0) + kMenu));
  run.type("\x03");
  const Outcome outcome = run.wait();
  EXPECT_EQ(outcome.signal, SIGINT);
  EXPECT_EQ(outcome.err, "tracklist: interrupted: data.txt was left as it was\n");
  EXPECT_EQ(dir.read("data.txt"), kOld);
}

// A run started with hang-ups ignored (nohup) goes on ignoring them.
TEST_F(SignalTest, HangUpIgnoredFromTheStartStaysIgnored) {
  TempDir dir;
  TerminalRun run(dir.path(), true);
  ASSERT_TRUE(run.waitForScreenEnding(kMenu));
  run.type("1\nRain\nX\n");
  ASSERT_TRUE(run.waitForScreenEnding(kAdded + kMenu));
  kill(run.pid(), SIGHUP);
  run.type("5\nRain\n0\n");
  ASSERT_TRUE(run.waitForScreenEnding(kFindName + found(0) + kMenu));
  const Outcome outcome = run.wait();
  EXPECT_EQ(outcome.signal, 0);
  EXPECT_EQ(outcome.exitCode, 0);
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(dir.read("data.txt"), "Rain\nX\n");
}

// SIGABRT is held through the save like every signal that can be: the new
// file is in place, nothing is left beside it, and then SIGABRT ends the
// program.
// Labels: strace
TEST_F(SignalTest, AbortDuringTheSaveWaitsForIt) {
  if (!onPath("strace")) SKIP_WITHOUT("strace");
  TempDir dir;
  dir.write("data.txt", kOld);
  // The first flush is the new file's, in the middle of the save.
  std::vector<std::string> prefix = {"sh", "-c", "ulimit -c 0 && exec \"$0\" \"$@\""};
  for (const std::string& word :
       traced({"-o", "/dev/null", "-e", "inject=fsync:signal=ABRT:when=1"})) {
    prefix.push_back(word);
  }
  const Outcome outcome = runProgram(dir.path(), "1\nRain\nX\n0\n", prefix);
  EXPECT_EQ(outcome.signal, SIGABRT);
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(dir.read("data.txt"), kOld + "Rain\nX\n");
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"data.txt"});
}

// Waits until `run` has shown `text` anywhere (a console under Wine adds
// escapes of its own around each line).
bool waitForScreenShowing(Session& run, const std::string& text, size_t from = 0) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
  while (run.output().find(text, from) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    run.staysQuiet(100);
  }
  return true;
}

// Ctrl-C at the Windows program's console, at the menu and part-way through
// a name: the run ends without a save, and says so. Wine gives it a console
// on the terminal that `script` makes, and turns Ctrl-C typed there into the
// console's event.
TEST(WindowsSignalTest, CtrlCAtTheConsoleEndsWithoutASave) {
  if (!windowsProgram()) GTEST_SKIP() << "Windows console control events";
  if (!onPath("script")) GTEST_SKIP() << "needs script (util-linux) for a console";
  // The status that Windows gives a process that Ctrl-C ends, 0xC000013A;
  // Wine passes on its low byte.
  constexpr int kEndedByCtrlC = 0x3A;
  struct Case {
    const char* label;
    std::string typed;   // at the console, Enter being a carriage return
    std::string shown;   // then
    std::string more;    // typed after that
    std::string prompt;  // on the screen after that, before Ctrl-C
  };
  // (Wine's console shows a prompt's last space as a move of the cursor.)
  const Case cases[] = {
      {"at the menu", "1\rRain\rX\r", "Added!", "", "Choice:"},
      {"part-way through a name", "1\rRain\rX\r", "Added!", "1\r", "Enter track name:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    dir.write("data.txt", "Old\r\nArtist\r\n");
    Session run(Launch(dir.path()).command(onTerminal(windowsTool("tracklist", {}))));
    ASSERT_TRUE(waitForScreenShowing(run, "Choice:")) << run.output();
    // Until Wine's console has taken the terminal over, what is typed is
    // the terminal's own (a carriage return would become a newline).
    run.staysQuiet(2000);
    run.send(c.typed);
    ASSERT_TRUE(waitForScreenShowing(run, c.shown)) << run.output();
    const size_t added = run.output().find(c.shown);
    run.send(c.more);
    ASSERT_TRUE(waitForScreenShowing(run, c.prompt, added)) << run.output();
    const size_t prompt = run.output().find(c.prompt, added);
    if (!c.more.empty()) run.send("Su");
    // The console has the line being typed, and waits for the rest.
    run.staysQuiet(500);
    run.send("\x03");
    const int exitCode = run.waitForExit(kTimeoutMs);
    if (exitCode == 0 || exitCode == -1) GTEST_SKIP() << "Wine sent no Ctrl-C: " << run.output();
    EXPECT_EQ(exitCode, kEndedByCtrlC);
    EXPECT_TRUE(waitForScreenShowing(run, "interrupted: data.txt was left as it was"))
        << run.output();
    // Nothing more of the dialogue after the interrupt: no prompt, no menu.
    for (const char* after : {"Enter track artist", "Menu:"}) {
      EXPECT_EQ(run.output().find(after, prompt), std::string::npos) << after << run.output();
    }
    EXPECT_EQ(dir.read("data.txt"), "Old\r\nArtist\r\n");
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"data.txt"});
  }
}

}  // namespace
