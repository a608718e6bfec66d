// SPDX-License-Identifier: MIT
#include "Program.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace {

// The Windows build under test and its Wine prefix; empty for the Linux one.
std::string windowsExe;
// When this is not empty, start() sets it for each child; the settings of an OtherUser are applied
// later and replace it.
std::string winePrefix;

// Words put before the program's command on every start.
std::vector<std::string> wrapper;

// The command that starts the program under test, without the wrapper.
std::vector<std::string> programCommand() {
  if (windowsExe.empty()) return {TRACKLIST_BINARY};
  return {"wine", windowsExe};
}

// Wine writes lines of its own to standard error; the program's start with
// its name.
std::string programLines(const std::string& err) {
  std::string kept;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    // getline has dropped the newline, so it is put back; a '\r' before it stays in the line.
    if (line.rfind("tracklist:", 0) == 0) kept += line + "\n";
  }
  return kept;
}

// Reads errno, so it has to be called before anything else that could change it.
std::string systemError(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

void writeAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // A pipe may take only part of the bytes, so the loop goes on from what has been written.
    const ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) throw std::runtime_error(systemError("write"));
    done += static_cast<size_t>(put);
  }
}

int openOrThrow(const std::string& path, int flags) {
  // Close-on-exec keeps these descriptors out of children that are not meant to have them; the
  // mode counts only when O_CREAT is among the flags.
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error(systemError("open " + path));
  return fd;
}

// Makes `fd` the child's descriptor `target`, or closes `target` for kClosedStream.
void placeStream(int fd, int target) {
  if (fd == kClosedStream) {
    ::close(target);
  } else if (fd == target) {
    // dup2 onto itself would leave it to be closed by exec.
    fcntl(fd, F_SETFD, 0);
  } else {
    // The copy that dup2 makes is without close-on-exec, so it survives the exec while the
    // original is closed by it.
    dup2(fd, target);
  }
}

// Reads `fd` until its other end is closed (for a pseudo-terminal, EIO)
// or, once `running` has ended, nothing more is there: a process that the
// program leaves behind (Wine's server) may hold the other end open.
std::string readWhileRunning(int fd, Running& running) {
  std::string bytes;
  bool ended = false;
  for (;;) {
    pollfd ready{fd, POLLIN, 0};
    // While the process runs, each wait is at most 50 ms so that its end is noticed; after that
    // the poll only asks what is already there.
    const int polled = poll(&ready, 1, ended ? 0 : 50);
    if (polled < 0 && errno == EINTR) continue;
    if (polled > 0) {
      char buffer[4096];
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      bytes.append(buffer, static_cast<size_t>(got));
      continue;
    }
    if (ended) break;
    // The loop goes round once more after the end is seen, to collect what was written between the
    // last poll and the exit.
    ended = running.waitFor(0);
  }
  return bytes;
}

// Standard error without Wine's own lines ("wine: ...", or a debug channel's
// "fixme:", "err:", "warn:", "trace:", perhaps after a thread number), so
// that the program's lines that do not start with its name stay.
std::string withoutWineLines(const std::string& err) {
  if (windowsExe.empty()) return err;
  std::string kept;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    std::string rest = line;
    const size_t colon = rest.find(':');
    // "0024:err:ole" has its first colon at 4 after four hexadecimal digits, so "err:ole" is left
    // to test. "wine:" also has its colon at 4, but 'w' is no such digit, so it stays whole.
    if (colon == 4 && rest.find_first_not_of("0123456789abcdef") == 4) rest.erase(0, 5);
    bool wine = rest.rfind("wine:", 0) == 0;
    for (const char* channel : {"fixme:", "err:", "warn:", "trace:"}) {
      wine = wine || rest.rfind(channel, 0) == 0;
    }
    if (!wine) kept += line + "\n";
  }
  return kept;
}

}  // namespace

// The choice is shared by the whole test process and read at each start, so it has to be made
// before the first Launch is started. An empty `exe` selects the Linux program.
void selectProgram(const std::string& exe, const std::string& prefix) {
  windowsExe = exe;
  winePrefix = prefix;
}

