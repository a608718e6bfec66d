#include "MenuLoop.h"

#include <charconv>
#include <iostream>
#include <streambuf>
#include <string>
#include <string_view>
#include <utility>

#include "MP3TrackList.h"

namespace {

enum class ChoiceRead { kNumber, kUnreadable, kEndOfInput };

// White space as formatted extraction skips it in the "C" locale.
bool isSpace(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isDigit(int c) {
  return c >= '0' && c <= '9';
}

// Reads a choice the way `std::cin >> int` does: skips white space, then an
// optional sign and decimal digits, leaving the first character that cannot
// continue the number unread. Returns kEndOfInput when only white space was
// left, and kUnreadable when no digit follows (a letter, a lone sign) or the
// number does not fit an int.
ChoiceRead readChoice(std::streambuf& in, int& choice) {
  using Traits = std::streambuf::traits_type;
  int c = in.sgetc();
  while (c != Traits::eof() && isSpace(c)) {
    c = in.snextc();
  }
  if (c == Traits::eof()) {
    return ChoiceRead::kEndOfInput;
  }
  const bool negative = c == '-';
  if (c == '-' || c == '+') {
    c = in.snextc();
  }
  if (!isDigit(c)) {
    return ChoiceRead::kUnreadable;
  }
  // Magnitudes past 2^31 are all out of range alike, so stop growing there.
  const long long limit = 2147483648LL;
  long long magnitude = 0;
  while (isDigit(c)) {
    if (magnitude <= limit) {
      magnitude = magnitude * 10 + (c - '0');
    }
    c = in.snextc();
  }
  if (magnitude > (negative ? limit : limit - 1)) {
    return ChoiceRead::kUnreadable;
  }
  choice = static_cast<int>(negative ? -magnitude : magnitude);
  return ChoiceRead::kNumber;
}

// Drops everything up to and including the next newline, or to the end.
void discardLine(std::streambuf& in) {
  using Traits = std::streambuf::traits_type;
  for (int c = in.sbumpc(); c != Traits::eof() && c != '\n'; c = in.sbumpc()) {
  }
}

// Writes `text` to standard output and flushes it, so that a prompt is on
// the screen before input is awaited and a message line as soon as it is
// complete. Straight to the stream buffer: nothing here needs formatting.
void show(std::string_view text) {
  std::streambuf& out = *std::cout.rdbuf();
  out.sputn(text.data(), static_cast<std::streamsize>(text.size()));
  out.pubsync();
}

// Reads one line, its newline removed; a line read after the end of input is
// empty. Every byte is kept, NUL bytes included.
std::string readLine() {
  std::string line;
  std::getline(std::cin, line);
  std::cin.clear();
  return line;
}

std::string ask(std::string_view text) {
  show(text);
  return readLine();
}

void writeMenu() {
  static constexpr std::string_view kMenu[] = {
      "Menu:\n",
      "[1] Add a track\n",
      "[2] Sort track\n",
      "[3] Delete a track\n",
      "[4] Find track by artist\n",
      "[5] Find track by track name\n",
      "[0] Exit\n",
      "--------------------------------\n",
  };
  for (std::string_view line : kMenu) {
    show(line);
  }
}

void writeSearchResult(int index) {
  if (index < 0) {
    show("SEARCH FAILED!\n");
    return;
  }
  static constexpr std::string_view kFound = "SEARCH SUCCESSFUL, FOUND TRACK AT INDEX ";
  char line[kFound.size() + 16];
  kFound.copy(line, kFound.size());
  char* end = std::to_chars(line + kFound.size(), line + sizeof line - 1, index).ptr;
  *end++ = '\n';
  show(std::string_view(line, static_cast<size_t>(end - line)));
}

// Runs one listed command; unlisted choices do nothing.
void runCommand(int choice, MP3TrackList& list) {
  switch (choice) {
    case 1: {
      std::string name = ask("Enter track name: ");
      std::string artist = ask("Enter track artist: ");
      // A full list still reads both lines, so that a script stays in step.
      if (list.isFull()) {
        show("LIST FULL!\n");
        return;
      }
      list.addTrack(std::move(name), std::move(artist));
      show("Added!\n");
      return;
    }
    case 2:
      list.sortTracks();
      show("Sorted!\n");
      return;
    case 3:
      list.deleteTrack(ask("Enter track name to delete: "));
      return;
    case 4:
      writeSearchResult(list.getTrackByArtist(ask("Enter artist name: ")));
      return;
    case 5:
      writeSearchResult(list.getTrackByName(ask("Enter track name: ")));
      return;
    default:
      return;
  }
}

}  // namespace

void runMenu(MP3TrackList& list) {
  std::streambuf& in = *std::cin.rdbuf();
  for (;;) {
    writeMenu();
    show("Choice:");
    int choice = 0;
    switch (readChoice(in, choice)) {
      case ChoiceRead::kEndOfInput:
        return;
      case ChoiceRead::kUnreadable:
        // A typo must not end the run: drop the line and show the menu again.
        discardLine(in);
        continue;
      case ChoiceRead::kNumber:
        break;
    }
    // The one character after the number, normally its newline; whatever
    // follows it on the line is the first line that the command reads.
    in.sbumpc();
    if (choice == 0) {
      return;
    }
    runCommand(choice, list);
  }
}

int runTracklist() {
  MP3TrackList list;
  list.readTrackFromFile();
  runMenu(list);
  // A save that failed has said why on standard error; the status says so too.
  return list.writeTrackToFile() ? 0 : 1;
}
