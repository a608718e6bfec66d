// SPDX-License-Identifier: MIT
// Reading strace's record of a run of the program: its system calls in
// order, and the steps of the save found among them by the paths and
// descriptors they work on, so that the names a call has on one machine and
// not another (rename or renameat2, newfstatat or lstat) do not matter.
#pragma once

#include <string>
#include <vector>

struct Call {
  std::string name;  // the system call, as strace names it
  int occurrence;    // 1 for the first call of that name in the run
  std::string line;  // the whole traced line
};

// The system calls of one run, as `strace -o FILE` wrote them.
class Trace {
 public:
  explicit Trace(const std::string& traceFile);

  // Index of the first call from `from` on whose line holds `text`; -1 if none.
  int indexOf(const std::string& text, int from = 0) const;
  // Index of the first call from `from` on whose line starts with `text`.
  int indexStarting(const std::string& text, int from = 0) const;
  // What the call at `index` returned, as strace shows it.
  std::string result(int index) const;
  // The first quoted text among the call's arguments.
  std::string firstPath(int index) const;

  std::vector<Call> calls;
};

// The calls of the save: from the first time the program holds off signals
// to the moment it lets them through again.
Trace saveWindow(const Trace& run);

// Where each step of the save is in a save's calls: an index into the
// calls, -1 where the save has no such call.
struct SaveSteps {
  explicit SaveSteps(const Trace& save);

  int examine = -1;        // the first call on "data.txt"
  int create = -1;         // the new file, made with O_EXCL
  int chown = -1;          // giving it the old file's owner
  int chmod = -1;          // and its permission bits
  int write = -1;          // the first write to it
  int sync = -1;           // flushing it
  int close = -1;          // closing it
  int rename = -1;         // putting it in place of "data.txt"
  int openLock = -1;       // opening "data.txt" to lock it
  int lock = -1;           // locking it, in data.txt itself
  int check = -1;          // looking at "data.txt" again, inside the lock
  int syncFolder = -1;     // flushing the folder after the rename
  std::string temporary;   // the new file's path
  std::string descriptor;  // and its descriptor
};
