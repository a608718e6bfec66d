// SPDX-License-Identifier: MIT
#include "MP3TrackList.h"

#include <algorithm>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "Console.h"
#include "Platform.h"
#include "Save.h"

void MP3TrackList::addTrack(std::string name, std::string artist) {
  if (isFull()) {
    return;
  }
  tracks[count].setName(std::move(name));
  tracks[count].setArtist(std::move(artist));
  ++count;
  loaded.edited = true;
}

void MP3TrackList::deleteTrack(std::string name) {
  const int index = getTrackByName(std::move(name));
  if (index < 0) {
    show("NOT FOUND!\n");
    return;
  }
  tracks[index].setName(std::string());
  tracks[index].setArtist(std::string());
  loaded.edited = true;
  show("DELETED!\n");
}

int MP3TrackList::getTrackByName(std::string name) const {
  for (int i = 0; i < count; ++i) {
    if (tracks[i].hasName(name)) {
      return i;
    }
  }
  return -1;
}

int MP3TrackList::getTrackByArtist(std::string artist) const {
  for (int i = 0; i < count; ++i) {
    // compareArtistName(artist) == 0 exactly when the texts are equal; the
    // equality test spares a copy of the argument for every slot.
    if (tracks[i].hasArtist(artist)) {
      return i;
    }
  }
  return -1;
}

void MP3TrackList::sortTracks() {
  const auto before = [](const MP3Track& left, const MP3Track& right) {
    return left.ordersBefore(right);
  };
  // Each track that is out of order moves back to its place. Between two
  // sorts only a few tracks change, so this costs about one comparison a
  // track where std::sort costs a full sort: 2,900 rather than 8,900
  // instructions a command in bench/run.
  for (MP3Track* track = tracks + 1; track < tracks + count; ++track) {
    if (before(*track, track[-1])) {
      std::rotate(std::upper_bound(tracks, track, *track, before), track, track + 1);
      loaded.edited = true;
    }
  }
}

namespace {

const char kDataFile[] = "data.txt";
const char kByteOrderMark[] = "\xEF\xBB\xBF";
const char kEndOfFileMark = '\x1A';

// Returns true iff `text` starts with a UTF-16 byte order mark, in either
// byte order: text of two bytes a character, which this program cannot read.
bool isUtf16(std::string_view text) {
  return text.compare(0, 2, "\xFF\xFE") == 0 || text.compare(0, 2, "\xFE\xFF") == 0;
}

// Returns the line that starts at `pos` without its end (a newline, a
// carriage return and a newline, or the end of the text), and moves `pos`
// past it. At the end of the text the line is empty.
std::string takeLine(std::string_view text, size_t& pos) {
  const size_t newline = text.find('\n', pos);
  const size_t next = newline == std::string_view::npos ? text.size() : newline + 1;
  size_t end = newline == std::string_view::npos ? text.size() : newline;
  if (end > pos && text[end - 1] == '\r') --end;
  std::string line(text.substr(pos, end - pos));
  pos = next;
  return line;
}

}  // namespace

void MP3TrackList::loadFileContent(FileContent content) {
  loaded.bytes = std::move(content);
  std::string_view text = loaded.bytes.view();
  // An old editor's end-of-file mark is not a record.
  if (!text.empty() && text.back() == kEndOfFileMark) text.remove_suffix(1);
  count = 0;
  size_t pos = text.compare(0, 3, kByteOrderMark) == 0 ? 3 : 0;
  while (pos < text.size() && !isFull()) {
    std::string name = takeLine(text, pos);
    std::string artist = takeLine(text, pos);
    addTrack(std::move(name), std::move(artist));
  }
  beyondLastSlot = text.substr(pos);
  loaded.edited = false;
}

namespace {

// Appends `field` as one line of the data file. Loading drops a carriage
// return just before a line's end, so a field that itself ends in one gets
// another, and loads back as it was.
void appendLine(std::string& text, std::string_view field, const std::string& newline) {
  text += field;
  if (!field.empty() && field.back() == '\r' && newline.compare(0, 1, "\r") != 0) text += '\r';
  text += newline;
}

}  // namespace