void wrapProgram(const std::string& command) {
  wrapper.clear();
  std::istringstream split(command);
  // Words are split at white space with no regard to quotes, so no word can hold a space. An empty
  // command leaves no wrapper.
  for (std::string word; split >> word;) wrapper.push_back(word);
}

bool windowsProgram() {
  return !windowsExe.empty();
}

bool programWrapped() {
  return !wrapper.empty();
}

std::string nl(const std::string& text) {
  if (!windowsProgram()) return text;
  std::string converted;
  for (char c : text) {
    // "A\nB\n" becomes "A\r\nB\r\n". Text that already has "\r\n" would get a second '\r', so a
    // text is converted once only.
    if (c == '\n') converted += '\r';
    converted += c;
  }
  return converted;
}

bool onPath(const std::string& command) {
  const char* path = std::getenv("PATH");
  std::istringstream folders(path ? path : "");
  for (std::string folder; std::getline(folders, folder, ':');) {
    if (!folder.empty() && ::access((folder + "/" + command).c_str(), X_OK) == 0) return true;
  }
  return false;
}

int shell(const std::string& script) {
  const int status = std::system(script.c_str());
  // A shell that could not be started or was ended by a signal gives -1, which no exit status (0
  // to 255) can be mistaken for.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// An empty missing_ stands for a mounted image: each failure here sets it, and the destructor
// unmounts only when it is empty.
Ext4Image::Ext4Image(const std::string& mkfsOptions, const std::string& mountOptions) {
  if (!onPath("mkfs.ext4")) {
    missing_ = "e2fsprogs";
    return;
  }
  // mkdtemp makes the folder with mode 0700; another user could not reach the mount inside it
  // without this.
  chmod(folder_.path().c_str(), 0755);
  const std::string options = mountOptions.empty() ? "loop" : "loop," + mountOptions;
  // Each step runs only if the one before it succeeded, so a failed mkfs never leads to a mount.
  // -F makes mkfs accept a plain file in place of a device.
  const std::string script = "cd '" + folder_.path() +
                             "' && truncate -s 16M image && mkfs.ext4 -q -F " + mkfsOptions +
                             " image && mkdir mnt && mount -o " + options + " image mnt";
  // The braces make the redirection cover every step, not just the last.
  if (shell("{ " + script + "; } >/dev/null 2>&1") != 0)
    missing_ = "a loop device to mount an image on";
}

Ext4Image::~Ext4Image() {
  // Unmounted before the image's folder goes, whatever the test's outcome.
  if (missing_.empty()) shell("umount '" + mnt() + "'");
}

ShortNameFileSystem::ShortNameFileSystem(int limit) {
  const std::string script = std::string(TRACKLIST_SOURCE_DIR) + "/tests/fuse/short_names.py";
  const std::string mnt = folder_.file("mnt");
  // The tests are made from left to right and stop at the first that fails, so Python is started
  // only when the others hold.
  const bool ready = geteuid() == 0 && access("/dev/fuse", R_OK | W_OK) == 0 &&
                     onPath("fusermount") &&
                     shell("/usr/bin/python3 -c 'import fusepy' 2>/dev/null") == 0;
  if (!ready) {
    missing_ = "python3-fusepy and fuse3, and root";
    return;
  }
  chmod(folder_.path().c_str(), 0755);
  // The file system's process is put in the background, so this returns before the mount is there.
  // Its streams are redirected so that it does not hold the test's own open.
  shell("cd '" + folder_.path() +
        "' && mkdir back mnt && chmod 777 back mnt && "
        "{ /usr/bin/python3 '" +
        script + "' back mnt " + std::to_string(limit) + " </dev/null >/dev/null 2>&1 & }");
  // %l is the longest name that the file system allows. Until the mount is there, mnt shows the
  // value of the disk below, often 255, so with a limit of 100 the two become equal only once the
  // mount answers.
  const std::string mounted =
      "[ \"$(stat -f -c %l '" + mnt + "')\" = " + std::to_string(limit) + " ]";
  if (!eventually([&] { return shell(mounted) == 0; }, 30000)) {
    missing_ = "a FUSE mount (python3-fusepy, fuse3)";
  }
}

// A mount that is still busy is refused by fusermount; the lazy unmount then detaches it at once
// and lets it finish when its last user goes.
ShortNameFileSystem::~ShortNameFileSystem() {
  // Unmounted before its folder goes, whatever the test's outcome.
  if (missing_.empty()) shell("fusermount -u '" + mnt() + "' || umount -l '" + mnt() + "'");
}

std::vector<std::string> windowsTool(const std::string& name,
                                     const std::vector<std::string>& args) {
  // The tools are looked for beside the program under test. Callers may rely on the order: "wine"
  // first, the tool's path second, then its arguments.
  std::vector<std::string> command = {"wine", fs::path(windowsExe).parent_path() / (name + ".exe")};
  command.insert(command.end(), args.begin(), args.end());
  return command;
}

std::vector<std::string> traced(const std::vector<std::string>& options) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  // Options already set are kept in front: "a=1" gives "a=1:detect_leaks=0". The leak check is
  // turned off because it cannot work in a process that strace is tracing.
  const std::string others = asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "";
  std::vector<std::string> prefix = {"env", "ASAN_OPTIONS=" + others + "detect_leaks=0", "strace",
                                     "-qq"};
  prefix.insert(prefix.end(), options.begin(), options.end());
  return prefix;
}

