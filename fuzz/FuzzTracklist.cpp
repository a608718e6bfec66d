// SPDX-License-Identifier: MIT
// Fuzz target: the real menu loop, load and save, run in-process on a
// data.txt and a standard input cut from the fuzzer's bytes. Besides any
// sanitizer report, it aborts when a property of the program fails:
// - the list never holds more than MAX_LIST_SIZE tracks;
// - the save succeeds and leaves nothing but data.txt in its folder (or, for
//   a data.txt in UTF-16, leaves it as it was, and keeps the run's changes,
//   if any, in a side file);
// - the saved file holds the list's tracks that have a name, in slot order,
//   followed by the records that the loaded file had past the 100th, read by
//   a parser of the format written here independently of the program's;
// - loading the saved file gives the program those tracks again.
//
// Input layout: two bytes, the length of the data.txt part (little endian,
// cut to what is there); then data.txt; then standard input. A data part of
// length 0 with the first byte odd means that there is no data.txt at all.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "MP3TrackList.h"
#include "MenuLoop.h"

namespace {

using Records = std::vector<std::pair<std::string, std::string>>;

void require(bool holds, const char* property) {
  if (!holds) {
    std::fprintf(stderr, "property failed: %s\n", property);
    std::abort();
  }
}

// True when the data file starts as UTF-16 text does, which the program
// does not read.
bool isUtf16(const std::string& text) {
  return text.rfind("\xFF\xFE", 0) == 0 || text.rfind("\xFE\xFF", 0) == 0;
}

// The data file's records: two lines each; a line ends at a newline (a CR
// just before it is not part of the line) or at the end; a byte order mark
// at the very start is not part of the first line, and a 0x1A byte at the
// very end (an end-of-file mark) is not part of the last.
Records parseRecords(std::string text) {
  if (!text.empty() && text.back() == '\x1A') text.pop_back();
  std::vector<std::string> lines;
  size_t start = text.rfind("\xEF\xBB\xBF", 0) == 0 ? 3 : 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    const size_t next = end == std::string::npos ? text.size() : end + 1;
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    start = next;
  }
  Records records;
  for (size_t i = 0; i < lines.size(); i += 2) {
    records.emplace_back(lines[i], i + 1 < lines.size() ? lines[i + 1] : std::string());
  }
  return records;
}

