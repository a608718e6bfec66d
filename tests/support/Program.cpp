#include "Program.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace {

// The Windows build under test and its Wine prefix; empty for the Linux one.
std::string windowsExe;
std::string winePrefix;

// Words put before the program's command on every start.
std::vector<std::string> wrapper;

std::vector<std::string> programCommand() {
  std::vector<std::string> command = wrapper;
  if (windowsExe.empty()) {
    command.emplace_back(TRACKLIST_BINARY);
  } else {
    command.emplace_back("wine");
    command.emplace_back(windowsExe);
  }
  return command;
}

// Wine writes lines of its own to standard error; the program's start with
// its name.
std::string programLines(const std::string& err) {
  if (windowsExe.empty()) return err;
  std::string kept;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("tracklist:", 0) == 0) kept += line + "\n";
  }
  return kept;
}

std::string systemError(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

void writeAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) throw std::runtime_error(systemError("write"));
    done += static_cast<size_t>(put);
  }
}

// Starts `argv` in `dir` with the given descriptors as its standard streams.
// A child left hanging is killed by its alarm after two minutes.
int spawn(const std::vector<std::string>& argv, const std::string& dir, int in, int out, int err) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error(systemError("fork"));
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    signal(SIGPIPE, SIG_DFL);
    if (!winePrefix.empty()) {
      setenv("WINEPREFIX", winePrefix.c_str(), 1);
      setenv("WINEARCH", "win32", 1);
      setenv("WINEDEBUG", "-all", 1);
    }
    alarm(120);
    execvp(args[0], args.data());
    _exit(127);
  }
  return pid;
}

void decodeStatus(int status, Outcome& outcome) {
  if (WIFEXITED(status)) outcome.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
}

}  // namespace

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/tracklist-test-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error(systemError("mkdtemp"));
  path_ = pattern;
}

