#include "MP3TrackList.h"

#include <iostream>
#include <utility>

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
    if (tracks[i].compareArtistName(artist) == 0) {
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
