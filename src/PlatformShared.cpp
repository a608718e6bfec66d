#include "PlatformShared.h"

#include <string>
#include <string_view>
#include <vector>

namespace {

const char kTemporaryStart[] = ".tracklist-";
const char kTemporaryEnd[] = ".tmp";
constexpr size_t kTemporaryRandom = 12;
const char kRandomCharacters[] = "0123456789abcdefghijklmnopqrstuvwxyz";

}  // namespace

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

std::string pathIn(const std::string& folder, const std::string& name) {
  if (folder == ".") return name;
  if (std::string_view(kPathSeparators).find(folder.back()) != std::string_view::npos) {
    return folder + name;
  }
  return folder + "/" + name;
}

std::string temporaryName(const std::string& folder) {
  unsigned char random[kTemporaryRandom];
  fillRandom(random, sizeof random);
  std::string name = kTemporaryStart;
  // 36 characters from a byte: the slight lean towards the first four is of
  // no account for a name that only has to be hard to guess.
  for (unsigned char byte : random) name += kRandomCharacters[byte % 36];
  name += kTemporaryEnd;
  return pathIn(folder, name);
}

bool isTemporaryName(std::string_view name) {
  const std::string_view start = kTemporaryStart;
  const std::string_view end = kTemporaryEnd;
  if (name.size() != start.size() + kTemporaryRandom + end.size()) return false;
  if (name.substr(0, start.size()) != start) return false;
  if (name.substr(start.size() + kTemporaryRandom) != end) return false;
  const std::string_view random = name.substr(start.size(), kTemporaryRandom);
  return random.find_first_not_of(kRandomCharacters) == std::string_view::npos;
}

std::string sideFileName(const std::string& target, int number) {
  const std::string base = baseOf(target);
  // The number goes before the extension, so that the file still opens as
  // the same kind of file; a name with no extension (or only a leading dot)
  // gets it at the end.
  const size_t dot = base.rfind('.');
  const bool hasExtension = dot != std::string::npos && dot > 0;
  const std::string stem = hasExtension ? base.substr(0, dot) : base;
  const std::string extension = hasExtension ? base.substr(dot) : "";
  const std::string name = stem + ".conflict-" + std::to_string(number) + extension;
  return pathIn(folderOf(target), name);
}

const char kChangedSinceLoad[] = "it has changed since this run loaded it";
const char kLockHeldElsewhere[] = "another program has held the folder's lock for 10 seconds";

bool sameBytes(const std::vector<std::string_view>& pieces, std::string_view bytes) {
  for (std::string_view piece : pieces) {
    if (bytes.compare(0, piece.size(), piece) != 0) return false;
    bytes.remove_prefix(piece.size());
  }
  return bytes.empty();
}

Change changeSince(const FileSnapshot& seen, bool presentNow, const FileIdentity& now) {
  if (!presentNow) return Change::kNone;
  if (!seen.present || seen.identity.size != now.size) return Change::kChanged;
  return seen.identity == now ? Change::kNone : Change::kMaybe;
}