Launch::Launch(std::string dir) : dir_(std::move(dir)) {}

std::string linuxProgramPath() {
  return TRACKLIST_BINARY;
}

Launch& Launch::linuxProgram() {
  what_ = What::kLinuxProgram;
  return *this;
}

// The command stands in for the program, so argv() adds neither the wrapper nor arguments() to it;
// user and through() words still go before it.
Launch& Launch::command(std::vector<std::string> argv) {
  what_ = What::kCommand;
  command_ = std::move(argv);
  return *this;
}

Launch& Launch::arguments(std::vector<std::string> args) {
  arguments_ = std::move(args);
  return *this;
}

Launch& Launch::input(std::string script) {
  inputFromScript_ = true;
  script_ = std::move(script);
  return *this;
}

// Of input() and inputFrom() the later call wins. The descriptor remains the caller's to close,
// since start() closes only what it opened itself.
Launch& Launch::inputFrom(int fd) {
  inputFromScript_ = false;
  input_ = fd;
  return *this;
}

// With the output sent elsewhere, wait() leaves `out` empty and the caller has to read it.
Launch& Launch::outputTo(int fd) {
  outputCollected_ = false;
  output_ = fd;
  return *this;
}

// Repeated calls add words after the earlier ones, unlike arguments(), which replaces them.
Launch& Launch::through(const std::vector<std::string>& words) {
  through_.insert(through_.end(), words.begin(), words.end());
  return *this;
}

Launch& Launch::as(const OtherUser& user, std::string groups) {
  // Only the address is kept, so the user has to outlive this object's last start.
  user_ = &user;
  groups_ = std::move(groups);
  return *this;
}

std::vector<std::string> Launch::argv() const {
  std::vector<std::string> argv;
  // The order matters: setpriv comes first, so what follows, a tracer from through() included,
  // runs as the other user. Then come the wrapper, the program and its arguments.
  if (user_ != nullptr) argv = user_->prefix(groups_);
  argv.insert(argv.end(), through_.begin(), through_.end());
  switch (what_) {
    case What::kProgramUnderTest: {
      argv.insert(argv.end(), wrapper.begin(), wrapper.end());
      const std::vector<std::string> program =
          user_ != nullptr ? user_->program() : programCommand();
      argv.insert(argv.end(), program.begin(), program.end());
      argv.insert(argv.end(), arguments_.begin(), arguments_.end());
      break;
    }
    case What::kLinuxProgram:
      argv.emplace_back(TRACKLIST_BINARY);
      argv.insert(argv.end(), arguments_.begin(), arguments_.end());
      break;
    case What::kCommand:
      argv.insert(argv.end(), command_.begin(), command_.end());
      break;
  }
  return argv;
}

Outcome Launch::run() const {
  return start().wait();
}

