// SPDX-License-Identifier: MIT
// Skipping a test in one way. A test that does not apply to the program
// under test or to the way it is started (a Linux test against the Windows
// build, a trace through a wrapper) skips with GTEST_SKIP and says why. One
// that cannot run for want of something (root, a tool, a step of the save
// that its trace must show) goes through SKIP_WITHOUT, which fails instead
// where the run requires it all.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "Program.h"

// True when a test must not skip for want of root, strace, setpriv, prlimit,
// a loop device or a step of the save in its trace:
// TRACKLIST_TEST_STRICT=1 is set, as CI's Linux run sets it, where all of
// them are at hand. Never for the Windows build.
inline bool toolsRequired() {
  const char* strict = std::getenv("TRACKLIST_TEST_STRICT");
  return !windowsProgram() && strict != nullptr && std::strcmp(strict, "1") == 0;
}

// Ends the running test (or its SetUp) for want of `what`: a skip that says
// so on a machine without it, a failure where tools are required.
#define SKIP_WITHOUT(what)                                             \
  do {                                                                 \
    if (toolsRequired()) GTEST_FAIL() << "this run requires " << what; \
    GTEST_SKIP() << "needs " << what;                                  \
  } while (false)

// Ends a test that traces the Linux program's system calls where it cannot:
// against the Windows build, or through a wrapper that the trace would
// follow instead, it does not apply; without strace it is for want of it.
#define SKIP_UNLESS_TRACEABLE()                                               \
  do {                                                                        \
    if (windowsProgram()) GTEST_SKIP() << "traces the Linux program";         \
    if (programWrapped()) GTEST_SKIP() << "a trace would follow the wrapper"; \
    if (!onPath("strace")) SKIP_WITHOUT("strace");                            \
  } while (false)

// The fixture of a test that runs the Linux program as the user nobody
// (OtherUser): it does not apply to the Windows build or through a wrapper,
// and cannot run without root or setpriv. In the test, `nobody` is ready.
class LinuxAsNobodyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (windowsProgram()) GTEST_SKIP() << "POSIX users and permissions";
    if (programWrapped()) GTEST_SKIP() << "runs the program itself as another user";
    if (const std::string lacking = OtherUser::missing(); !lacking.empty()) SKIP_WITHOUT(lacking);
    nobody.prepare();
  }

  OtherUser nobody;
};

// A LinuxAsNobodyTest in an empty folder of its own, `dir`, that anyone may
// write into, where the program has been seen to start as nobody.
class NobodyInOpenFolderTest : public LinuxAsNobodyTest {
 protected:
  void SetUp() override {
    LinuxAsNobodyTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    if (Launch(dir.path()).input("0\n").as(nobody).run().exitCode == 127) {
      SKIP_WITHOUT("a folder where nobody may run programs");
    }
    unlink(dir.file("data.txt").c_str());
  }

  TempDir dir;
};
