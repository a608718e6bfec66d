// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "MP3TrackList.h"
#include "Texts.h"

namespace {

// Loads `text` into `list` as the bytes of a file read whole.
void load(MP3TrackList& list, std::string_view text) {
  list.loadFileContent(FileContent::copyOf(text));
}

// The whole text that a save of `text` writes.
std::string textOf(const FileText& text) {
  return text.head + std::string(text.kept) + text.tail;
}

using namespace std::string_literals;

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Collects what the list writes to standard output while it is alive: the
// descriptor itself is pointed at a file of its own.
class CapturedOutput {
 public:
  // The initialisers run in member order, so the duplicate of the real standard output is taken
  // before dup2 replaces descriptor 1. Without that duplicate the destructor would have nothing to
  // restore.
  CapturedOutput() : file_(std::tmpfile()), saved_(dup(STDOUT_FILENO)) {
    // Text still buffered in stdio from before the capture has to leave now, while descriptor 1 is
    // still the real output. Flushed later, it would land in the file and show up in the first
    // take().
    std::fflush(stdout);
    if (file_ == nullptr || saved_ < 0 || dup2(fileno(file_), STDOUT_FILENO) < 0) {
      ADD_FAILURE() << "cannot capture standard output";
    }
  }
  ~CapturedOutput() {
    // Descriptor 1 gets its old target back before the file is closed, so later tests print
    // normally.
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    if (file_ != nullptr) std::fclose(file_);
  }
  // A copy would restore and close the same descriptor and file a second time.
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;

  // Returns what was written since the last call.
  std::string take() {
    // Nothing here flushes stdout, so text counts only once it has reached the descriptor.
    std::string text;
    char buffer[4096];
    // pread takes an explicit offset and leaves the shared write position alone. The bytes
    // collected so far give the next offset, and the loop ends at end of file or on an error.
    for (ssize_t got = pread(STDOUT_FILENO, buffer, sizeof buffer, 0); got > 0;
         got = pread(STDOUT_FILENO, buffer, sizeof buffer, static_cast<off_t>(text.size()))) {
      text.append(buffer, static_cast<size_t>(got));
    }
    // Both steps are needed. Truncating alone leaves the write position where it was, so after the
    // 9 bytes of "DELETED!\n" the next message would start at offset 9, behind nine NUL bytes.
    if (ftruncate(STDOUT_FILENO, 0) != 0 || lseek(STDOUT_FILENO, 0, SEEK_SET) != 0) {
      ADD_FAILURE() << "cannot reset the captured output";
    }
    return text;
  }

 private:
  std::FILE* file_;
  int saved_;
};

// Tracks go in one by one, so a pair's index in `tracks` is its slot, as long as the list has
// room.
MP3TrackList listOf(const Pairs& tracks) {
  MP3TrackList list;
  for (const auto& [name, artist] : tracks) list.addTrack(name, artist);
  return list;
}

// Blank slots are included as {"", ""}, so a comparison checks positions as well as text.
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
  // Searching for empty text must not match the unused slots beyond the count.
  EXPECT_EQ(list.getTrackByName(""), -1);
  EXPECT_EQ(list.getTrackByArtist(""), -1);
  list.deleteTrack("");
  EXPECT_EQ(out.take(), "NOT FOUND!\n");
  list.sortTracks();
  EXPECT_EQ(list.getCount(), 0);
}

TEST(MP3TrackListTest, SearchesFindTheFirstExactMatch) {
  // The near misses differ by a trailing space or by case. "Dup" is the name in slots 3 and 5,
  // artist "A" is in slots 1 and 3, and "C" in 2 and 4, so a search that returned the last match
  // would fail.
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
  // With slot 2 blank, the search goes on to the second "Dup" in slot 5.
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
  // Six slots remain in the count although two are blank, so the new track makes seven and sits at
  // index 6.
  EXPECT_EQ(list.getCount(), 7);
  EXPECT_EQ(list.getTrackByName("E"), 6);
}