Running Launch::start() const {
  const std::vector<std::string> words = argv();
  std::vector<char*> args;
  args.reserve(words.size() + 1);
  // The pointers lead into `words`, which must stay unchanged until the exec. exec does not write
  // to the strings, so the cast is harmless.
  for (const std::string& word : words) args.push_back(const_cast<char*>(word.c_str()));
  args.push_back(nullptr);
  std::vector<std::pair<std::string, std::string>> environment;
  if (!winePrefix.empty()) {
    environment = {{"WINEPREFIX", winePrefix}, {"WINEARCH", "win32"}, {"WINEDEBUG", "-all"}};
  }
  if (user_ != nullptr) {
    for (const auto& setting : user_->environment()) environment.push_back(setting);
  }

  // Standard input comes from a file and the output goes to files, so that
  // no pipe can fill up and stall either side.
  auto io = std::make_unique<TempDir>();
  int in = input_;
  if (inputFromScript_) {
    io->write("stdin", script_);
    in = openOrThrow(io->file("stdin"), O_RDONLY);
  }
  const int out = outputCollected_ ? openOrThrow(io->file("stdout"), O_RDWR | O_CREAT) : output_;
  const int err = openOrThrow(io->file("stderr"), O_RDWR | O_CREAT);

  const pid_t pid = fork();
  if (pid == 0) {
    // Failures in the child leave by _exit: a plain exit or an exception would run the test's own
    // cleanup in the copy. 126 and 127 are the statuses a shell gives for a command that cannot be
    // run or is not found.
    if (chdir(dir_.c_str()) != 0) _exit(126);
    // A process group of its own: in a group without a parent in another
    // one (CI's, run without job control), each process of another test
    // that ends sends the group's stopped processes SIGHUP and SIGCONT,
    // which would end a save that a test stopped on purpose.
    setpgid(0, 0);
    placeStream(in, 0);
    placeStream(out, 1);
    placeStream(err, 2);
    // As a shell would start it: the test's own dispositions are not the
    // program's.
    signal(SIGPIPE, SIG_DFL);
    // Set in the child only, so the test's own environment stays as it is. Later pairs overwrite
    // earlier ones of the same name.
    for (const auto& [name, value] : environment) setenv(name.c_str(), value.c_str(), 1);
    // The alarm outlives the exec, so a program that hangs and does not handle SIGALRM is ended
    // after 120 seconds.
    alarm(120);
    execvp(args[0], args.data());
    _exit(127);
  }
  // The closes below may change errno, and they come before the throw so that a failed fork leaves
  // no descriptor open.
  const int forkError = errno;
  if (inputFromScript_) ::close(in);
  if (outputCollected_) ::close(out);
  ::close(err);
  if (pid < 0) {
    errno = forkError;
    throw std::runtime_error(systemError("fork"));
  }
  // Wine's lines are filtered out for the program alone; a tool given to command() has its
  // standard error shown as it is.
  const bool underWine = windowsProgram() && what_ == What::kProgramUnderTest;
  return Running(std::move(io), pid, outputCollected_, underWine);
}

Outcome runProgram(const std::string& dir, const std::string& input,
                   const std::vector<std::string>& prefix) {
  return Launch(dir).input(input).through(prefix).run();
}

Running::Running(std::unique_ptr<TempDir> io, int pid, bool outputCollected, bool underWine)
    : io_(std::move(io)), pid_(pid), outputCollected_(outputCollected), underWine_(underWine) {}

Running::Running(Running&& other) noexcept
    : io_(std::move(other.io_)),
      pid_(other.pid_),
      outputCollected_(other.outputCollected_),
      underWine_(other.underWine_),
      ended_(other.ended_),
      status_(other.status_) {
  // The moved-from object must not kill or reap the process that now belongs to this one.
  other.pid_ = -1;
}

Running::~Running() {
  // A child not yet reaped is ended and waited for here, before io_ goes and takes the files it
  // writes to with it.
  if (pid_ > 0 && !ended_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

bool Running::waitFor(int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!ended_) {
    // Once a process is reaped its number may be used again, so ended_ stops any further waitpid.
    // With a timeout of 0 this looks just once.
    const pid_t done = waitpid(pid_, &status_, WNOHANG);
    if (done == pid_) {
      ended_ = true;
    } else if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    } else {
      usleep(5000);
    }
  }
  return true;
}

