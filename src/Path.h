// SPDX-License-Identifier: MIT
// Paths as text: the folder and the last part of a path, and a name inside
// a folder, with the separators of the platform.
#pragma once

#include <string>

// The folder part of `path`: "." for a bare name.
std::string folderOf(const std::string& path);

// The last part of `path`, after its folder.
std::string baseOf(const std::string& path);

// `name` inside `folder`; just `name` for the current folder ".".
std::string pathIn(const std::string& folder, const std::string& name);
