// SPDX-License-Identifier: MIT
#include "Trace.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <utility>

// Turns a strace record into a list of calls and finds the steps of a save in it by searching the
// text of the lines. The constructor loads the lines, saveWindow cuts the list down to the save,
// and SaveSteps takes the descriptor one call returned to recognise the later calls on it. Its
// indices fit only the Trace it was given, not the whole run.
Trace::Trace(const std::string& traceFile) {
  std::ifstream lines(traceFile);
  std::map<std::string, int> seen;
  for (std::string line; std::getline(lines, line);) {
    const size_t paren = line.find('(');
    if (paren == std::string::npos || line.compare(0, 3, "---") == 0 ||
        line.compare(0, 3, "+++") == 0) {
      continue;
    }
    std::string name = line.substr(0, paren);
    // A new name starts at 0 in the map, so its first call counts as 1. The count must be taken
    // before the name is moved away below.
    const int occurrence = ++seen[name];
    calls.push_back({std::move(name), occurrence, std::move(line)});
  }
}

int Trace::indexOf(const std::string& text, int from) const {
  // A negative start searches from the first call; the call at `from` is itself tested, so a
  // caller looking for the next match passes i + 1.
  for (size_t i = static_cast<size_t>(std::max(from, 0)); i < calls.size(); ++i) {
    if (calls[i].line.find(text) != std::string::npos) return static_cast<int>(i);
  }
  return -1;
}

int Trace::indexStarting(const std::string& text, int from) const {
  for (size_t i = static_cast<size_t>(std::max(from, 0)); i < calls.size(); ++i) {
    if (calls[i].line.compare(0, text.size(), text) == 0) return static_cast<int>(i);
  }
  return -1;
}

std::string Trace::result(int index) const {
  const std::string& line = calls[static_cast<size_t>(index)].line;
  // The last ") = " is taken, since a quoted argument may hold the same text. "openat(...) = -1
  // ENOENT (...)" gives "-1".
  const size_t equals = line.rfind(") = ");
  if (equals == std::string::npos) return {};
  const size_t start = equals + 4;
  return line.substr(start, line.find(' ', start) - start);
}

std::string Trace::firstPath(int index) const {
  const std::string& line = calls[static_cast<size_t>(index)].line;
  const size_t open = line.find('"');
  if (open == std::string::npos) return {};
  return line.substr(open + 1, line.find('"', open + 1) - open - 1);
}

Trace saveWindow(const Trace& run) {
  Trace save = run;
  save.calls.clear();
  bool inSave = false;
  for (const Call& call : run.calls) {
    if (call.line.find("rt_sigprocmask(SIG_BLOCK, ") == 0) inSave = true;
    if (!inSave) continue;
    // Calls keep their occurrence numbers from the whole run, and the SIG_SETMASK call that ends
    // the window is included.
    save.calls.push_back(call);
    if (call.line.find("SIG_SETMASK") != std::string::npos) break;
  }
  return save;
}

SaveSteps::SaveSteps(const Trace& save) {
  examine = save.indexOf("\"data.txt\"");
  // data.txt opened to be locked: for reading and writing, never written.
  for (openLock = save.indexOf("\"data.txt\""); openLock >= 0;
       openLock = save.indexOf("\"data.txt\"", openLock + 1)) {
    if (save.calls[static_cast<size_t>(openLock)].line.find("O_RDWR") != std::string::npos) break;
  }
  if (openLock >= 0) {
    lock = save.indexStarting("fcntl(" + save.result(openLock) + ", F_OFD_SETLK", openLock);
  }
  if (lock >= 0) check = save.indexOf("\"data.txt\"", lock);
  create = save.indexOf("O_EXCL");
  if (create < 0) return;
  temporary = save.firstPath(create);
  descriptor = save.result(create);
  const std::string fd = descriptor;
  // The ", " after the descriptor keeps 3 from matching 30.
  chown = save.indexStarting("fchown(" + fd + ", ", create);
  chmod = save.indexStarting("fchmod(" + fd + ", ", create);
  write = save.indexStarting("write(" + fd + ", ", create);
  sync = save.indexStarting("fsync(" + fd + ")", create);
  close = save.indexStarting("close(" + fd + ")", create);
  for (int i = save.indexOf("\"" + temporary + "\"", create + 1); i >= 0;
       i = save.indexOf("\"" + temporary + "\"", i + 1)) {
    // The rename is known by both quoted paths on one line, whatever the call's name.
    if (save.calls[static_cast<size_t>(i)].line.find("\"data.txt\"") != std::string::npos) {
      rename = i;
      break;
    }
  }
  if (rename < 0) return;
  // The folder is opened to be listed (for leftovers) and to be flushed
  // after the rename.
  std::vector<std::string> folders;
  for (int i = save.indexOf("O_DIRECTORY"); i >= 0; i = save.indexOf("O_DIRECTORY", i + 1)) {
    folders.push_back(save.result(i));
  }
  for (size_t i = static_cast<size_t>(rename) + 1; i < save.calls.size() && syncFolder < 0; ++i) {
    for (const std::string& folder : folders) {
      // 7 counts "fsync(" and ")": for folder "5", the first 8 characters must be "fsync(5)".
      if (save.calls[i].line.compare(0, 7 + folder.size(), "fsync(" + folder + ")") == 0) {
        syncFolder = static_cast<int>(i);
      }
    }
  }
}
