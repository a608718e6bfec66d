// SPDX-License-Identifier: MIT
// Sends Ctrl-C to its own console, with the platform layer's signals held
// or not, and notes in a log how far it got: as in a run of tracklist, the
// event never ends the process where it arrives, held or not; it is noted
// (endRequest()), and endAsRequested() ends the process as the system's
// handler would have. (Ctrl-Break takes the same way through the handler;
// Wine sends it to no one.)
//
// Usage: control_hold LOG held|free|released
// (released: held and let go again before the event, as after a save)
// Exit status 3: the event could not be sent (no console to send it on).
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "Platform.h"

namespace {

void note(const char* log, const char* line) {
  if (FILE* file = std::fopen(log, "a")) {
    std::fprintf(file, "%s\n", line);
    std::fclose(file);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: control_hold LOG held|free|released\n", stderr);
    return 2;
  }
  const char* log = argv[1];
  const bool held = std::strcmp(argv[2], "held") == 0;
  prepareProcess();
  if (std::strcmp(argv[2], "released") == 0) {
    holdSignals();
    releaseSignals();
  }
  if (held) holdSignals();
  if (!GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) return 3;
  // The event is handled on a thread of its own.
  Sleep(1000);
  note(log, "survived the event");
  if (held) releaseSignals();
  note(log, endRequest() == EndRequest::kInterrupt ? "noted Ctrl-C" : "noted nothing");
  endAsRequested();
  note(log, "went on after ending as asked");
  return 0;
}
