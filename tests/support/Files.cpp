// SPDX-License-Identifier: MIT
#include "Files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <utility>

namespace fs = std::filesystem;

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An unset or empty TMPDIR means /tmp. mkdtemp writes over the six X in place, so afterwards
  // this same string is the folder's real path.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/tracklist-test-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  // Tests take away permissions; give them back so that everything goes.
  std::error_code ignored;
  // A subfolder gets its permissions back when it is visited, before the increment opens it, so
  // one with mode 0 can still be entered.
  for (auto it = fs::recursive_directory_iterator(path_, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    // Changing a link's permissions would follow it and alter a file that may lie outside the
    // folder.
    if (!it->is_symlink(ignored))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
  }
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(path_, ignored);
}

void TempDir::write(const std::string& name, const std::string& bytes) const {
  std::ofstream file(this->file(name), std::ios::binary | std::ios::trunc);
  file << bytes;
  // A failed open leaves the stream failed too, so this one check covers opening and writing.
  if (!file.flush()) throw std::runtime_error("cannot write " + this->file(name));
}

std::string TempDir::read(const std::string& name) const {
  std::ifstream file(this->file(name), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::vector<std::string> TempDir::entries() const {
  std::vector<std::string> names;
  // The order of a directory listing is unspecified, hence the sorting before the names are
  // compared.
  for (const auto& entry : fs::directory_iterator(path_)) {
    names.push_back(entry.path().filename().string());
  }
  return sorted(std::move(names));
}

std::vector<std::string> sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

mode_t modeOf(const std::string& path) {
  struct stat info {};
  // The mask drops the file type and keeps the set-id and sticky bits: 0100644 becomes 0644.
  return lstat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

mode_t modeOfTarget(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

bool isLink(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

bool eventually(const std::function<bool()>& condition, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // The condition is tested before the clock, so it is looked at once even with a timeout of 0.
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    usleep(10000);
  }
  return true;
}

int processesWithOpen(const std::string& path) {
  std::error_code missing;
  // The links under /proc give resolved paths, so the path is resolved as well before they are
  // compared.
  const fs::path file = fs::canonical(path, missing);
  if (missing) return 0;
  int count = 0;
  std::error_code error;
  for (const fs::directory_entry& process : fs::directory_iterator("/proc", error)) {
    // Processes only: not "self" and "thread-self", which are this one again.
    const std::string name = process.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end during the scan or refuse to be read; the error then leaves its list empty
    // and it is not counted.
    std::error_code unreadable;
    for (const fs::directory_entry& fd :
         fs::directory_iterator(process.path() / "fd", unreadable)) {
      std::error_code gone;
      if (fs::read_symlink(fd.path(), gone) == file) {
        ++count;
        // One process counts once, however many descriptors it has on the file.
        break;
      }
    }
  }
  return count;
}
