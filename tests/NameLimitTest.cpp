// SPDX-License-Identifier: MIT
// The save on a file system that takes names shorter than 255 bytes, as
// eCryptfs takes 143: the names the save gives (its new file, a side file)
// fit the folder's own limit, whatever the length of the target's name.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Checks.h"
#include "Files.h"
#include "Program.h"
#include "Skip.h"
#include "Texts.h"

namespace {

namespace fs = std::filesystem;
using namespace texts;

constexpr int kLimit = 143;

std::string readFile(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

void writeFile(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// data.txt is a link to a target whose name is `length` bytes long (or is
// the target itself, for 0); a run adds a track, after another program has
// changed the target since the load where `changed`. At the limit the save
// replaces the target; where the target has changed, its catalogue goes to
// a side file beside it whose name fits, however little room the target's
// name leaves. Nothing else is left.
// Labels: root fuse
TEST(NameLimitTest, NamesFitAFileSystemsShorterLimit) {
  if (windowsProgram()) GTEST_SKIP() << "mounts a FUSE file system for the Linux program";
  ShortNameFileSystem shortNames(kLimit);
  if (!shortNames.missing().empty()) SKIP_WITHOUT(shortNames.missing());
  struct Case {
    const char* label;
    size_t length;
    bool changed;
  };
  const Case cases[] = {
      {"a target's name at the limit", kLimit, false},
      {"at the limit, changed since the load", kLimit, true},
      {"9 bytes short of the limit, changed since the load", kLimit - 9, true},
      {"data.txt itself, changed since the load", 0, true},
  };
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path dir = fs::path(shortNames.mnt()) / std::to_string(++row);
    fs::create_directory(dir);
    const std::string target = c.length == 0 ? "data.txt" : std::string(c.length - 4, 'a') + ".txt";
    writeFile(dir / target, kOld);
    if (c.length != 0) fs::create_symlink(target, dir / "data.txt");

    Session run(dir.string());
    ASSERT_TRUE(run.waitForOutputEnding(kMenu, kTimeoutMs)) << run.output();
    if (c.changed) writeFile(dir / target, "Other\nArtist\n");
    run.send("1\nMine\nBy Mine\n0\n");
    const int exitCode = run.waitForExit(kTimeoutMs);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
      names.push_back(entry.path().filename().string());
    }
    names = sorted(names);
    if (!c.changed) {
      EXPECT_EQ(exitCode, 0) << run.errors();
      EXPECT_EQ(run.errors(), "");
      EXPECT_EQ(readFile(dir / target), kOld + "Mine\nBy Mine\n");
      EXPECT_EQ(names, sorted({"data.txt", target}));
      continue;
    }
    EXPECT_EQ(exitCode, 1);
    EXPECT_TRUE(reportHas(run.errors(), 1, {"changed since", ".conflict-1"}));
    EXPECT_EQ(readFile(dir / target), "Other\nArtist\n");
    std::vector<std::string> sides;
    for (const std::string& name : names) {
      if (name.find(".conflict-1") != std::string::npos) sides.push_back(name);
    }
    ASSERT_EQ(sides.size(), 1u) << ::testing::PrintToString(names);
    EXPECT_LE(sides[0].size(), static_cast<size_t>(kLimit));
    EXPECT_EQ(readFile(dir / sides[0]), kOld + "Mine\nBy Mine\n");
    EXPECT_EQ(names.size(), c.length == 0 ? 2u : 3u) << ::testing::PrintToString(names);
  }
}

}  // namespace
