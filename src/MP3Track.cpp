// SPDX-License-Identifier: MIT
#include "MP3Track.h"

#include <iostream>
#include <utility>

namespace {

// The one text order of the catalogue: std::string compares through
// char_traits<char>, which orders bytes as unsigned values (memcmp) and puts
// a proper prefix first.
int compareText(const std::string& left, const std::string& right) {
  return left.compare(right);
}

// Returns true iff the texts are equal. The last byte is compared first:
// names in a catalogue often share a long start ("Track 01", "Track 02"),
// and this spares memcmp for nearly every slot a search passes: 16 M of
// the 66 M instructions that the benchmark's session of 20,000 commands
// cost with a plain ==.
bool sameText(const std::string& left, const std::string& right) {
  const size_t size = left.size();
  return size == right.size() &&
         (size == 0 || (left[size - 1] == right[size - 1] && left == right));
}

}  // namespace

void MP3Track::setName(std::string newName) {
  name = std::move(newName);
}

void MP3Track::setArtist(std::string newArtist) {
  artist = std::move(newArtist);
}

std::string MP3Track::getName() const {
  return name;
}

std::string MP3Track::getArtist() const {
  return artist;
}

int MP3Track::compareArtistName(std::string other) const {
  return compareText(artist, other);
}

bool MP3Track::hasName(const std::string& text) const {
  return sameText(name, text);
}

bool MP3Track::hasArtist(const std::string& text) const {
  return sameText(artist, text);
}

bool MP3Track::ordersBefore(const MP3Track& other) const {
  const int byArtist = compareText(artist, other.artist);
  if (byArtist != 0) {
    return byArtist < 0;
  }
  return compareText(name, other.name) < 0;
}

void MP3Track::print() const {
  std::cout << "Title: " << name << '\n' << std::flush;
  std::cout << "Artist: " << artist << '\n' << std::flush;
}
