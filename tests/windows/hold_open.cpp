// Holds a file open as an editor, a virus scanner or an indexer does: other
// programs may read and write it, but not delete it or rename another file
// over it; with "unshared", as a program that is writing it does, they may
// not even open it. Prints "held" once the file is open, and keeps it open
// until its standard input ends.
//
// Usage: hold_open FILE [unshared]
#include <windows.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  const bool unshared = argc == 3 && std::strcmp(argv[2], "unshared") == 0;
  if (argc != 2 && !unshared) {
    std::fputs("usage: hold_open FILE [unshared]\n", stderr);
    return 2;
  }
  const DWORD sharing = unshared ? 0 : FILE_SHARE_READ | FILE_SHARE_WRITE;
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
