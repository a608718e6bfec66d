// SPDX-License-Identifier: MIT
// The command line: with no argument the menu runs; an option answers a
// question (the usage, the version, the catalogue's tracks) and ends,
// without reading standard input or writing data.txt.
#pragma once

#include <string>

#include "MP3Track.h"

// Runs the program for the arguments `argv[1]` to `argv[argc - 1]` and
// returns the exit status:
// - none: the menu over data.txt (runTracklist);
// - "--help" or "-h": the usage on standard output, 0;
// - "--version": "tracklist" and the version on standard output, 0;
// - "--list": every track of data.txt that has a name, in slot order (see
//   listEntry); 0, or 1 when data.txt could not be read whole (standard
//   error has said why, as at the menu's start);
// - for each of these, 1 and a line on standard error when standard output
//   cannot be written (a full disk, a closed stream), and the end by
//   SIGPIPE when its reader has gone away (on Windows, 1 and no line);
// - anything else, or more than one argument: a line on standard error,
//   then the usage there too, 2.
int runCommandLine(int argc, char** argv);

// The three lines that --list writes for `track` in slot `index`: "Index: "
// and the slot number (the number a search answers), then "Title: " and the
// name and "Artist: " and the artist, as MP3Track::print writes them. With
// `spell`, what of the name and the artist could act on a terminal is spelled
// out as spelledOut does, for a terminal; otherwise every byte is kept.
std::string listEntry(int index, const MP3Track& track, bool spell);