Outcome Running::wait() {
  // After a successful waitFor() the loop is skipped and the stored status used, so calling both,
  // or this one twice, is allowed.
  while (!ended_) {
    if (waitpid(pid_, &status_, 0) == pid_) {
      ended_ = true;
    } else if (errno != EINTR) {
      throw std::runtime_error(systemError("waitpid"));
    }
  }
  Outcome outcome;
  if (WIFEXITED(status_)) outcome.exitCode = WEXITSTATUS(status_);
  if (WIFSIGNALED(status_)) outcome.signal = WTERMSIG(status_);
  if (outputCollected_) outcome.out = io_->read("stdout");
  outcome.err = errors();
  return outcome;
}

// Reads the file as it stands, so it can be called while the process still runs and then gives
// what has been written so far.
std::string Running::errors() const {
  const std::string err = io_->read("stderr");
  return underWine_ ? programLines(err) : err;
}

std::string Running::allErrors() const {
  const std::string err = io_->read("stderr");
  return underWine_ ? withoutWineLines(err) : err;
}

PipedRun::PipedRun(Launch launch) {
  int toChild[2];
  int fromChild[2];
  // Close-on-exec keeps the child from inheriting this side's ends. With a copy of the writing end
  // of its own input, it would never see that input end.
  if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) {
    throw std::runtime_error(systemError("pipe"));
  }
  // start() leaves descriptors that it was given open, so the child's ends are closed here
  // afterwards; otherwise this side's copy would keep the output from ever ending.
  run_ = std::make_unique<Running>(launch.inputFrom(toChild[0]).outputTo(fromChild[1]).start());
  ::close(toChild[0]);
  ::close(fromChild[1]);
  input_ = toChild[1];
  output_ = fromChild[0];
}

PipedRun::~PipedRun() {
  if (input_ >= 0) ::close(input_);
  if (output_ >= 0) ::close(output_);
}

void PipedRun::send(const std::string& bytes) const {
  writeAll(input_, bytes);
}

void PipedRun::endInput() {
  if (input_ >= 0) ::close(input_);
  // Marks the end as closed, so a second call or the destructor does not close a number that may
  // have been reused.
  input_ = -1;
}

// Makes one read of at most 4096 bytes. False means that nothing came in time or that the output
// has ended; outputEnded_ tells the two apart.
bool PipedRun::readSome(int timeoutMs) {
  if (outputEnded_) return false;
  pollfd ready{output_, POLLIN, 0};
  if (poll(&ready, 1, timeoutMs) <= 0) return false;
  char buffer[4096];
  const ssize_t got = ::read(output_, buffer, sizeof buffer);
  // The end of the output (for a terminal that script has closed, EIO).
  if (got <= 0) {
    outputEnded_ = true;
    return false;
  }
  written_.append(buffer, static_cast<size_t>(got));
  return true;
}

int PipedRun::waitForExit(int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!run_->waitFor(0)) {
    // After the output has ended readSome() returns at once, so the sleep keeps this loop from
    // spinning until the process exits.
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    // What it writes meanwhile is kept; a pipe that is not read stalls.
    if (!readSome(5)) usleep(5000);
  }
  // Everything it wrote is in the pipe now. A process that it leaves behind
  // (Wine's server) may hold the other end open, so the reading ends where
  // nothing more is there, rather than at the end of the output.
  while (readSome(0)) {
  }
  // The process has been reaped by now, so this does not block.
  return run_->wait().exitCode;
}

Session::Session(const std::string& dir) : Session(Launch(dir)) {}

Session::Session(Launch launch) : PipedRun(std::move(launch)) {}

bool Session::waitForOutputEnding(const std::string& text, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  auto endsWith = [&] {
    const std::string& output = written();
    // The size is compared first because the subtraction would wrap round for an output shorter
    // than `text`. Only the very end counts: output that already runs past `text` does not match.
    return output.size() >= text.size() &&
           output.compare(output.size() - text.size(), text.size(), text) == 0;
  };
  while (!endsWith()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Each read gets only the time that remains, so many small pieces of output cannot stretch the
    // whole wait.
    if (left.count() <= 0 || !readSome(static_cast<int>(left.count()))) return false;
  }
  return true;
}

bool Session::staysQuiet(int quietMs) {
  // Also true when the output has ended. Anything that does arrive is kept in written().
  return !readSome(quietMs);
}

std::string OtherUser::missing() {
  if (geteuid() != 0) return "root";
  if (!onPath("setpriv")) return "setpriv";
  return "";
}

