// SPDX-License-Identifier: MIT
// Checks on what the program wrote, shared by the end-to-end tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Program.h"

// The number of lines in `text`: its newlines.
int lineCount(const std::string& text);

// Succeeds iff `err`, what the program wrote on standard error, is `lines`
// lines in all and holds each of `fragments`; otherwise says what is amiss
// and shows `err`. The one matcher for the program's reports:
//   EXPECT_TRUE(reportHas(outcome.err, 1, {"data.txt", "Permission denied"}));
::testing::AssertionResult reportHas(const std::string& err, int lines,
                                     const std::vector<std::string>& fragments);

// Expects a failed save: exit status 1 and one line on standard error that
// names data.txt and gives `reason`, the system's words for the failure.
void expectFailedSave(const Outcome& outcome, const std::string& reason);
