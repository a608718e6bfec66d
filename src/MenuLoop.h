// The menu loop: the numbered menu on standard input and output over one
// track list, and the whole run around it (load, menu, save).
#pragma once

#include "MP3TrackList.h"

// Shows the menu and runs the chosen commands on `list`, reading standard
// input and writing standard output, until the user chooses 0 or the input
// ends before a choice could be read; both end the loop the same way. A
// choice that is not a number, or does not fit an int, is dropped with the
// rest of its line.
void runMenu(MP3TrackList& list);

// The whole program: loads data.txt, runs the menu, saves data.txt. Returns
// the exit status: 0, or 1 when the save failed (standard error says why).
int runTracklist();
