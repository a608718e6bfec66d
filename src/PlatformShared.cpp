#include "PlatformShared.h"

#include <string>

std::string folderOf(const std::string& path) {
  const size_t slash = path.find_last_of(kPathSeparators);
  if (slash == std::string::npos) return ".";
  if (slash == 0) return path.substr(0, 1);
  return path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
  const size_t slash = path.find_last_of(kPathSeparators);
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string temporaryName(const std::string& target, unsigned long processId, int attempt) {
  const std::string base = baseOf(target);
  const std::string prefix = base == target ? "" : folderOf(target) + "/";
  return prefix + "." + base + ".tmp-" + std::to_string(processId) + "-" + std::to_string(attempt);
}
