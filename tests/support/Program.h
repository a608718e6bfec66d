// SPDX-License-Identifier: MIT
// Starting programs in the end-to-end tests: the built tracklist as a person
// would start it (in a folder of its own, a script on standard input,
// everything it writes collected), and the tools the tests start beside it.
// Every start goes through a Launch.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Files.h"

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

// The program's own text with each "\n" written as the newline the program
// under test writes: "\r\n" for the Windows build, whose console and data
// file are in text mode.
std::string nl(const std::string& text);

// The path of the built Linux program.
std::string linuxProgramPath();

// True when `command` is found on PATH.
bool onPath(const std::string& command);

// Runs `script` with /bin/sh and returns its exit status (-1 if it did not
// exit normally); for tests that set up the machine (mounts, owners).
int shell(const std::string& script);

// A small ext4 file system in an image file, loop-mounted at mnt() for as
// long as this lives (as root). `mkfsOptions` go to mkfs.ext4 ("-I 128"),
// `mountOptions` to mount's -o after loop ("grpid"). The image's folder
// may be entered by anyone, so that another user can reach mnt().
class Ext4Image {
 public:
  explicit Ext4Image(const std::string& mkfsOptions = "", const std::string& mountOptions = "");
  ~Ext4Image();
  Ext4Image(const Ext4Image&) = delete;
  Ext4Image& operator=(const Ext4Image&) = delete;

  // What the machine lacks to mount one ("e2fsprogs", "a loop device to
  // mount an image on"); empty when it is mounted.
  const std::string& missing() const { return missing_; }
  // The folder that holds the image file ("image") and the mount point.
  const TempDir& folder() const { return folder_; }
  std::string mnt() const { return folder_.file("mnt"); }

 private:
  TempDir folder_;
  std::string missing_;
};

// A FUSE file system over a folder of its own that takes names of at most
// `limit` bytes and says so (statfs's f_namemax), as eCryptfs takes 143,
// mounted at mnt() for as long as this lives (tests/fuse/short_names.py).
class ShortNameFileSystem {
 public:
  explicit ShortNameFileSystem(int limit);
  ~ShortNameFileSystem();
  ShortNameFileSystem(const ShortNameFileSystem&) = delete;
  ShortNameFileSystem& operator=(const ShortNameFileSystem&) = delete;

  // What the machine lacks to mount one ("python3-fusepy and fuse3, and
  // root"); empty when it is mounted.
  const std::string& missing() const { return missing_; }
  std::string mnt() const { return folder_.file("mnt"); }

 private:
  TempDir folder_;
  std::string missing_;
};

// The command that runs `name`.exe, a test program built beside the
// Windows build of tracklist, with `args` under Wine in its prefix.
std::vector<std::string> windowsTool(const std::string& name, const std::vector<std::string>& args);

// strace with `options`, to go before the Linux program's command. A
// sanitizer build's leak check cannot work under a tracer, so it is turned
// off there.
std::vector<std::string> traced(const std::vector<std::string>& options);

// The descriptor given for a standard stream that is to be left closed.
constexpr int kClosedStream = -1;

class OtherUser;
class Running;

// One start of a program: what runs, in which folder, with which standard
// streams, through which commands and as whom. By default it is the program
// under test (the built Linux program, or the Windows build under Wine,
// through the wrapper if there is one) with nothing on standard input and
// its standard output and error collected. The command line is: the other
// user's setpriv, the words given to through(), the wrapper, the program.
// A child left hanging is killed by its alarm after two minutes.
class Launch {
 public:
  // Starts in the folder `dir`.
  explicit Launch(std::string dir);

  // Starts the built Linux program instead, whichever program is under
  // test, and without the wrapper.
  Launch& linuxProgram();
  // Starts `argv` (a program and its arguments) instead.
  Launch& command(std::vector<std::string> argv);
  // Gives the program `args` as its command-line arguments.
  Launch& arguments(std::vector<std::string> args);

  // Standard input holds exactly `script`.
  Launch& input(std::string script);
  // Standard input is the descriptor `fd`, or closed for kClosedStream.
  Launch& inputFrom(int fd);
  // Standard output goes to the descriptor `fd`, or is closed for kClosedStream,
  // instead of being collected.
  Launch& outputTo(int fd);
  // Puts `words` (strace, prlimit, sh -c) before the command, after those
  // given before.
  Launch& through(const std::vector<std::string>& words);
  // Runs as `user`, in the supplementary groups `groups` (setpriv's list;
  // none when empty). The program under test is then the user's copy of it.
  Launch& as(const OtherUser& user, std::string groups = "");