FileText MP3TrackList::toFileText(const std::string& newline) const {
  FileText text;
  // Sized once for everything it will hold, so that a long name is copied
  // once and costs no more memory than its own length.
  size_t size = sizeof kByteOrderMark;
  for (int i = 0; i < count; ++i) {
    size += tracks[i].nameView().size() + tracks[i].artistView().size() + 2 * (newline.size() + 1);
  }
  std::string& own = text.head;
  own.reserve(size);
  for (int i = 0; i < count; ++i) {
    if (tracks[i].nameView().empty()) continue;
    appendLine(own, tracks[i].nameView(), newline);
    appendLine(own, tracks[i].artistView(), newline);
  }
  // Loading drops a byte order mark at the very start, and refuses a file
  // that starts as UTF-16 text does; a text that begins with either (a name
  // typed with it) gets a byte order mark first, so that it loads back whole.
  const std::string_view start = own.empty() ? beyondLastSlot : own;
  if (start.compare(0, 3, kByteOrderMark) == 0 || isUtf16(start)) own.insert(0, kByteOrderMark);
  text.shared = loaded.bytes;
  text.kept = beyondLastSlot;
  // Loading drops an end-of-file mark at the very end too. Only the records
  // past the last slot can end in one (each track's line ends in a newline):
  // a newline after them keeps it, and they read the same.
  if (!beyondLastSlot.empty() && beyondLastSlot.back() == kEndOfFileMark) text.tail = newline;
  return text;
}

void MP3TrackList::readTrackFromFile() {
  loaded = FileSnapshot();
  loadFileContent(FileContent());
  FileRead read = readWholeFile(kDataFile);
  loaded.present = read.status != ReadStatus::kMissing;
  if (read.status == ReadStatus::kRead && isUtf16(read.content.view())) {
    loaded.whole = false;
    reportError(std::string(kDataFile) +
                " could not be read: it is UTF-16 text, which tracklist does not read; "
                "it will not be replaced");
    return;
  }
  loadFileContent(std::move(read.content));
  if (read.status == ReadStatus::kFailed) {
    loaded.whole = false;
    reportError(std::string(kDataFile) + " could not be read: " + read.error +
                "; it will not be replaced");
  }
}

void MP3TrackList::warnIfNotReplaceable() const {
  if (!loaded.present || !loaded.whole) return;
  const std::string why = whyNotReplaceable(kDataFile);
  if (why.empty()) return;
  reportError(std::string(kDataFile) + " will not be replaced: " + why +
              "; this run's changes will be kept beside it");
}

bool MP3TrackList::hasChangesToKeep() const {
  return !nothingToKeep(toFileText(textNewline()), loaded);
}

bool MP3TrackList::writeTrackToFile() const {
  // From here until the outcome has been reported, nothing from outside can
  // end the program half-way.
  const SignalHold hold;
  SaveResult saved;
  try {
    saved = replaceFile(kDataFile, toFileText(textNewline()), loaded);
  } catch (const std::bad_alloc&) {
    saved = {SaveStatus::kNotSaved, "out of memory", {}, {}};
  }
  switch (saved.status) {
    case SaveStatus::kSaved:
    case SaveStatus::kLeftAsItStands:
      return true;
    case SaveStatus::kNotSaved:
      reportError(std::string(kDataFile) + " not saved: " + saved.error);
      return false;
    case SaveStatus::kSavedNotDurable:
      reportError(std::string(kDataFile) + " saved, but may not survive a crash: " + saved.error);
      return false;
    case SaveStatus::kKeptBeside:
      if (!saved.keptNotDurable.empty()) {
        reportError(std::string(kDataFile) + " not replaced: " + saved.error +
                    "; this run's catalogue is in " + saved.keptIn +
                    ", but it may not survive a crash: " + saved.keptNotDurable);
        return false;
      }
      reportError(std::string(kDataFile) + " not replaced: " + saved.error +
                  "; this run's catalogue is in " + saved.keptIn);
      return false;
  }
  return false;
}
