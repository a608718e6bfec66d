// The parts of the platform code that every platform shares: names of
// paths and of the save's temporary file. Used only by the platform files.
#pragma once

#include <string>

// The characters that end a folder's name in a path on this platform;
// defined by each platform's file.
extern const char kPathSeparators[];

// The folder part of `path`: "." for a bare name.
std::string folderOf(const std::string& path);

// The last part of `path`, after its folder.
std::string baseOf(const std::string& path);

// The name of the `attempt`th candidate for a new file beside `target`.
std::string temporaryName(const std::string& target, unsigned long processId, int attempt);