TEST(MP3TrackListTest, DeletingTheEmptyNameEmptiesTheFirstSuchTrack) {
  // Slots 1 and 2 both have an empty name. The artist text shows which one was emptied: slot 1
  // loses its artist and slot 2 keeps "2".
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
  // Adding to a full list changes neither the count nor what can be found.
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
  // In the first case the name order contradicts the artist order, so only the artist can decide.
  // In the unsigned case 0xC3 must sort after "e"; compared as a signed char it would be negative
  // and come first. A blank slot leads because its artist is empty, while an empty name with
  // artist "Z" still goes last.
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
  // The names run 9 down to 0 ten times over, all with one artist, so each digit occurs ten times.
  for (int i = MAX_LIST_SIZE - 1; i >= 0; --i) full.addTrack(std::to_string(i % 10), "A");
  full.sortTracks();
  for (int i = 0; i < MAX_LIST_SIZE; ++i) {
    // Ten equal names fill each block of ten slots; slot 37, for example, holds "3".
    EXPECT_EQ(full.getTrack(i).getName(), std::to_string(i / 10)) << "slot " << i;
  }
}

}  // namespace

namespace {

using texts::records;

// Gives the tracks expected from loading `records(first, count)`, numbered from `first` to `first
// + count - 1`.
Pairs recordPairs(int first, int count) {
  Pairs tracks;
  for (int i = first; i < first + count; ++i) {
    tracks.emplace_back("T" + std::to_string(i), "A" + std::to_string(i));
  }
  return tracks;
}

TEST(MP3TrackListFileTest, LoadsAndSavesTheFileFormat) {
  struct Case {
    const char* label;
    std::string file;
    Pairs loaded;
    // Differs from `file` wherever a save normalises line ends, completes a record or drops a
    // nameless track.
    std::string saved;
  };
  // One CR before a newline or at the end of the file belongs to the line end; further CRs are
  // data. One leading byte order mark is dropped, so a name that begins with such a mark is saved
  // with an extra one in front for the next load to remove. Likewise "x\x1A\x1A" beyond record 100
  // loses its last byte and gains a newline, which keeps the remaining mark from being the last
  // byte. Literals are split before "A" because a hex escape would otherwise swallow it as another
  // digit.
  const Case cases[] = {
      {"empty file", "", {}, ""},
      {"two records", "A1\nB1\nA2\nB2\n", {{"A1", "B1"}, {"A2", "B2"}}, "A1\nB1\nA2\nB2\n"},
      {"last line without newline", "A\nB", {{"A", "B"}}, "A\nB\n"},
      {"name line only", "A\n", {{"A", ""}}, "A\n\n"},
      {"name without newline", "A", {{"A", ""}}, "A\n\n"},
      {"extra empty line is a blank slot", "A\nB\n\n", {{"A", "B"}, {"", ""}}, "A\nB\n"},
      {"single empty line", "\n", {{"", ""}}, ""},
      {"empty name with an artist is dropped at save", "\nB\n", {{"", "B"}}, ""},
      {"name with empty artist", "A\n\nC\nD\n", {{"A", ""}, {"C", "D"}}, "A\n\nC\nD\n"},
      {"CR LF line ends", "A\r\nB\r\nC\r\n\r\n", {{"A", "B"}, {"C", ""}}, "A\nB\nC\n\n"},
      {"final CR without newline", "A\r\nB\r", {{"A", "B"}}, "A\nB\n"},
      {"CR inside a line is kept", "A\rX\nB\r\r\n", {{"A\rX", "B\r"}}, "A\rX\nB\r\r\n"},
      {"a field ending in CR keeps it", "\r\r\n\r\r", {{"\r", "\r"}}, "\r\r\n\r\r\n"},
      {"byte order mark dropped",
       "\xEF\xBB\xBF"
       "A\nB\n",
       {{"A", "B"}},
       "A\nB\n"},
      {"byte order mark only", "\xEF\xBB\xBF", {}, ""},
      {"a name starting with a byte order mark keeps it",
       "\xEF\xBB\xBF\xEF\xBB\xBF"
       "A\nB\n",
       {{"\xEF\xBB\xBF"
         "A",
         "B"}},
       "\xEF\xBB\xBF\xEF\xBB\xBF"
       "A\nB\n"},
      {"byte order mark elsewhere kept",
       "A\n\xEF\xBB\xBF\n",
       {{"A", "\xEF\xBB\xBF"}},
       "A\n\xEF\xBB\xBF\n"},
      {"a name starting as UTF-16 text does keeps its byte order mark",
       "\xEF\xBB\xBF\xFF\xFE"
       "A\n\xFE\xFF\n",
       {{"\xFF\xFE"
         "A",
         "\xFE\xFF"}},
       "\xEF\xBB\xBF\xFF\xFE"
       "A\n\xFE\xFF\n"},
      {"an end-of-file mark as the last byte is dropped", "A\nB\n\x1A", {{"A", "B"}}, "A\nB\n"},
      {"an end-of-file mark elsewhere is kept",
       "\x1A\nB\x1A\n",
       {{"\x1A", "B\x1A"}},
       "\x1A\nB\x1A\n"},
      {"records beyond 100 that end in an end-of-file mark keep it", records(0, 100) + "x\x1A\x1A",
       recordPairs(0, 100), records(0, 100) + "x\x1A\n"},
      {"spaces, NUL and high bytes kept",
       " a\0 \n\xff\xfe \n"s,
       {{" a\0 "s, "\xff\xfe "}},
       " a\0 \n\xff\xfe \n"s},
      {"100 records fill the list", records(0, 100), recordPairs(0, 100), records(0, 100)},
      {"record 101 is kept", records(0, 101), recordPairs(0, 100), records(0, 101)},
      {"records beyond 100 kept byte for byte",
       records(0, 100) + records(100, 50, "\r\n") + "odd\r\nlast", recordPairs(0, 100),
       records(0, 100) + records(100, 50, "\r\n") + "odd\r\nlast"},
      {"an empty line after record 100 is kept", records(0, 100) + "\n", recordPairs(0, 100),
       records(0, 100) + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    MP3TrackList list;
    load(list, c.file);
    EXPECT_EQ(contents(list), c.loaded);
    EXPECT_EQ(textOf(list.toFileText("\n")), c.saved);
  }
}

TEST(MP3TrackListFileTest, SaveLeavesOutBlankSlotsAndKeepsTheRestInOrder) {
  MP3TrackList list;
  // T0 to T99 fill the list, and the other 50 records stay outside it as text to be saved again.
  load(list, records(0, 150));
  CapturedOutput out;
  list.deleteTrack("T1");
  list.deleteTrack("T98");
  // Sorting moves the two blank slots to the front, so the save has to skip them there and not
  // just at their old places.
  list.sortTracks();
  const std::string saved = textOf(list.toFileText("\n"));

  // The two tracks from beyond the list move up into the freed slots.
  MP3TrackList next;
  load(next, saved);
  EXPECT_EQ(next.getCount(), MAX_LIST_SIZE);
  EXPECT_EQ(next.getTrackByName("T1"), -1);
  // The 98 remaining tracks take slots 0 to 97, so T100 and T101 fill 98 and 99, while T102 stays
  // beyond the list.
  EXPECT_EQ(next.getTrackByName("T100"), 98);
  EXPECT_EQ(next.getTrackByName("T101"), 99);
  EXPECT_EQ(next.getTrackByName("T102"), -1);
  // Saving again without changes must reproduce the same bytes.
  EXPECT_EQ(textOf(next.toFileText("\n")), saved);
}

TEST(MP3TrackListFileTest, SavesWithTheGivenNewline) {
  MP3TrackList list;
  load(list, "A\nB\n");
  // The artist ends in a CR of its own, which must stay distinct from the CR of the line end.
  list.addTrack("C", "D\r");
  const std::string windows = textOf(list.toFileText("\r\n"));
  // The loaded records had plain newlines, yet they too are written with the newline passed in.
  EXPECT_EQ(windows, "A\r\nB\r\nC\r\nD\r\r\n");
  MP3TrackList loaded;
  load(loaded, windows);
  // Loading removes one CR from "D\r\r\n", which gives back "D\r".
  EXPECT_EQ(contents(loaded), (Pairs{{"A", "B"}, {"C", "D\r"}}));
}

}  // namespace
