// MP3TrackList: the catalogue, a fixed table of MAX_LIST_SIZE tracks with
// the operations of the menu (append, delete, find, sort).
#pragma once

#include <string>

#include "MP3Track.h"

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
  // byte; tracks equal in both keep their order. Blank slots take part.
  void sortTracks();

  // Returns true iff every slot is in use, so addTrack would store nothing.
  bool isFull() const { return count == MAX_LIST_SIZE; }

  // Returns the number of slots in use.
  int getCount() const { return count; }

  // Returns the track in slot `index`. REQUIRES: 0 <= index < getCount().
  const MP3Track& getTrack(int index) const { return tracks[index]; }

 private:
  MP3Track tracks[MAX_LIST_SIZE];
  int count = 0;
};
