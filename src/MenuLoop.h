// SPDX-License-Identifier: MIT
// The menu loop: the numbered menu on standard input and output over one
// track list, and the whole run around it (load, menu, save).
#pragma once

#include "MP3TrackList.h"

// Shows the menu and runs the chosen commands on `list`, reading standard
// input and writing standard output, until the user chooses 0 or the input
// ends before a choice could be read; both end the loop the same way. A
// choice that is not a number, or does not fit an int, is dropped with the
// rest of its line. Standard input that cannot be read ends the loop as its
// end does, and standard error says why. Returns false iff that happened.
// Throws std::bad_alloc when a line does not fit in memory.
bool runMenu(MP3TrackList& list);

// The whole program: loads data.txt, runs the menu, saves data.txt; a
// data.txt that the save could not replace as it stands is said at the
// start, before the menu (which costs a run that changes nothing no
// failure). Returns the exit status: 0 when the run ended by choice 0 or
// the end of input, the load read data.txt whole and the save succeeded
// (or had nothing to keep); otherwise 1, and standard error has said why.
// When memory runs out, before the menu or in it, the run ends at once
// with nothing saved. A hang-up or a request to terminate
// (EndRequest::kClose) ends the menu as the end of input does, and after
// the save the program ends by it; an interrupt (kInterrupt) ends the menu
// too, part-way through a command without carrying it out or showing more
// of it, but the program then ends by it without a save, after one line on
// standard error that says so.
int runTracklist();
