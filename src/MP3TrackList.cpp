#include "MP3TrackList.h"

#include <iostream>
#include <string_view>
#include <utility>

#include "PlatformFile.h"

void MP3TrackList::addTrack(std::string name, std::string artist) {
  if (isFull()) {
    return;
  }
  tracks[count].setName(std::move(name));
  tracks[count].setArtist(std::move(artist));
  ++count;
}

void MP3TrackList::deleteTrack(std::string name) {
  const int index = getTrackByName(std::move(name));
  if (index < 0) {
    std::cout << "NOT FOUND!\n" << std::flush;
    return;
  }
  tracks[index].setName(std::string());
  tracks[index].setArtist(std::string());
  std::cout << "DELETED!\n" << std::flush;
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
  // Insertion sort: stable, and cheap on a list that is already nearly in
  // order, which is what repeated sorts between a few edits give.
  for (int i = 1; i < count; ++i) {
    if (!tracks[i].ordersBefore(tracks[i - 1])) {
      continue;
    }
    MP3Track moving = std::move(tracks[i]);
    int hole = i;
    do {
      tracks[hole] = std::move(tracks[hole - 1]);
      --hole;
    } while (hole > 0 && moving.ordersBefore(tracks[hole - 1]));
    tracks[hole] = std::move(moving);
  }
}

namespace {

const char kDataFile[] = "data.txt";
const char kByteOrderMark[] = "\xEF\xBB\xBF";

// Returns the line that starts at `pos` without its end (a newline, a
// carriage return and a newline, or the end of the text), and moves `pos`
// past it. At the end of the text the line is empty.
std::string takeLine(const std::string& text, size_t& pos) {
  const size_t newline = text.find('\n', pos);
  const size_t next = newline == std::string::npos ? text.size() : newline + 1;
  size_t end = newline == std::string::npos ? text.size() : newline;
  if (end > pos && text[end - 1] == '\r') --end;
  std::string line = text.substr(pos, end - pos);
  pos = next;
  return line;
}

}  // namespace

void MP3TrackList::loadFileText(const std::string& text) {
  count = 0;
  beyondLastSlot.clear();
  size_t pos = text.compare(0, 3, kByteOrderMark) == 0 ? 3 : 0;
  while (pos < text.size()) {
    if (isFull()) {
      beyondLastSlot = text.substr(pos);
      return;
    }
    std::string name = takeLine(text, pos);
    std::string artist = takeLine(text, pos);
    addTrack(std::move(name), std::move(artist));
  }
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

std::string MP3TrackList::toFileText(const std::string& newline) const {
  // Sized once for everything it will hold, so that a long name is copied
  // once and costs no more memory than its own length.
  size_t size = beyondLastSlot.size() + 3;
  for (int i = 0; i < count; ++i) {
    size += tracks[i].nameView().size() + tracks[i].artistView().size() + 2 * (newline.size() + 1);
  }
  std::string text;
  text.reserve(size);
  for (int i = 0; i < count; ++i) {
    if (tracks[i].hasName("")) continue;
    appendLine(text, tracks[i].nameView(), newline);
    appendLine(text, tracks[i].artistView(), newline);
  }
  text += beyondLastSlot;
  // Loading drops a byte order mark at the very start; a text that begins
  // with one (a name typed with it) gets another, so that none is lost.
  if (text.compare(0, 3, kByteOrderMark) == 0) text.insert(0, kByteOrderMark);
  return text;
}

void MP3TrackList::readTrackFromFile() {
  std::string text;
  const ReadResult read = readWholeFile(kDataFile, text);
  loadFileText(text);
  loadIncomplete = read.status == ReadStatus::kFailed;
  if (loadIncomplete) {
    std::cerr << "tracklist: " << kDataFile << " could not be read: " << read.error
              << "; it will not be replaced\n";
  }
}

bool MP3TrackList::writeTrackToFile() const {
  if (loadIncomplete) {
    std::cerr << "tracklist: " << kDataFile
              << " not saved: it could not be read whole at start-up\n";
    return false;
  }
  const SaveResult saved = replaceFile(kDataFile, toFileText(textNewline()));
  switch (saved.status) {
    case SaveStatus::kSaved:
      return true;
    case SaveStatus::kNotSaved:
      std::cerr << "tracklist: " << kDataFile << " not saved: " << saved.error << '\n';
      return false;
    case SaveStatus::kSavedNotDurable:
      std::cerr << "tracklist: " << kDataFile
                << " saved, but may not survive a crash: " << saved.error << '\n';
      return false;
  }
  return false;
}
