// SPDX-License-Identifier: MIT
// Files and folders for the end-to-end tests: a folder of a test's own, and
// what the tests look at in one (its entries, a file's mode, a link).
#pragma once

#include <sys/types.h>

#include <functional>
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

// `names` sorted, as entries() lists a folder.
std::vector<std::string> sorted(std::vector<std::string> names);

// The permission bits of `path` itself, not of what a link there points
// to (lstat); 0 if there is nothing there.
mode_t modeOf(const std::string& path);
// The permission bits of what `path` names, through any links (stat); 0 if
// there is nothing there or a link leads nowhere.
mode_t modeOfTarget(const std::string& path);

// True iff `path` is a symbolic link.
bool isLink(const std::string& path);

// Waits up to `timeoutMs` for `condition` to hold, looking every 10 ms.
// Returns whether it came to hold.
bool eventually(const std::function<bool()>& condition, int timeoutMs);

// How many processes have the file `path` open (a save opens the lock
// file to lock it, and has it open as long as it holds or waits for it).
int processesWithOpen(const std::string& path);
