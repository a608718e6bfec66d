// SPDX-License-Identifier: MIT
#include "CommandLine.h"

#include <new>
#include <string>
#include <string_view>

#include "Console.h"
#include "MP3TrackList.h"
#include "MenuLoop.h"
#include "Platform.h"

// The build gives the version from its project() line.
#ifndef TRACKLIST_VERSION
#define TRACKLIST_VERSION "unknown"
#endif

namespace {

constexpr std::string_view kUsage =
    "Usage: tracklist [--list | --help | --version]\n"
    "\n"
    "Keeps a catalogue of up to 100 music tracks, each a name and an artist, in\n"
    "data.txt in the current folder. With no option it shows a numbered menu on\n"
    "standard input and output to add, sort, delete and find tracks; choice 0\n"
    "saves data.txt and ends.\n"
    "\n"
    "  --list      write each track in data.txt: its slot number, title and\n"
    "              artist; data.txt is not changed\n"
    "  -h, --help  write this help\n"
    "  --version   write the program's name and version\n"
    "\n"
    "The manual: man tracklist (on Windows, tracklist.txt beside the program).\n";

// An option's answer on standard output, which is the whole of its job: a
// failure to write it is no success. The first failure is kept, and what
// follows it is not written.
class Answer {
 public:
  void write(std::string_view text) {
    if (!outcome_.ok()) return;
    written_ = true;
    outcome_ = writeAnswer(text.data(), text.size());
  }

  // Returns `status`, or 1 when standard output failed, which one line on
  // standard error then says; a reader that has gone away (the listing
  // piped into `head`) ends the program as it does any other, by SIGPIPE.
  int finish(int status) {
    if (!written_) outcome_ = writeAnswer(nullptr, 0);
    if (outcome_.readerGone) endForGoneReader();
    if (outcome_.ok()) return status;
    reportError("standard output could not be written: " + outcome_.error);
    return 1;
  }

 private:
  OutputWrite outcome_;
  bool written_ = false;
};

// Writes the tracks of data.txt; the load warns as it does before the menu.
int listCatalogue() {
  MP3TrackList list;
  Answer answer;
  try {
    list.readTrackFromFile();
    // On a terminal a name's escape sequence would be carried out, not shown.
    const bool spell = standardOutputIsTerminal();
    for (int i = 0; i < list.getCount(); ++i) {
      const MP3Track& track = list.getTrack(i);
      if (!track.nameView().empty()) answer.write(listEntry(i, track, spell));
    }
  } catch (const std::bad_alloc&) {
    reportError("data.txt could not be listed: out of memory");
    return 1;
  }
  return answer.finish(list.loadedWhole() ? 0 : 1);
}

// Writes `text`, all of an option's answer, and returns the status.
int answerWith(std::string_view text) {
  Answer answer;
  answer.write(text);
  return answer.finish(0);
}

int usageError(const std::string& problem) {
  reportError(problem);
  showError(kUsage);
  return 2;
}

}  // namespace

int runCommandLine(int argc, char** argv) {
  if (argc <= 1) return runTracklist();
  if (argc > 2) return usageError("unexpected argument: " + std::string(argv[2]));
  const std::string_view option = argv[1];
  if (option == "--help" || option == "-h") return answerWith(kUsage);
  if (option == "--version") return answerWith("tracklist " TRACKLIST_VERSION "\n");
  if (option == "--list") return listCatalogue();
  return usageError("unknown option: " + std::string(option));
}

std::string listEntry(int index, const MP3Track& track, bool spell) {
  const auto field = [spell](std::string_view text) {
    return spell ? spelledOut(text) : std::string(text);
  };
  return "Index: " + std::to_string(index) + "\nTitle: " + field(track.nameView()) +
         "\nArtist: " + field(track.artistView()) + "\n";
}
