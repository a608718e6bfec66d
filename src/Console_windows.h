// SPDX-License-Identifier: MIT
// The console's side of the Windows platform layer, shared by the Windows
// platform files: standard input as a console or a pipe delivers it, lines
// shown on a console in UTF-16, and the wait before a window of the
// program's own closes on an error.
#pragma once

#include <windows.h>

#include <cstddef>
#include <string_view>

// Returns true iff `handle` is a console.
bool isConsole(HANDLE handle);

// Reads at most `capacity` bytes of standard input into `buffer`, and sets
// `size` to how many; 0 at the end of input. A console's typed text is read
// as UTF-16 and given as UTF-8, whatever its code page, and a line that
// begins with Ctrl-Z is its end of input; a file's or pipe's bytes are
// given as they are, 0x1A too. From both, a CR that comes right before LF
// is dropped. Returns ERROR_SUCCESS, or the system's error when standard
// input cannot be read (`size` is then 0).
DWORD readInput(char* buffer, size_t capacity, size_t& size);

// Writes `text` to the console `console` as it is, whatever the console's
// code page. Returns false, with the last error set, when the console
// refuses it.
bool writeConsole(HANDLE console, std::wstring_view text);

// Notes what the program has written last: standard output's text, or an
// error line on standard error.
void noteStandardOutput();
void noteErrorLine();

// When the last that the program wrote was an error line in a console
// window that is its own (see below), says under it that the window waits
// for Enter and returns true; the caller then waits for Enter.
bool sayThatTheWindowWaits();

// From now on, when the program ends by returning from main or by exit(),
// and the last it wrote was an error line in a console window that is its
// own (it was started from Explorer, so that the window closes as it
// ends), it says so under that line and waits for Enter first. A run from
// cmd, PowerShell or a script (another program is on the console) or with
// standard input or standard error elsewhere never waits.
void waitForEnterBeforeAnErrorWindowCloses();
