// SPDX-License-Identifier: MIT
// tracklist: a console catalogue of music tracks, driven by a numbered menu
// on standard input and output, kept in data.txt between runs.

#include "CommandLine.h"

int main(int argc, char** argv) {
  return runCommandLine(argc, argv);
}
