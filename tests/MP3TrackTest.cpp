// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "MP3Track.h"

namespace {

using namespace std::string_literals;

// Checks a track's empty start, its independence from the strings it was given, its ordering and
// its printed text, each test building its own tracks. compareArtistName is judged only by the
// sign of its result, so any negative or positive int will do; sign() reduces it to -1, 0 or 1,
// for example 5 to 1 - 0 = 1. ordersBefore is then checked on whole tracks, where the name counts
// only between equal artists.
int sign(int value) {
  return (value > 0) - (value < 0);
}

TEST(MP3TrackTest, NewTrackIsEmpty) {
  MP3Track track;
  EXPECT_EQ(track.getName(), "");
  EXPECT_EQ(track.getArtist(), "");
  EXPECT_EQ(track.compareArtistName(""), 0);
}

TEST(MP3TrackTest, SettersCopyTheirArgument) {
  MP3Track track;
  std::string text = "Rain";
  track.setName(text);
  track.setArtist(text);
  // If the track kept a reference to text instead of its own bytes, both fields would now read
  // "Pain".
  text[0] = 'P';
  EXPECT_EQ(track.getName(), "Rain");
  EXPECT_EQ(track.getArtist(), "Rain");

  MP3Track copy = track;
  copy.setName("Other");
  EXPECT_EQ(track.getName(), "Rain");
}

TEST(MP3TrackTest, CompareArtistNameOrdersBytesAsUnsigned) {
  struct Case {
    std::string artist;
    std::string other;
    int expected;  // sign of the result
  };
  // The s suffix matters in the rows with NUL: a plain literal would end there, leaving "a" on
  // both sides, which compares equal.
  const Case cases[] = {
      {"abc", "abd", -1},     {"abc", "abc", 0},
      {"abc", "abb", 1},      {"Abc", "abc", -1},  // capitals first
      {"ab", "abc", -1},                           // a prefix orders first
      {"abc", "ab", 1},       {"abc ", "abc", 1},  // nothing is trimmed
      {"\x80", "\x7f", 1},                         // high bytes after every ASCII byte
      {"\xff", "z", 1},       {"\xc3\xa9", "e", 1},
      {"a\0b"s, "a\0c"s, -1},  // NUL is a byte like any other
      {"a\0"s, "a", 1},       {"", "a", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("artist '" + c.artist + "' against '" + c.other + "'");
    MP3Track track;
    track.setArtist(c.artist);
    EXPECT_EQ(sign(track.compareArtistName(c.other)), c.expected);
  }
}

TEST(MP3TrackTest, OrdersByArtistThenName) {
  auto track = [](const std::string& name, const std::string& artist) {
    MP3Track t;
    t.setName(name);
    t.setArtist(artist);
    return t;
  };
  EXPECT_TRUE(track("Z", "A").ordersBefore(track("A", "B")));
  EXPECT_TRUE(track("A", "B").ordersBefore(track("B", "B")));
  // A track does not order before its equal; a sort that uses this as its comparison relies on
  // that.
  EXPECT_FALSE(track("A", "B").ordersBefore(track("A", "B")));
  EXPECT_TRUE(track("", "").ordersBefore(track("A", "")));
  EXPECT_TRUE(track("a", "x").ordersBefore(track("\x80", "x")));
}

TEST(MP3TrackTest, PrintWritesTitleAndArtistLines) {
  MP3Track track;
  track.setName("Rain");
  track.setArtist("The Lanterns");
  std::ostringstream captured;
  std::streambuf* saved = std::cout.rdbuf(captured.rdbuf());
  track.print();
  // The old buffer goes back before captured is destroyed, or std::cout would be left pointing at
  // a dead buffer.
  std::cout.rdbuf(saved);
  EXPECT_EQ(captured.str(), "Title: Rain\nArtist: The Lanterns\n");
}

}  // namespace
