// SPDX-License-Identifier: MIT
// MP3Track: one entry of the catalogue, a track's name (its title) and its
// artist, kept as plain byte texts exactly as they were typed or loaded.
#pragma once

#include <string>
#include <string_view>

// A plain value: copying copies both texts, assignment replaces both.
// A new track has an empty name and an empty artist.
class MP3Track {
 public:
  MP3Track() = default;

  // Replaces the name with a copy of `newName`.
  void setName(std::string newName);
  // Replaces the artist with a copy of `newArtist`.
  void setArtist(std::string newArtist);

  // Returns a copy of the name.
  std::string getName() const;
  // Returns a copy of the artist.
  std::string getArtist() const;

  // Compares the artist with `other`, byte by byte as unsigned values; when
  // one text is a prefix of the other, the shorter orders first. Returns 0
  // when equal, a negative number when the artist orders first, a positive
  // one when it orders after. Case-sensitive; nothing is trimmed.
  int compareArtistName(std::string other) const;

  // The name and the artist without a copy, for writing them out; valid
  // until the track next changes.
  std::string_view nameView() const { return name; }
  std::string_view artistView() const { return artist; }

  // Returns true iff the name is exactly `text` (same length, same bytes).
  bool hasName(const std::string& text) const;

  // Returns true iff the artist is exactly `text`, which is when
  // compareArtistName(text) gives 0.
  bool hasArtist(const std::string& text) const;

  // Returns true iff this track sorts strictly before `other`: by artist
  // (the order of compareArtistName), then by name in the same byte order.
  bool ordersBefore(const MP3Track& other) const;

  // Writes "Title: <name>" and "Artist: <artist>" to standard output, each
  // line flushed. The menu has no command that uses it.
  void print() const;

 private:
  std::string name;
  std::string artist;
};
