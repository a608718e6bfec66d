// The save under failure: each of its system calls made to fail, or the
// process killed at each of them, through strace's fault injection. Whatever
// happens, data.txt is its old self or the new content, whole.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Program.h"

namespace {

const std::string kOld = "Old\nArtist\n";
const std::string kInput = "1\nFresh\nNew\n0\n";
const std::string kNew = "Old\nArtist\nFresh\nNew\n";

struct Call {
  std::string name;  // the system call, as strace names it
  int occurrence;    // 1 for the first call of that name in the run
  std::string line;  // the whole traced line
};

// The system calls of one run of the program, from the moment the save holds
// off signals to the moment it lets them through again.
class SaveTrace {
 public:
  explicit SaveTrace(const std::string& traceFile) {
    std::ifstream lines(traceFile);
    std::map<std::string, int> seen;
    bool inSave = false;
    for (std::string line; std::getline(lines, line);) {
      const size_t paren = line.find('(');
      if (paren == std::string::npos || line.compare(0, 3, "---") == 0) continue;
      const std::string name = line.substr(0, paren);
      const int occurrence = ++seen[name];
      if (line.find("SIG_BLOCK, ") != std::string::npos) inSave = true;
      if (inSave) calls.push_back({name, occurrence, line});
      if (inSave && line.find("SIG_SETMASK") != std::string::npos) break;
    }
  }

  // The `nth` call named `name` within the save; null if there is none.
  const Call* find(const std::string& name, int nth) const {
    for (const Call& call : calls) {
      if (call.name == name && --nth == 0) return &call;
    }
    return nullptr;
  }

  // Index in `calls` of the first call whose line holds `text`; -1 if none.
  int indexOf(const std::string& text) const {
    for (size_t i = 0; i < calls.size(); ++i) {
      if (calls[i].line.find(text) != std::string::npos) return static_cast<int>(i);
    }
    return -1;
  }

  std::vector<Call> calls;
};

// strace with `options`, before the program's command. A sanitizer build's
// leak check cannot work under a tracer, so it is turned off there.
std::vector<std::string> traced(const std::vector<std::string>& options) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string others = asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "";
  std::vector<std::string> prefix = {"env", "ASAN_OPTIONS=" + others + "detect_leaks=0", "strace",
                                     "-qq"};
  prefix.insert(prefix.end(), options.begin(), options.end());
  return prefix;
}

class SaveFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (windowsProgram()) GTEST_SKIP() << "traces the Linux program";
    if (!onPath("strace")) GTEST_SKIP() << "needs strace";
    // A run as it will be repeated with a fault, to count the calls.
    dir_ = std::make_unique<TempDir>();
    dir_->write("data.txt", kOld);
    const Outcome outcome = runProgram(dir_->path(), kInput, traced({"-o", traceFile()}));
    if (outcome.exitCode != 0) GTEST_SKIP() << "strace cannot trace here: " << outcome.err;
    ASSERT_EQ(dir_->read("data.txt"), kNew);
    trace_ = std::make_unique<SaveTrace>(traceFile());
    ASSERT_FALSE(trace_->calls.empty());
  }

  std::string traceFile() const { return traces_.file("trace"); }

  // Runs the same session afresh with `inject` (strace's syntax) applied.
  Outcome runWith(const TempDir& dir, const std::string& inject) const {
    dir.write("data.txt", kOld);
    return runProgram(dir.path(), kInput, traced({"-o", "/dev/null", "-e", inject}));
  }

  TempDir traces_;
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<SaveTrace> trace_;
};

