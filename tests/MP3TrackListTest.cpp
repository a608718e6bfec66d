#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "MP3TrackList.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Collects what the list writes to standard output while it is alive.
class CapturedOutput {
 public:
  CapturedOutput() : saved_(std::cout.rdbuf(buffer_.rdbuf())) {}
  ~CapturedOutput() { std::cout.rdbuf(saved_); }
  std::string take() {
    std::string text = buffer_.str();
    buffer_.str("");
    return text;
  }

 private:
  std::ostringstream buffer_;
  std::streambuf* saved_;
};

MP3TrackList listOf(const Pairs& tracks) {
  MP3TrackList list;
  for (const auto& [name, artist] : tracks) list.addTrack(name, artist);
  return list;
}

Pairs contents(const MP3TrackList& list) {
  Pairs tracks;
  for (int i = 0; i < list.getCount(); ++i) {
    tracks.emplace_back(list.getTrack(i).getName(), list.getTrack(i).getArtist());
  }
  return tracks;
}

TEST(MP3TrackListTest, EmptyListFindsNothing) {
  MP3TrackList list;
  CapturedOutput out;
  EXPECT_EQ(list.getTrackByName(""), -1);
  EXPECT_EQ(list.getTrackByArtist(""), -1);
  list.deleteTrack("");
  EXPECT_EQ(out.take(), "NOT FOUND!\n");
  list.sortTracks();
  EXPECT_EQ(list.getCount(), 0);
}

TEST(MP3TrackListTest, SearchesFindTheFirstExactMatch) {
  const MP3TrackList list = listOf(
      {{"Song", "B"}, {"Song ", "A"}, {"song", "C"}, {"Dup", "A"}, {"X", "C"}, {"Dup", "D"}});
  struct Case {
    std::string text;
    int byName;
    int byArtist;
  };
  const Case cases[] = {
      {"Song", 0, -1}, {"Song ", 1, -1}, {"song", 2, -1}, {"Dup", 3, -1},
      {"A", -1, 1},    {"C", -1, 2},     {"", -1, -1},    {"Son", -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("'" + c.text + "'");
    EXPECT_EQ(list.getTrackByName(c.text), c.byName);
    EXPECT_EQ(list.getTrackByArtist(c.text), c.byArtist);
  }
}

TEST(MP3TrackListTest, DeleteEmptiesOnlyTheFirstMatchAndKeepsItsSlot) {
  MP3TrackList list =
      listOf({{"A", "1"}, {"B", "2"}, {"Dup", "3"}, {"C", "4"}, {"D", "5"}, {"Dup", "6"}});
  CapturedOutput out;

  list.deleteTrack("Dup");
  EXPECT_EQ(out.take(), "DELETED!\n");
  EXPECT_EQ(contents(list),
            (Pairs{{"A", "1"}, {"B", "2"}, {"", ""}, {"C", "4"}, {"D", "5"}, {"Dup", "6"}}));
  EXPECT_EQ(list.getTrackByName("Dup"), 5);
  // The blank slot is still searched, by name and by artist.
  EXPECT_EQ(list.getTrackByName(""), 2);
  EXPECT_EQ(list.getTrackByArtist(""), 2);

  list.deleteTrack("Dup");
  EXPECT_EQ(out.take(), "DELETED!\n");
  list.deleteTrack("Dup");
  EXPECT_EQ(out.take(), "NOT FOUND!\n");

  // New tracks never go into a blank slot.
  list.addTrack("E", "7");
  EXPECT_EQ(list.getCount(), 7);
  EXPECT_EQ(list.getTrackByName("E"), 6);
}

TEST(MP3TrackListTest, DeletingTheEmptyNameEmptiesTheFirstSuchTrack) {
  MP3TrackList list = listOf({{"A", "1"}, {"", "artist kept until deleted"}, {"", "2"}});
  CapturedOutput out;
  list.deleteTrack("");
  EXPECT_EQ(out.take(), "DELETED!\n");
  EXPECT_EQ(contents(list), (Pairs{{"A", "1"}, {"", ""}, {"", "2"}}));

  MP3TrackList named = listOf({{"A", "1"}});
  named.deleteTrack("");
  EXPECT_EQ(out.take(), "NOT FOUND!\n");
}

TEST(MP3TrackListTest, FullListStoresNothingMore) {
  MP3TrackList list;
  for (int i = 0; i < MAX_LIST_SIZE; ++i) {
    EXPECT_FALSE(list.isFull());
    list.addTrack("T" + std::to_string(i), "A");
  }
  EXPECT_TRUE(list.isFull());
  list.addTrack("Extra", "A");
  EXPECT_EQ(list.getCount(), MAX_LIST_SIZE);
  EXPECT_EQ(list.getTrackByName("Extra"), -1);
  EXPECT_EQ(list.getTrackByName("T99"), 99);
}

TEST(MP3TrackListTest, SortOrdersByArtistThenNameAndKeepsTies) {
  struct Case {
    const char* label;
    Pairs before;
    Pairs after;
  };
  const Case cases[] = {
      {"by artist first", {{"a", "B"}, {"b", "A"}}, {{"b", "A"}, {"a", "B"}}},
      {"then by name", {{"b", "A"}, {"a", "A"}}, {{"a", "A"}, {"b", "A"}}},
      {"bytes unsigned, capitals first",
       {{"x", "\xc3\xa9"}, {"x", "e"}, {"x", "E"}},
       {{"x", "E"}, {"x", "e"}, {"x", "\xc3\xa9"}}},
      {"prefix first", {{"x", "ab"}, {"x", "a"}}, {{"x", "a"}, {"x", "ab"}}},
      {"blank slots take part",
       {{"a", "A"}, {"", ""}, {"", "Z"}},
       {{"", ""}, {"a", "A"}, {"", "Z"}}},
      {"reverse order", {{"c", "C"}, {"b", "B"}, {"a", "A"}}, {{"a", "A"}, {"b", "B"}, {"c", "C"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    MP3TrackList list = listOf(c.before);
    list.sortTracks();
    EXPECT_EQ(contents(list), c.after);
  }
}

TEST(MP3TrackListTest, SortsAFullListWithRunsOfEqualTracks) {
  MP3TrackList full;
  for (int i = MAX_LIST_SIZE - 1; i >= 0; --i) full.addTrack(std::to_string(i % 10), "A");
  full.sortTracks();
  for (int i = 0; i < MAX_LIST_SIZE; ++i) {
    EXPECT_EQ(full.getTrack(i).getName(), std::to_string(i / 10)) << "slot " << i;
  }
}

}  // namespace