// Wine's server may still be using the prefix in home_, so its end is awaited before that folder
// is removed. An exception leaving a destructor would end the whole test run, so it is reported as
// a test failure.
OtherUser::~OtherUser() {
  if (!prepared_ || !windowsProgram()) return;
  try {
    Launch(home_.path()).command({"wineserver", "-w"}).as(*this).run();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "the Wine server of the other user: " << e.what();
  }
}

// An ASSERT_ leaves only this function, so callers have to check for a fatal failure themselves
// before they go on.
void OtherUser::prepare() {
  // The program and anything it loads from beside it.
  std::vector<fs::path> files = {windowsProgram() ? windowsExe : TRACKLIST_BINARY};
  if (windowsProgram()) {
    for (const auto& entry : fs::directory_iterator(fs::path(windowsExe).parent_path())) {
      if (entry.path().extension() == ".dll") files.push_back(entry.path());
    }
  }
  for (const fs::path& file : files) {
    std::error_code error;
    fs::copy_file(file, bin_.file(file.filename()), error);
    ASSERT_FALSE(error) << "cannot copy " << file << ": " << error.message();
  }
  // The copies lie in a folder that mkdtemp made for its owner alone; the other user has to be
  // able to enter it, and to own the home folder.
  ASSERT_EQ(chmod(bin_.path().c_str(), 0755), 0) << std::strerror(errno);
  ASSERT_EQ(chown(home_.path().c_str(), kUid, kGid), 0) << std::strerror(errno);
  // Set before Wine is started, so that the destructor waits for its server even if wineboot
  // fails.
  prepared_ = true;
  if (windowsProgram()) {
    const Outcome boot = Launch(home_.path()).command({"wineboot", "-i"}).as(*this).run();
    ASSERT_EQ(boot.exitCode, 0) << "wineboot as the other user: " << boot.err;
  }
}

std::vector<std::string> OtherUser::prefix(const std::string& groups) const {
  // Supplementary groups are replaced or cleared along with the ids; left alone, those of root
  // would still give access.
  return {"setpriv", "--reuid=" + std::to_string(kUid), "--regid=" + std::to_string(kGid),
          groups.empty() ? "--clear-groups" : "--groups=" + groups};
}

std::vector<std::string> OtherUser::program() const {
  const std::string name = fs::path(windowsProgram() ? windowsExe : TRACKLIST_BINARY).filename();
  if (windowsProgram()) return {"wine", bin_.file(name)};
  return {bin_.file(name)};
}

std::vector<std::string> OtherUser::command() const {
  std::vector<std::string> words = prefix("");
  const std::vector<std::string> run = program();
  words.insert(words.end(), run.begin(), run.end());
  return words;
}

std::vector<std::pair<std::string, std::string>> OtherUser::environment() const {
  // Without its own HOME the process would inherit that of the user running the tests.
  std::vector<std::pair<std::string, std::string>> settings = {{"HOME", home_.path()}};
  if (windowsProgram()) settings.emplace_back("WINEPREFIX", home_.file("prefix"));
  return settings;
}

