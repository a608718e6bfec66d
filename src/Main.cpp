// tracklist: a console catalogue of music tracks, driven by a numbered menu
// on standard input and output, kept in data.txt between runs.

#include <iostream>

#include "MenuLoop.h"

int main() {
  // The console is used only through the C++ streams, and every prompt and
  // message is flushed by hand, so neither stdio syncing nor the tie of cin
  // to cout is needed.
  std::ios::sync_with_stdio(false);
  std::cin.tie(nullptr);
  return runTracklist();
}
