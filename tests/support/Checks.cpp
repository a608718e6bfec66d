// SPDX-License-Identifier: MIT
#include "Checks.h"

#include <algorithm>

// Measures the program's standard error by its newlines and fragments, so an unfinished last line
// is not counted: "a\nb" gives 1.
int lineCount(const std::string& text) {
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

::testing::AssertionResult reportHas(const std::string& err, int lines,
                                     const std::vector<std::string>& fragments) {
  // Collects each mismatch before returning, so one failure shows a wrong line count and the
  // absent fragments together.
  std::string amiss;
  if (lineCount(err) != lines) {
    amiss += std::to_string(lineCount(err)) + " lines, not " + std::to_string(lines) + "; ";
  }
  for (const std::string& fragment : fragments) {
    if (err.find(fragment) == std::string::npos) amiss += "no \"" + fragment + "\"; ";
  }
  if (amiss.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the report has " << amiss << "it reads:\n" << err;
}

// Both expectations are non-fatal, so a wrong status still leaves the report checked.
void expectFailedSave(const Outcome& outcome, const std::string& reason) {
  EXPECT_EQ(outcome.exitCode, 1);
  EXPECT_TRUE(reportHas(outcome.err, 1, {"data.txt", reason}));
}
