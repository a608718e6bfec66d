// SPDX-License-Identifier: MIT
// The program's dialogue texts and data-file records as the tests expect
// them, shared by the unit and end-to-end tests.
#pragma once

#include <string>

namespace texts {

// The menu with its "Choice:" prompt, as one pass of the loop writes it.
inline const std::string kMenu =
    "Menu:\n"
    "[1] Add a track\n"
    "[2] Sort track\n"
    "[3] Delete a track\n"
    "[4] Find track by artist\n"
    "[5] Find track by track name\n"
    "[0] Exit\n"
    "--------------------------------\n"
    "Choice:";

inline const std::string kAdd = "Enter track name: Enter track artist: ";
inline const std::string kAdded = kAdd + "Added!\n";
inline const std::string kFindName = "Enter track name: ";
inline const std::string kFindArtist = "Enter artist name: ";
inline const std::string kDelete = "Enter track name to delete: ";
inline const std::string kFailed = "SEARCH FAILED!\n";

// A data.txt of one track, which many runs start from.
inline const std::string kOld = "Old\nArtist\n";

// The menu written `times` times in a row.
inline std::string menus(int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += kMenu;
  return text;
}

// The answer of a search that found slot `index`.
inline std::string found(int index) {
  return "SEARCH SUCCESSFUL, FOUND TRACK AT INDEX " + std::to_string(index) + "\n";
}

// `count` data-file records "T<i>" by "A<i>" from `first`, each line ended
// by `newline`.
inline std::string records(int first, int count, const std::string& newline = "\n") {
  std::string text;
  for (int i = first; i < first + count; ++i) {
    text += "T" + std::to_string(i) + newline + "A" + std::to_string(i) + newline;
  }
  return text;
}

}  // namespace texts
