// Helpers that run the built tracklist as a person would: in a folder of its
// own, with a script on standard input, collecting everything it writes.
#pragma once

#include <string>
#include <vector>

// A fresh folder under the system's temporary folder, removed with all it
// holds when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // Returns the path of `name` inside the folder.
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Creates or replaces `name` with exactly `bytes`.
  void write(const std::string& name, const std::string& bytes) const;
  // Returns the bytes of `name`; an empty text if it cannot be read.
  std::string read(const std::string& name) const;
  // Names of the entries in the folder, sorted.
  std::vector<std::string> entries() const;

 private:
  std::string path_;
};

struct Outcome {
  std::string out;
  std::string err;
  int exitCode = -1;  // -1 when the process did not exit normally
  int signal = 0;     // the signal that ended it, if one did
};

// Chooses the program under test: the built Linux program, or, when
// `windowsExe` is not empty, that Windows build run under Wine in the
// 32-bit prefix `winePrefix`.
void selectProgram(const std::string& windowsExe, const std::string& winePrefix);

// Runs every start of the program under test through `command` (a program
// and its options, separated by spaces), such as valgrind.
void wrapProgram(const std::string& command);

// True when the program under test is the Windows build.
bool windowsProgram();

// True when every start of the program goes through a wrapper (valgrind).
// Tests that trace the program's system calls, run it as another user or
// on a loop-mounted image skip then: they would see the wrapper instead.
bool programWrapped();

// True when a test must not skip for want of root, strace, setpriv, prlimit
// or a loop device: TRACKLIST_TEST_STRICT=1 is set, as CI's Linux run sets
// it, where all of them are at hand. Never for the Windows build.
bool toolsRequired();

// Ends the running test (or its SetUp) for want of `what`: a skip that says
// so on a machine without it, a failure where tools are required.
#define SKIP_WITHOUT(what)                                             \
  do {                                                                 \
    if (toolsRequired()) GTEST_FAIL() << "this run requires " << what; \
    GTEST_SKIP() << "needs " << what;                                  \
  } while (false)

// The program's own text with each "\n" written as the newline the program
// under test writes: "\r\n" for the Windows build, whose console and data
// file are in text mode.
std::string nl(const std::string& text);

// True when `command` is found on PATH.
bool onPath(const std::string& command);

// Runs `script` with /bin/sh and returns its exit status (-1 if it did not
// exit normally); for tests that set up the machine (mounts, owners).
int shell(const std::string& script);

// Expects a failed save: exit status 1 and one line on standard error that
// names data.txt and gives `reason`, the system's words for the failure.
void expectFailedSave(const Outcome& outcome, const std::string& reason);

// Runs the program under test in `dir` with `input` as its standard input
// and waits for it to end. `prefix` goes before the program's command
// (strace, setpriv). Under Wine, only the program's own lines of standard
// error are kept, not Wine's.
Outcome runProgram(const std::string& dir, const std::string& input,
                   const std::vector<std::string>& prefix = {});

// The path of the built Linux program.
std::string linuxProgram();

// The same as runProgram, with the built Linux program (or a copy of it at
// `program`) whichever program is under test, and no wrapper.
Outcome runLinuxProgram(const std::string& dir, const std::string& input,
                        const std::vector<std::string>& prefix = {},
                        const std::string& program = linuxProgram());

// The command that runs `name`.exe, a test program built beside the
// Windows build of tracklist, with `args` under Wine in its prefix.
std::vector<std::string> windowsTool(const std::string& name, const std::vector<std::string>& args);

// strace with `options`, to go before the Linux program's command. A
// sanitizer build's leak check cannot work under a tracer, so it is turned
// off there.
std::vector<std::string> traced(const std::vector<std::string>& options);

// A running program connected through pipes, for checking what is on the
// screen before input is sent.
class Session {
 public:
  explicit Session(const std::string& dir);
  // Runs `command` instead of the program under test.
  Session(const std::string& dir, const std::vector<std::string>& command);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Waits up to `timeoutMs` for the output seen so far to end with `text`.
  // Returns false on timeout or when the output stops short of it.
  bool waitForOutputEnding(const std::string& text, int timeoutMs);
  // Returns true iff no further output arrives within `quietMs`.
  bool staysQuiet(int quietMs);
  void send(const std::string& bytes) const;
  // Ends the program's standard input.
  void endInput();
  // Waits up to `timeoutMs` for the program to end; returns its exit code,
  // or -1 if it did not end in time (it is then killed).
  int waitForExit(int timeoutMs);
  const std::string& output() const { return output_; }
  // The program's lines on standard error so far.
  std::string errors() const;

 private:
  bool readSome(int timeoutMs);

  TempDir io_;

  int pid_ = -1;
  int input_ = -1;
  int outputFd_ = -1;
  std::string output_;
};

// A command run on a terminal of its own, as a person at a console runs it:
// under script(1), which gives it a terminal (Wine makes a console of it)
// and passes on the keys sent to it through a pipe. Keys are typed once the
// screen shows what they answer, as a person types them: a terminal's keys
// that arrive before a program has taken the terminal are not all read as
// keys. The terminal sends UTF-8 and Enter as CR, and has no suspend key,
// so that Ctrl-Z reaches the program as the key it is on Windows; Ctrl-C
// stays its interrupt key, which Wine makes the console's Ctrl-C.
class TerminalSession {
 public:
  TerminalSession(const std::string& dir, const std::vector<std::string>& command);
  ~TerminalSession();
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;

  // Waits up to `timeoutMs` for the screen to show `text` after what the
  // last wait found. Returns false on timeout or when the output ends short
  // of it.
  bool waitForScreen(const std::string& text, int timeoutMs);
  // Types `keys`, each "\n" as the Enter key.
  void type(const std::string& keys) const;
  // Waits up to `timeoutMs` for the command to end; returns its exit code,
  // or -1 if it did not end in time (it is killed when this goes).
  int waitForExit(int timeoutMs);
  // Everything the terminal has shown, its control sequences included.
  const std::string& screen() const { return screen_; }

 private:
  bool readSome(int timeoutMs);

  int pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string screen_;
  size_t seen_ = 0;
};
