// SPDX-License-Identifier: MIT
// Runs a program on this console with the console's input and output code
// page set first, as `chcp` sets them in cmd before a program is started
// there, and ends with the program's exit status. Like cmd or PowerShell,
// it stays attached to the console while the program runs, and lives
// through a Ctrl-C or Ctrl-Break there, which is the program's to act on.
//
// Usage: with_code_page CODE-PAGE PROGRAM
// Exit status 125: the code page could not be set; 126: the program could
// not be started.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// As cmd's while its program runs: the event is the program's, not this
// one's. (A handler, unlike ignoring the events, is not inherited.)
BOOL WINAPI outlive(DWORD event) {
  return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? TRUE : FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: with_code_page CODE-PAGE PROGRAM [ARGUMENT...]\n", stderr);
    return 2;
  }
  const UINT codePage = static_cast<UINT>(std::strtoul(argv[1], nullptr, 10));
  if (!SetConsoleCP(codePage) || !SetConsoleOutputCP(codePage)) {
    std::fprintf(stderr, "with_code_page: cannot set code page %u: error %lu\n", codePage,
                 GetLastError());
    return 125;
  }
  SetConsoleCtrlHandler(outlive, TRUE);
  std::string commandLine;
  for (int i = 2; i < argc; ++i) commandLine += std::string(i > 2 ? " \"" : "\"") + argv[i] + "\"";
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                      &startup, &process)) {
    std::fprintf(stderr, "with_code_page: cannot start %s: error %lu\n", argv[2], GetLastError());
    return 126;
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 1;
  GetExitCodeProcess(process.hProcess, &status);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return static_cast<int>(status);
}