  // Starts it and waits for it to end.
  Outcome run() const;
  // Starts it and returns at once.
  Running start() const;

 private:
  enum class What { kProgramUnderTest, kLinuxProgram, kCommand };

  std::vector<std::string> argv() const;

  std::string dir_;
  What what_ = What::kProgramUnderTest;
  std::vector<std::string> command_;
  std::vector<std::string> arguments_;
  bool inputFromScript_ = true;
  std::string script_;
  int input_ = kClosedStream;
  bool outputCollected_ = true;
  int output_ = kClosedStream;
  std::vector<std::string> through_;
  const OtherUser* user_ = nullptr;
  std::string groups_;
};

// Runs the program under test in `dir` with `input` on its standard input,
// through `prefix`, and returns what it did: the Launch most tests need.
Outcome runProgram(const std::string& dir, const std::string& input,
                   const std::vector<std::string>& prefix = {});

// A program that Launch::start() started. It is killed, if it still runs,
// when the object goes.
class Running {
 public:
  Running(Running&& other) noexcept;
  Running& operator=(Running&&) = delete;
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  ~Running();

  int pid() const { return pid_; }
  // Waits up to `timeoutMs` for the program to end; true iff it has.
  bool waitFor(int timeoutMs);
  // Waits for the program to end and returns what it did; `out` is empty
  // where standard output was not collected.
  Outcome wait();
  // What the program has written on standard error so far; under Wine,
  // only the program's own lines, not Wine's.
  std::string errors() const;
  // The same, keeping under Wine every line that is not Wine's own (a
  // usage text's lines do not start with the program's name).
  std::string allErrors() const;

 private:
  friend class Launch;
  Running(std::unique_ptr<TempDir> io, int pid, bool outputCollected, bool underWine);

  std::unique_ptr<TempDir> io_;  // the standard streams' files
  int pid_ = -1;
  bool outputCollected_ = false;
  bool underWine_ = false;
  bool ended_ = false;
  int status_ = 0;
};

// How long a test waits for what a program should soon do (show a prompt,
// end): generous, since the machine may be loaded, and only a test that
// fails waits this long.
constexpr int kTimeoutMs = 60000;

// A running program with its standard input and output on pipes to the
// test: the core of Session and TerminalSession. What it writes is kept as
// it is read; waitForExit reads it to its end, so that what a program
// writes after the test last looked is there to be compared too.
class PipedRun {
 public:
  // Starts `launch` with its standard input and output on the pipes.
  explicit PipedRun(Launch launch);
  ~PipedRun();
  PipedRun(const PipedRun&) = delete;
  PipedRun& operator=(const PipedRun&) = delete;

  // Writes `bytes` to the program's standard input.
  void send(const std::string& bytes) const;
  // Ends the program's standard input.
  void endInput();
  // Waits up to `timeoutMs` for the program to end, reading what it writes
  // meanwhile (a pipe that is not read stalls its writer), then reads the
  // rest. Returns its exit code, or -1 if it did not end in time (it is
  // killed when this goes).
  int waitForExit(int timeoutMs);
  // The program's process, for a signal.
  int pid() const { return run_->pid(); }
  // The program's lines on standard error so far.
  std::string errors() const { return run_->errors(); }

 protected:
  // Reads what has come, waiting up to `timeoutMs` for it; false when
  // nothing came in that time or the output has ended.
  bool readSome(int timeoutMs);
  // Everything read so far.
  const std::string& written() const { return written_; }

 private:
  std::unique_ptr<Running> run_;
  int input_ = -1;
  int output_ = -1;
  bool outputEnded_ = false;
  std::string written_;
};

// A running program connected through pipes, for checking what is on the
// screen before input is sent.
class Session : public PipedRun {
 public:
  // Starts the program under test in `dir`.
  explicit Session(const std::string& dir);
  // Starts `launch` with its standard input and output on the pipes.
  explicit Session(Launch launch);

  // Waits up to `timeoutMs` for the output seen so far to end with `text`.
  // Returns false on timeout or when the output stops short of it.
  bool waitForOutputEnding(const std::string& text, int timeoutMs);
  // Returns true iff no further output arrives within `quietMs`.
  bool staysQuiet(int quietMs);
  // What the program has written so far; after waitForExit, all of it.
  const std::string& output() const { return written(); }
};

