// SPDX-License-Identifier: MIT
#include "Path.h"

#include <string>
#include <string_view>

#include "Platform.h"

std::string folderOf(const std::string& path) {
  const size_t slash = path.find_last_of(kPathSeparators);
  if (slash == std::string::npos) return ".";
  // A file in the root keeps its separator, so "/a" gives "/"; the cut below would give an empty
  // folder.
  if (slash == 0) return path.substr(0, 1);
  return path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
  const size_t slash = path.find_last_of(kPathSeparators);
  // A path that ends in a separator gives an empty name.
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string pathIn(const std::string& folder, const std::string& name) {
  if (folder == ".") return name;
  // Keeps "/" and "a" from joining as "//a"; back() needs a non-empty folder, which folderOf
  // always returns.
  if (std::string_view(kPathSeparators).find(folder.back()) != std::string_view::npos) {
    return folder + name;
  }
  return folder + "/" + name;
}
