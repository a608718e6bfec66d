// SPDX-License-Identifier: MIT
// Holds a file open as another program does, and keeps it so until its
// standard input ends; prints "held" once it holds it. Two ways:
//   shared     (the default) as an editor, a virus scanner or an indexer
//              holds it: other programs may read and write it, but not
//              delete it or rename another file over it;
//   exclusive  open for itself alone: no other program may open it.
//
// Usage: hold_open FILE [shared|exclusive]
#include <windows.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  const char* how = argc == 3 ? argv[2] : "shared";
  const bool exclusive = std::strcmp(how, "exclusive") == 0;
  if (argc < 2 || argc > 3 || (!exclusive && std::strcmp(how, "shared") != 0)) {
    std::fputs("usage: hold_open FILE [shared|exclusive]\n", stderr);
    return 2;
  }
  const DWORD sharing = exclusive ? 0 : FILE_SHARE_READ | FILE_SHARE_WRITE;
  const HANDLE file = CreateFileA(argv[1], GENERIC_READ, sharing, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "hold_open: cannot open %s: error %lu\n", argv[1], GetLastError());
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