// The unprivileged user nobody, to run programs as, with what such a run
// needs where nobody can reach it. A build inside a folder of mode 0700 (a
// clone in a folder that mktemp -d made) is out of that user's reach, so
// the program under test is copied into a folder of its own that anyone may
// enter; for the Windows build the user also gets a home with a Wine prefix
// of its own, as Wine wants one.
class OtherUser {
 public:
  static constexpr uid_t kUid = 65534;
  static constexpr gid_t kGid = 65534;

  // What this machine lacks to run a program as another user ("root",
  // "setpriv"); empty when it lacks nothing.
  static std::string missing();

  OtherUser() = default;
  // Waits for the user's Wine server to end, so that its home can go.
  ~OtherUser();
  OtherUser(const OtherUser&) = delete;
  OtherUser& operator=(const OtherUser&) = delete;

  // Copies the program under test where the user can run it and, for the
  // Windows build, makes the user's Wine prefix. A fatal failure where it
  // cannot.
  void prepare();

  // The words that start a command as the user, in the supplementary
  // groups `groups` (setpriv's list; none when empty).
  std::vector<std::string> prefix(const std::string& groups) const;
  // The command that runs the user's copy of the program under test.
  std::vector<std::string> program() const;
  // The whole command that runs it as the user, in no other group: the
  // prefix and the program, for a Launch's command() or a Session.
  std::vector<std::string> command() const;
  // The environment the user's runs get: a home of its own, and its Wine
  // prefix.
  std::vector<std::pair<std::string, std::string>> environment() const;

 private:
  TempDir bin_;
  TempDir home_;
  bool prepared_ = false;
};
// Where the program's standard output goes in runProgramWithArguments.
enum class OutputTo {
  kFile,
  kPipe,
  // A pseudo-terminal in raw mode, so that the bytes arrive as written.
  kTerminal,
  // /dev/full, which takes no byte: every write fails with ENOSPC.
  kFullDevice,
  // Nowhere: standard output is closed.
  kClosed,
  // A pipe whose reader has gone away before the program starts: a write
  // raises SIGPIPE, or fails with EPIPE where that is ignored.
  kGoneReader,
};

// Runs the program under test in `dir` with the command-line arguments
// `args`, `input` on standard input and standard output to `output`, and
// waits for it to end. `inputTaken`, when given, gets how many bytes of the
// input the program took. Under Wine, Wine's own lines of standard error
// are left out, and every line of the program's is kept.
Outcome runProgramWithArguments(const std::string& dir, const std::vector<std::string>& args,
                                const std::string& input, OutputTo output = OutputTo::kFile,
                                long* inputTaken = nullptr);

// The command that runs `command` under script(1), on a terminal of its
// own, after `setup` (shell words run first on that terminal). The shell
// that script starts is replaced by the command, so what the command
// ends with is what script ends with: a shell left waiting (dash, which
// script runs when SHELL is /bin/sh) would end itself on the terminal's
// SIGINT whatever the command did with it.
std::vector<std::string> onTerminal(const std::vector<std::string>& command,
                                    const std::string& setup = "");

// A command run on a terminal of its own, as a person at a console runs it:
// under script(1), which gives it a terminal (Wine makes a console of it)
// and passes on the keys sent to it through a pipe. Keys are typed once the
// screen shows what they answer, as a person types them: a terminal's keys
// that arrive before a program has taken the terminal are not all read as
// keys. The terminal sends UTF-8 and Enter as CR, and has no suspend key,
// so that Ctrl-Z reaches the program as the key it is on Windows; Ctrl-C
// stays its interrupt key, which Wine makes the console's Ctrl-C.
class TerminalSession : private PipedRun {
 public:
  TerminalSession(const std::string& dir, const std::vector<std::string>& command);

  // Waits up to `timeoutMs` for the screen to show `text` after what the
  // last wait found. Returns false on timeout or when the output ends short
  // of it.
  bool waitForScreen(const std::string& text, int timeoutMs);
  // Types `keys`, each "\n" as the Enter key.
  void type(const std::string& keys) const;
  using PipedRun::waitForExit;
  // Everything the terminal has shown, its control sequences included.
  const std::string& screen() const { return written(); }

 private:
  size_t seen_ = 0;
};
