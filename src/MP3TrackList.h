// SPDX-License-Identifier: MIT
// MP3TrackList: the catalogue, a fixed table of MAX_LIST_SIZE tracks with
// the operations of the menu (append, delete, find, sort).
#pragma once

#include <string>
#include <string_view>

#include "FileContent.h"
#include "MP3Track.h"
#include "Save.h"

// Number of slots in the table.
constexpr int MAX_LIST_SIZE = 100;

// Invariants: slots 0..count-1 are in use and 0 <= count <= MAX_LIST_SIZE;
// slots from count on are never read. Deleting a track empties its slot (a
// blank slot) but keeps it in use, so count never goes down except when the
// list is loaded afresh.
class MP3TrackList {
 public:
  // 100 empty slots, none in use.
  MP3TrackList() = default;

  // Stores the track in slot count and takes that slot into use. Empty texts
  // and duplicates are stored as they are. When the list is full nothing is
  // stored and the list is unchanged (see isFull).
  void addTrack(std::string name, std::string artist);

  // Empties the first slot in use whose name is exactly `name` and writes
  // "DELETED!" to standard output; writes "NOT FOUND!" when there is none.
  // No slot moves and count does not change.
  void deleteTrack(std::string name);

  // Returns the first slot in use whose name is exactly `name`, or -1.
  int getTrackByName(std::string name) const;

  // Returns the first slot in use whose artist compares equal to `artist`
  // (MP3Track::compareArtistName), or -1.
  int getTrackByArtist(std::string artist) const;

  // Orders slots 0..count-1 by artist, then by name, both ascending byte by
  // byte. Blank slots take part.
  void sortTracks();

  // Returns true iff every slot is in use, so addTrack would store nothing.
  bool isFull() const { return count == MAX_LIST_SIZE; }

  // Returns the number of slots in use.
  int getCount() const { return count; }

  // Returns the track in slot `index`. REQUIRES: 0 <= index < getCount().
  const MP3Track& getTrack(int index) const { return tracks[index]; }

  // Replaces the list with the records of "data.txt" in the current folder.
  // A missing file gives an empty list. A file that cannot be read whole
  // gives the records that could be read and a warning on standard error,
  // and such a file is never replaced by writeTrackToFile; nor is a file of
  // UTF-16 text, which gives an empty list. Throws std::bad_alloc when
  // memory runs out.
  void readTrackFromFile();

  // Replaces "data.txt" with the list's tracks that have a name, followed by
  // any records kept from beyond the last slot, unless it cannot (another
  // program has changed data.txt since it was loaded, it was not loaded
  // whole, it is not a file this user may replace, or a step of the save
  // fails): then this list goes to a new file beside it, or, when it has no
  // changes to keep, data.txt is left as it stands. Signals that would end
  // the program wait until it is done. Returns true iff the new file is in
  // place and flushed to disk, or there was nothing to keep; otherwise one
  // line on standard error says why and where the catalogue is, and unless
  // that line says otherwise, data.txt is as it was.
  bool writeTrackToFile() const;

  // Says in one line on standard error, when "data.txt" was loaded whole but
  // is a file that this user cannot replace as it stands (see
  // whyNotReplaceable), that changes will be kept beside it: said at the
  // start, before anything is typed, rather than only at the save.
  void warnIfNotReplaceable() const;

  // Returns false iff readTrackFromFile warned that data.txt could not be
  // read whole (or is UTF-16 text).
  bool loadedWhole() const { return loaded.whole; }

  // Returns true iff a track was added, deleted or moved since the load, so
  // that the list differs from what data.txt held then.
  bool hasChangesToKeep() const;

  // Replaces the list with the records of `content`, the bytes of a file
  // read whole, in the data file's format: two lines a record (name, then
  // artist); a line ends at a newline, whose carriage return before it is
  // dropped, or at the end of the text; the end is looked for only before a
  // name. A byte order mark at the start is dropped, and so is one 0x1A
  // byte (an old end-of-file mark) at the very end. Records beyond the last
  // slot are kept where they stand, in `content`, not copied.
  void loadFileContent(FileContent content);

  // Returns the data file's text: the name and artist lines of each track
  // with a name, in slot order, each line ended by `newline`, then the
  // records kept from beyond the last slot, byte for byte, shared with the
  // loaded file rather than copied. So that loading gives back the same
  // texts, a field that ends in a carriage return gets one more, and a text
  // that would start with a byte order mark another.
  FileText toFileText(const std::string& newline) const;

 private:
  MP3Track tracks[MAX_LIST_SIZE];
  int count = 0;
  // The data file as it was loaded: its bytes, which file it was, whether
  // it was read whole, and whether a track was added, deleted or moved
  // since.
  FileSnapshot loaded;
  // The records in it from the one after the last slot: not searchable,
  // but never lost.
  std::string_view beyondLastSlot;
};
