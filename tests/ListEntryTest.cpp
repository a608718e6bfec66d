// SPDX-License-Identifier: MIT
// What --list writes for one track: its slot number, then exactly the two
// lines that MP3Track::print writes, or on a terminal those lines with
// their control characters spelled out.
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <string>

#include "CommandLine.h"
#include "MP3Track.h"

namespace {

using namespace std::string_literals;

std::string printed(const MP3Track& track) {
  std::ostringstream captured;
  std::streambuf* saved = std::cout.rdbuf(captured.rdbuf());
  track.print();
  std::cout.rdbuf(saved);
  return captured.str();
}

TEST(ListEntryTest, TitleAndArtistLinesAreThoseOfPrint) {
  struct Case {
    const char* label;
    std::string name;
    std::string artist;
    int index;
    std::string spelled;  // the two lines on a terminal
  };
  const Case cases[] = {
      {"plain", "Rain", "The Lanterns", 0, "Title: Rain\nArtist: The Lanterns\n"},
      {"an empty artist, the last slot", "Rain", "", 99, "Title: Rain\nArtist: \n"},
      {"spaces kept", "  Rain ", " A ", 7, "Title:   Rain \nArtist:  A \n"},
      {"an escape and a bell", "a\x1B[31mb\a", "x", 1, "Title: a\\x1B[31mb\\x07\nArtist: x\n"},
      {"NUL, DEL, CR and a C1 control in UTF-8", "n\0"s, "\x7F\r\xC2\x9B\xC2\xA0", 12,
       "Title: n\\x00\nArtist: \\x7F\\x0D\\xC2\\x9B\xC2\xA0\n"},
      {"printable UTF-8 as it is, bytes that are not UTF-8 spelled", "\xC3\xA9t\xC3\xA9",
       "\xFF\x80", 3, "Title: \xC3\xA9t\xC3\xA9\nArtist: \\xFF\\x80\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    MP3Track track;
    track.setName(c.name);
    track.setArtist(c.artist);
    const std::string index = "Index: " + std::to_string(c.index) + "\n";
    EXPECT_TRUE(listEntry(c.index, track, false) == index + printed(track));
    EXPECT_EQ(listEntry(c.index, track, true), index + c.spelled);
  }
}

}  // namespace