TempDir::~TempDir() {
  // Tests take away permissions; give them back so that everything goes.
  std::error_code ignored;
  for (auto it = fs::recursive_directory_iterator(path_, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    if (!it->is_symlink(ignored))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
  }
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(path_, ignored);
}

void TempDir::write(const std::string& name, const std::string& bytes) const {
  std::ofstream file(this->file(name), std::ios::binary | std::ios::trunc);
  file << bytes;
  if (!file.flush()) throw std::runtime_error("cannot write " + this->file(name));
}

std::string TempDir::read(const std::string& name) const {
  std::ifstream file(this->file(name), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::vector<std::string> TempDir::entries() const {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(path_)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

void selectProgram(const std::string& exe, const std::string& prefix) {
  windowsExe = exe;
  winePrefix = prefix;
}

void wrapProgram(const std::string& command) {
  wrapper.clear();
  std::istringstream split(command);
  for (std::string word; split >> word;) wrapper.push_back(word);
}

bool windowsProgram() {
  return !windowsExe.empty();
}

bool programWrapped() {
  return !wrapper.empty();
}

bool toolsRequired() {
  const char* strict = std::getenv("TRACKLIST_TEST_STRICT");
  return !windowsProgram() && strict != nullptr && std::string(strict) == "1";
}

std::string nl(const std::string& text) {
  if (!windowsProgram()) return text;
  std::string converted;
  for (char c : text) {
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
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {

Outcome runCommand(const std::string& dir, const std::string& input,
                   const std::vector<std::string>& argv) {
  // Standard input comes from a file and the output goes to files, so that
  // no pipe can fill up and stall either side.
  TempDir io;
  io.write("stdin", input);
  const int in = ::open(io.file("stdin").c_str(), O_RDONLY | O_CLOEXEC);
  const int out = ::open(io.file("stdout").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  const int err = ::open(io.file("stderr").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (in < 0 || out < 0 || err < 0) throw std::runtime_error(systemError("open"));
  const int pid = spawn(argv, dir, in, out, err);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ::close(in);
  ::close(out);
  ::close(err);
  Outcome outcome;
  decodeStatus(status, outcome);
  outcome.out = io.read("stdout");
  outcome.err = io.read("stderr");
  return outcome;
}

}  // namespace

Outcome runProgram(const std::string& dir, const std::string& input,
                   const std::vector<std::string>& prefix) {
  std::vector<std::string> argv = prefix;
  for (const std::string& word : programCommand()) argv.push_back(word);
  Outcome outcome = runCommand(dir, input, argv);
  outcome.err = programLines(outcome.err);
  return outcome;
}

void expectFailedSave(const Outcome& outcome, const std::string& reason) {
  EXPECT_EQ(outcome.exitCode, 1);
  EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
  EXPECT_NE(outcome.err.find("data.txt"), std::string::npos) << outcome.err;
  EXPECT_NE(outcome.err.find(reason), std::string::npos) << outcome.err;
}

std::string linuxProgram() {
  return TRACKLIST_BINARY;
}

Outcome runLinuxProgram(const std::string& dir, const std::string& input,
                        const std::vector<std::string>& prefix, const std::string& program) {
  std::vector<std::string> argv = prefix;
  argv.push_back(program);
  return runCommand(dir, input, argv);
}

std::vector<std::string> traced(const std::vector<std::string>& options) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string others = asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "";
  std::vector<std::string> prefix = {"env", "ASAN_OPTIONS=" + others + "detect_leaks=0", "strace",
                                     "-qq"};
  prefix.insert(prefix.end(), options.begin(), options.end());
  return prefix;
}

std::vector<std::string> windowsTool(const std::string& name,
                                     const std::vector<std::string>& args) {
  std::vector<std::string> command = {"wine", fs::path(windowsExe).parent_path() / (name + ".exe")};
  command.insert(command.end(), args.begin(), args.end());
  return command;
}

Session::Session(const std::string& dir) : Session(dir, programCommand()) {}

Session::Session(const std::string& dir, const std::vector<std::string>& command) {
  int toChild[2];
  int fromChild[2];
  if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) {
    throw std::runtime_error(systemError("pipe"));
  }
  const int err = ::open(io_.file("stderr").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (err < 0) throw std::runtime_error(systemError("open"));
  pid_ = spawn(command, dir, toChild[0], fromChild[1], err);
  ::close(err);
  ::close(toChild[0]);
  ::close(fromChild[1]);
  input_ = toChild[1];
  outputFd_ = fromChild[0];
}

Session::~Session() {
  if (input_ >= 0) ::close(input_);
  if (outputFd_ >= 0) ::close(outputFd_);
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

bool Session::readSome(int timeoutMs) {
  pollfd ready{outputFd_, POLLIN, 0};
  if (poll(&ready, 1, timeoutMs) <= 0) return false;
  char buffer[4096];
  const ssize_t got = ::read(outputFd_, buffer, sizeof buffer);
  if (got <= 0) return false;
  output_.append(buffer, static_cast<size_t>(got));
  return true;
}

bool Session::waitForOutputEnding(const std::string& text, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  auto endsWith = [&] {
    return output_.size() >= text.size() &&
           output_.compare(output_.size() - text.size(), text.size(), text) == 0;
  };
  while (!endsWith()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !readSome(static_cast<int>(left.count()))) return false;
  }
  return true;
}

std::string Session::errors() const {
  return programLines(io_.read("stderr"));
}

bool Session::staysQuiet(int quietMs) {
  return !readSome(quietMs);
}

void Session::send(const std::string& bytes) const {
  writeAll(input_, bytes);
}

void Session::endInput() {
  if (input_ >= 0) ::close(input_);
  input_ = -1;
}

int Session::waitForExit(int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) break;
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    usleep(5000);
  }
  pid_ = -1;
  Outcome outcome;
  decodeStatus(status, outcome);
  return outcome.exitCode;
}

TerminalSession::TerminalSession(const std::string& dir, const std::vector<std::string>& command) {
  std::string line = "stty -echo -icrnl susp undef; exec env LC_ALL=C.UTF-8";
  for (const std::string& word : command) {
    std::string quoted = "'";
    for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    line += " " + quoted + "'";
  }
  int toChild[2];
  int fromChild[2];
  if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) {
    throw std::runtime_error(systemError("pipe"));
  }
  pid_ = spawn({"script", "-qe", "/dev/null", "-c", line}, dir, toChild[0], fromChild[1],
               fromChild[1]);
  ::close(toChild[0]);
  ::close(fromChild[1]);
  input_ = toChild[1];
  output_ = fromChild[0];
}

TerminalSession::~TerminalSession() {
  if (input_ >= 0) ::close(input_);
  if (output_ >= 0) ::close(output_);
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

bool TerminalSession::readSome(int timeoutMs) {
  pollfd ready{output_, POLLIN, 0};
  if (poll(&ready, 1, timeoutMs) <= 0) return false;
  char buffer[4096];
  const ssize_t got = ::read(output_, buffer, sizeof buffer);
  if (got <= 0) return false;
  screen_.append(buffer, static_cast<size_t>(got));
  return true;
}

bool TerminalSession::waitForScreen(const std::string& text, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const size_t at = screen_.find(text, seen_);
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
  std::replace(sent.begin(), sent.end(), '\n', '\r');
  writeAll(input_, sent);
}

int TerminalSession::waitForExit(int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  int status = 0;
  for (;;) {
    // What it shows meanwhile is kept; a terminal that is not read stalls.
    while (readSome(0)) {
    }
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) break;
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    usleep(5000);
  }
  pid_ = -1;
  while (readSome(0)) {
  }
  Outcome outcome;
  decodeStatus(status, outcome);
  return outcome.exitCode;
}