std::string readFile(const char* path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::vector<std::string> folderEntries() {
  std::vector<std::string> names;
  DIR* folder = opendir(".");
  while (dirent* entry = readdir(folder)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(folder);
  return names;
}

Records namedTracks(const MP3TrackList& list) {
  Records tracks;
  for (int i = 0; i < list.getCount(); ++i) {
    const MP3Track& track = list.getTrack(i);
    if (!track.getName().empty()) tracks.emplace_back(track.getName(), track.getArtist());
  }
  return tracks;
}

// Runs each input in a folder of its own, in memory, where everything the
// program writes stays; the fuzzer itself keeps its own current folder, in
// which it finds its corpus by relative names.
class OwnFolder {
 public:
  OwnFolder() : previous_(open(".", O_RDONLY | O_DIRECTORY)) {
    static const std::string folder = [] {
      char name[] = "/dev/shm/tracklist-fuzz-XXXXXX";
      require(mkdtemp(name) != nullptr, "a folder of its own");
      static std::string made = name;
      std::atexit([] {
        std::remove((made + "/data.txt").c_str());
        rmdir(made.c_str());
      });
      return made;
    }();
    require(previous_ >= 0 && chdir(folder.c_str()) == 0, "entering its folder");
  }
  ~OwnFolder() {
    require(fchdir(previous_) == 0, "leaving its folder");
    close(previous_);
  }
  OwnFolder(const OwnFolder&) = delete;
  OwnFolder& operator=(const OwnFolder&) = delete;

 private:
  int previous_;
};

// Gives the program `input` as its standard input, from a file outside its
// folder, and sends its standard output nowhere, for as long as it lives.
class StandardStreams {
 public:
  explicit StandardStreams(const std::string& input)
      : savedIn_(dup(STDIN_FILENO)), savedOut_(dup(STDOUT_FILENO)) {
    std::FILE* file = std::tmpfile();
    require(file != nullptr && savedIn_ >= 0 && savedOut_ >= 0, "standard streams of its own");
    require(std::fwrite(input.data(), 1, input.size(), file) == input.size() &&
                std::fflush(file) == 0 && lseek(fileno(file), 0, SEEK_SET) == 0 &&
                dup2(fileno(file), STDIN_FILENO) >= 0,
            "standard input from a file");
    std::fclose(file);
    const int nowhere = open("/dev/null", O_WRONLY);
    require(nowhere >= 0 && dup2(nowhere, STDOUT_FILENO) >= 0, "standard output to /dev/null");
    close(nowhere);
  }
  ~StandardStreams() {
    dup2(savedIn_, STDIN_FILENO);
    dup2(savedOut_, STDOUT_FILENO);
    close(savedIn_);
    close(savedOut_);
  }
  StandardStreams(const StandardStreams&) = delete;
  StandardStreams& operator=(const StandardStreams&) = delete;

 private:
  int savedIn_;
  int savedOut_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const OwnFolder folder;
  const size_t fileLength = std::min<size_t>(data[0] | (data[1] << 8), size - 2);
  const std::string file(reinterpret_cast<const char*>(data) + 2, fileLength);
  const std::string input(reinterpret_cast<const char*>(data) + 2 + fileLength,
                          size - 2 - fileLength);
  std::remove("data.txt");
  if (fileLength > 0 || (data[0] & 1) == 0) {
    std::ofstream("data.txt", std::ios::binary) << file;
  }

  const StandardStreams streams(input);

  MP3TrackList list;
  list.readTrackFromFile();
  runMenu(list);
  require(list.getCount() <= MAX_LIST_SIZE, "count <= MAX_LIST_SIZE");

  if (isUtf16(file)) {
    // Never read, so never replaced: a run with changes of its own keeps
    // them beside it.
    const bool changes = list.hasChangesToKeep();
    require(list.writeTrackToFile() != changes, "a UTF-16 file is not saved over");
    require(readFile("data.txt") == file, "a UTF-16 file is left as it was");
    std::vector<std::string> left = folderEntries();
    std::sort(left.begin(), left.end());
    const std::vector<std::string> expectedLeft =
        changes ? std::vector<std::string>{"data.conflict-1.txt", "data.txt"}
                : std::vector<std::string>{"data.txt"};
    require(left == expectedLeft, "only data.txt and this run's side file are left");
    std::remove("data.conflict-1.txt");
    return 0;
  }
  Records expected = namedTracks(list);
  const Records loaded = parseRecords(file);
  if (loaded.size() > static_cast<size_t>(MAX_LIST_SIZE)) {
    expected.insert(expected.end(), loaded.begin() + MAX_LIST_SIZE, loaded.end());
  }
  require(list.writeTrackToFile(), "the save succeeds");
  require(folderEntries() == std::vector<std::string>{"data.txt"}, "only data.txt is left");
  require(parseRecords(readFile("data.txt")) == expected, "the saved file holds the tracks");

  MP3TrackList reloaded;
  reloaded.readTrackFromFile();
  const size_t inSlots = std::min<size_t>(expected.size(), MAX_LIST_SIZE);
  require(reloaded.getCount() == static_cast<int>(inSlots), "reloading fills as many slots");
  for (size_t i = 0; i < inSlots; ++i) {
    const MP3Track& track = reloaded.getTrack(static_cast<int>(i));
    require(track.getName() == expected[i].first && track.getArtist() == expected[i].second,
            "reloading gives the same tracks");
  }
  return 0;
}