Outcome runProgramWithArguments(const std::string& dir, const std::vector<std::string>& args,
                                const std::string& input, OutputTo output, long* inputTaken) {
  TempDir io;
  // The input is a file rather than a pipe so that its offset can tell afterwards how much was
  // read.
  io.write("stdin", input);
  const int in = openOrThrow(io.file("stdin"), O_RDONLY);
  // The program's end of standard output, and this side's.
  int theirs = -1;
  // Stays -1 where there is nothing to read from this side while the program runs; only the pipe
  // and the terminal set it.
  int ours = -1;
  switch (output) {
    case OutputTo::kFile:
      theirs = openOrThrow(io.file("stdout"), O_RDWR | O_CREAT);
      break;
    case OutputTo::kPipe: {
      int ends[2];
      if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error(systemError("pipe"));
      ours = ends[0];
      theirs = ends[1];
      break;
    }
    case OutputTo::kTerminal: {
      if (openpty(&ours, &theirs, nullptr, nullptr, nullptr) != 0) {
        throw std::runtime_error(systemError("openpty"));
      }
      termios raw{};
      tcgetattr(theirs, &raw);
      // In its default mode a terminal turns each "\n" written into "\r\n"; raw mode hands the
      // program's bytes on unchanged.
      cfmakeraw(&raw);
      tcsetattr(theirs, TCSANOW, &raw);
      // openpty takes no close-on-exec flag as pipe2 does, so it is set on both ends afterwards.
      fcntl(ours, F_SETFD, FD_CLOEXEC);
      fcntl(theirs, F_SETFD, FD_CLOEXEC);
      break;
    }
    case OutputTo::kFullDevice:
      // Opening this device succeeds and each write to it fails with "No space left on device".
      theirs = openOrThrow("/dev/full", O_WRONLY);
      break;
    case OutputTo::kClosed:
      theirs = kClosedStream;
      break;
    case OutputTo::kGoneReader: {
      int ends[2];
      if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error(systemError("pipe"));
      ::close(ends[0]);
      // With no reader left, a write raises SIGPIPE, or fails with EPIPE if the program ignores
      // the signal.
      theirs = ends[1];
      break;
    }
  }
  Running running = Launch(dir).arguments(args).inputFrom(in).outputTo(theirs).start();
  // This side's copy has to go before the reading starts, or the pipe would never show its end.
  if (theirs >= 0) ::close(theirs);
  std::string out;
  if (ours >= 0) {
    // Read before the wait: a program that fills the pipe would otherwise block and never exit.
    out = readWhileRunning(ours, running);
    ::close(ours);
  }
  Outcome outcome = running.wait();
  // The child's standard input shares its offset with `in`, so this is how far the program read,
  // including what it buffered but did not use: 10 if it read a 10-byte input whole.
  if (inputTaken != nullptr) *inputTaken = static_cast<long>(::lseek(in, 0, SEEK_CUR));
  ::close(in);
  // The output went to a given descriptor, so wait() has left this empty.
  outcome.out = output == OutputTo::kFile ? io.read("stdout") : out;
  outcome.err = running.allErrors();
  return outcome;
}

std::vector<std::string> onTerminal(const std::vector<std::string>& command,
                                    const std::string& setup) {
  // exec puts the command in the shell's place, so no shell stays between script and the command.
  std::string line = setup.empty() ? "exec" : setup + "; exec";
  for (const std::string& word : command) {
    std::string quoted = "'";
    // A quote inside a word closes the quoting, adds an escaped quote and opens it again: it's
    // becomes 'it'\''s'.
    for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    line += " " + quoted + "'";
  }
  // -e passes on the command's exit status, -q leaves out script's own messages, and the
  // typescript goes to /dev/null.
  return {"script", "-qe", "/dev/null", "-c", line};
}

namespace {

// The command that TerminalSession runs: `command` under script(1), with
// the terminal set up as a person's console would be.
Launch onTerminalIn(const std::string& dir, const std::vector<std::string>& command) {
  std::vector<std::string> withLocale = {"env", "LC_ALL=C.UTF-8"};
  withLocale.insert(withLocale.end(), command.begin(), command.end());
  Launch launch(dir);
  // Without echo the screen holds only what the program writes. -icrnl lets Enter arrive as '\r',
  // and with susp undefined Ctrl-Z reaches the program as a key instead of stopping it.
  launch.command(onTerminal(withLocale, "stty -echo -icrnl susp undef"));
  return launch;
}

}  // namespace

TerminalSession::TerminalSession(const std::string& dir, const std::vector<std::string>& command)
    : PipedRun(onTerminalIn(dir, command)) {}

bool TerminalSession::waitForScreen(const std::string& text, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // The search starts after the last match, so a text that is shown twice satisfies two calls,
    // and one old showing cannot satisfy both. Text split over two reads is still found, as the
    // whole screen is kept.
    const size_t at = screen().find(text, seen_);
    if (at != std::string::npos) {
      seen_ = at + text.size();
      return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !readSome(static_cast<int>(left.count()))) return false;
  }
}

void TerminalSession::type(const std::string& keys) const {
  std::string sent = keys;
  // A terminal's Enter key sends '\r', and the session's setup leaves it untranslated.
  std::replace(sent.begin(), sent.end(), '\n', '\r');
  send(sent);
}
