// SPDX-License-Identifier: MIT
#include "MenuLoop.h"

#include <charconv>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "Console.h"
#include "MP3TrackList.h"
#include "Platform.h"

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
ChoiceRead readChoice(ConsoleInput& in, int& choice) {
  while (isSpace(in.peek())) in.take();
  int c = in.peek();
  if (c < 0) return ChoiceRead::kEndOfInput;
  const bool negative = c == '-';
  if (c == '-' || c == '+') {
    in.take();
    c = in.peek();
  }
  if (!isDigit(c)) return ChoiceRead::kUnreadable;
  // Magnitudes past 2^31 are all out of range alike, so stop growing there.
  const long long limit = 2147483648LL;
  long long magnitude = 0;
  for (; isDigit(c); c = in.peek()) {
    if (magnitude <= limit) magnitude = magnitude * 10 + (c - '0');
    in.take();
  }
  if (magnitude > (negative ? limit : limit - 1)) return ChoiceRead::kUnreadable;
  choice = static_cast<int>(negative ? -magnitude : magnitude);
  return ChoiceRead::kNumber;
}

// Drops everything up to and including the next newline, or to the end.
void discardLine(ConsoleInput& in) {
  for (int c = in.take(); c >= 0 && c != '\n'; c = in.take()) {
  }
}

std::string ask(ConsoleInput& in, std::string_view prompt) {
  show(prompt);
  return in.readLine();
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
  for (std::string_view line : kMenu) show(line);
}

void writeSearchResult(int index) {
  if (index < 0) {
    show("SEARCH FAILED!\n");
    return;
  }
  // Built in place: the line is longer than a short string, and a search
  // answered through std::string's + costs an allocation and three copies.
  static constexpr std::string_view kFound = "SEARCH SUCCESSFUL, FOUND TRACK AT INDEX ";
  char line[kFound.size() + 16];
  kFound.copy(line, kFound.size());
  char* end = std::to_chars(line + kFound.size(), line + sizeof line - 1, index).ptr;
  *end++ = '\n';
  show(std::string_view(line, static_cast<size_t>(end - line)));
}

// Returns true iff the user interrupted the run (Ctrl-C): a line cut short
// by it is no line, and the command it was for is not carried out.
bool interrupted() {
  return endRequest() == EndRequest::kInterrupt;
}

// Runs one listed command; unlisted choices do nothing.
void runCommand(int choice, MP3TrackList& list, ConsoleInput& in) {
  switch (choice) {
    case 1: {
      std::string name = ask(in, "Enter track name: ");
      // Interrupted, the command shows nothing more, not even its next prompt.
      if (interrupted()) return;
      std::string artist = ask(in, "Enter track artist: ");
      if (interrupted()) return;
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
    case 3: {
      std::string name = ask(in, "Enter track name to delete: ");
      if (!interrupted()) list.deleteTrack(std::move(name));
      return;
    }
    case 4: {
      std::string artist = ask(in, "Enter artist name: ");
      if (!interrupted()) writeSearchResult(list.getTrackByArtist(std::move(artist)));
      return;
    }
    case 5: {
      std::string name = ask(in, "Enter track name: ");
      if (!interrupted()) writeSearchResult(list.getTrackByName(std::move(name)));
      return;
    }
    default:
      return;
  }
}

}  // namespace

bool runMenu(MP3TrackList& list) {
  ConsoleInput in;
  for (;;) {
    if (interrupted()) return !in.failed();
    writeMenu();
    show("Choice:");
    int choice = 0;
    switch (readChoice(in, choice)) {
      case ChoiceRead::kEndOfInput:
        return !in.failed();
      case ChoiceRead::kUnreadable:
        // A typo must not end the run: drop the line and show the menu again.
        discardLine(in);
        continue;
      case ChoiceRead::kNumber:
        break;
    }
    // The one character after the number, normally its newline; whatever
    // follows it on the line is the first line that the command reads.
    in.take();
    if (choice == 0 || interrupted()) return !in.failed();
    runCommand(choice, list, in);
  }
}

int runTracklist() {
  prepareProcess();
  MP3TrackList list;
  bool inputRead = false;
  // Out of memory, the run stops where it is: a line that could not be
  // read whole must never be taken as a shorter one, and a catalogue only
  // partly loaded must never be saved over data.txt.
  try {
    list.readTrackFromFile();
    list.warnIfNotReplaceable();
  } catch (const std::bad_alloc&) {
    reportError("data.txt could not be loaded: out of memory");
    return 1;
  }
  try {
    inputRead = runMenu(list);
  } catch (const std::bad_alloc&) {
    reportError("data.txt not saved: out of memory while reading standard input");
    return 1;
  }
  // Interrupted (Ctrl-C), the run ends without a save, as the user asked,
  // but says what that leaves.
  if (endRequest() == EndRequest::kInterrupt) {
    // On a terminal, the line that says so is not to stick to the prompt
    // (and what was typed after it): it starts a line of its own.
    if (promptShown() && standardOutputIsTerminal()) show("\n");
    bool changes = true;
    try {
      changes = list.hasChangesToKeep();
    } catch (const std::bad_alloc&) {
    }
    reportError(changes ? "interrupted: data.txt was left as it was, and this run's changes are "
                          "not saved"
                        : "interrupted: data.txt was left as it was");
    endAsRequested();
  }
  // A save that failed has said why on standard error, as has a load that
  // could not read data.txt whole; the status says so too.
  const bool saved = list.writeTrackToFile();
  // The terminal gone or the run told to end (at the menu, or during the
  // save), the program ends as it would have, now that the catalogue is
  // saved.
  endAsRequested();
  return saved && inputRead && list.loadedWhole() ? 0 : 1;
}