TEST_F(SaveFaultTest, SaveWritesFlushesThenRenamesThenFlushesTheFolder) {
  const SaveTrace& t = *trace_;
  const int create = t.indexOf(".data.txt.tmp-");
  ASSERT_GE(create, 0) << "no temporary file beside data.txt";
  EXPECT_NE(t.calls[create].line.find("O_EXCL"), std::string::npos);
  const std::string fd = t.calls[create].line.substr(t.calls[create].line.rfind("= ") + 2);
  const int write = t.indexOf("write(" + fd + ", \"Old\\nArtist\\nFresh\\nNew\\n\"");
  const int sync = t.indexOf("fsync(" + fd + ")");
  const int close = t.indexOf("close(" + fd + ")");
  const int rename = t.indexOf("\"data.txt\") = 0");
  const int folder = t.indexOf("openat(AT_FDCWD, \".\", O_RDONLY|O_CLOEXEC|O_DIRECTORY)");
  ASSERT_GE(folder, 0);
  const std::string folderFd = t.calls[folder].line.substr(t.calls[folder].line.rfind("= ") + 2);
  int folderSync = -1;
  for (size_t i = folder; i < t.calls.size(); ++i) {
    if (t.calls[i].line.find("fsync(" + folderFd + ")") == 0) folderSync = static_cast<int>(i);
  }
  EXPECT_LT(create, write);
  EXPECT_LT(write, sync);
  EXPECT_LT(sync, close);
  EXPECT_LT(close, rename);
  EXPECT_EQ(t.calls[rename].name.rfind("rename", 0), 0u) << t.calls[rename].line;
  EXPECT_LT(rename, folder);
  EXPECT_LT(folder, folderSync);
}

TEST_F(SaveFaultTest, FailedStepLeavesTheOldFileAndSaysWhy) {
  struct Case {
    const char* label;
    std::string call;
    int nth;  // which call of that name within the save
    std::string error;
    std::string reason;
    bool newContentStands;  // only the folder's flush fails after the rename
  };
  const Case cases[] = {
      {"examining data.txt", "newfstatat", 1, "EACCES", "Permission denied", false},
      {"creating the temporary file", "openat", 1, "EACCES", "Permission denied", false},
      {"creating it on a full disk", "openat", 1, "ENOSPC", "No space left on device", false},
      {"keeping the owner", "fchown", 1, "EPERM", "Operation not permitted", false},
      {"keeping the mode", "fchmod", 1, "EPERM", "Operation not permitted", false},
      {"writing", "write", 1, "ENOSPC", "No space left on device", false},
      {"writing, quota", "write", 1, "EDQUOT", "Disk quota exceeded", false},
      {"flushing the file", "fsync", 1, "EIO", "Input/output error", false},
      {"closing the file", "close", 1, "EIO", "Input/output error", false},
      {"renaming", "rename", 1, "EXDEV", "Invalid cross-device link", false},
      {"opening the folder", "openat", 2, "EACCES", "Permission denied", true},
      {"flushing the folder", "fsync", 2, "EIO", "Input/output error", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Call* call = trace_->find(c.call, c.nth);
    if (call == nullptr) {
      // Only root hands on the owner; other calls must be there.
      EXPECT_EQ(c.call, "fchown");
      continue;
    }
    TempDir dir;
    const Outcome outcome = runWith(dir, "inject=" + c.call + ":error=" + c.error +
                                             ":when=" + std::to_string(call->occurrence));
    expectFailedSave(outcome, c.reason);
    EXPECT_EQ(dir.read("data.txt"), c.newContentStands ? kNew : kOld);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"data.txt"});
  }
}

TEST_F(SaveFaultTest, KilledAtAnyCallOfTheSaveLeavesOldOrNew) {
  std::set<std::string> outcomes;
  for (const Call& call : trace_->calls) {
    SCOPED_TRACE(call.line);
    TempDir dir;
    runWith(dir, "inject=" + call.name + ":signal=KILL:when=" + std::to_string(call.occurrence));
    const std::string left = dir.read("data.txt");
    EXPECT_TRUE(left == kOld || left == kNew) << "data.txt holds: " << left;
    outcomes.insert(left);
  }
  // The kills fell both before and after the rename.
  EXPECT_EQ(outcomes.size(), 2u);
}

}  // namespace

namespace {

// Ctrl-C, a terminate or a hang-up in the middle of the save waits for it:
// the new file is in place and whole, and nothing else is left behind.
TEST_F(SaveFaultTest, SignalsDuringTheSaveWaitForIt) {
  for (const char* signal : {"INT", "TERM", "HUP"}) {
    for (const char* call : {"write", "fsync", "rename"}) {
      SCOPED_TRACE(std::string(signal) + " at " + call);
      const Call* at = trace_->find(call, 1);
      ASSERT_NE(at, nullptr);
      TempDir dir;
      runWith(dir, "inject=" + std::string(call) + ":signal=" + signal +
                       ":when=" + std::to_string(at->occurrence));
      EXPECT_EQ(dir.read("data.txt"), kNew);
      EXPECT_EQ(dir.entries(), std::vector<std::string>{"data.txt"});
    }
  }
}

}  // namespace
