// SPDX-License-Identifier: MIT
// Holds a file open as another program does, and keeps it so until its
// standard input ends; prints "held" once it holds it. Four ways:
//   shared     (the default) as an editor or a virus scanner holds it:
//              other programs may read and write it, but not delete it or
//              rename another file over it;
//   exclusive  open for itself alone: no other program may open it;
//   delete     as an indexer holds it: others may also delete it, but a
//              rename over it is still refused while it is open;
//   locked     shared, with a read lock (LockFileEx, shared) on all of it
//              and far past its end, as a backup program takes one.
//
// Usage: hold_open FILE [shared|exclusive|delete|locked]
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  const std::string how = argc == 3 ? argv[2] : "shared";
  DWORD sharing = FILE_SHARE_READ | FILE_SHARE_WRITE;
  if (how == "exclusive") {
    sharing = 0;
  } else if (how == "delete") {
    sharing |= FILE_SHARE_DELETE;
  } else if (how != "shared" && how != "locked") {
    sharing = MAXDWORD;
  }
  if (argc < 2 || argc > 3 || sharing == MAXDWORD) {
    std::fputs("usage: hold_open FILE [shared|exclusive|delete|locked]\n", stderr);
    return 2;
  }
  const HANDLE file = CreateFileA(argv[1], GENERIC_READ, sharing, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "hold_open: cannot open %s: error %lu\n", argv[1], GetLastError());
    return 1;
  }
  OVERLAPPED whole{};
  if (how == "locked" &&
      !LockFileEx(file, LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole)) {
    std::fprintf(stderr, "hold_open: cannot lock %s: error %lu\n", argv[1], GetLastError());
    return 1;
  }
  std::puts("held");
  std::fflush(stdout);
  char buffer[256];
  DWORD got = 0;
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  while (ReadFile(input, buffer, sizeof buffer, &got, nullptr) && got > 0) {
  }
  CloseHandle(file);
  return 0;
}
