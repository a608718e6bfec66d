// SPDX-License-Identifier: MIT
// Test entry for the end-to-end tests. Besides GoogleTest's own flags it
// takes --windows-exe=PATH and --wine-prefix=DIR, which run every test
// against the Windows build under Wine instead of the Linux program, and
// --wrapper="COMMAND OPTIONS", which starts the program through COMMAND.
#include <gtest/gtest.h>

#include <string>

#include "Program.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  std::string windowsExe;
  std::string winePrefix;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--windows-exe=", 0) == 0) windowsExe = arg.substr(14);
    if (arg.rfind("--wine-prefix=", 0) == 0) winePrefix = arg.substr(14);
    if (arg.rfind("--wrapper=", 0) == 0) wrapProgram(arg.substr(10));
  }
  selectProgram(windowsExe, winePrefix);
  return RUN_ALL_TESTS();
}
