// SPDX-License-Identifier: MIT
// Prints what the platform layer decides to give a new file as its access
// list, for cases given one a line on standard input:
//   TARGET|GIVEN|SAVER|in-place or side
// TARGET and GIVEN are the security descriptors, as SDDL, of the file the
// save replaces and of the new file as its folder made it; SAVER is the
// saver's SIDs, as SDDL, separated by commas, a deny-only one after "!".
// Each answer is a line: "leave", "owner-only", or "set " and the list to
// set as SDDL (D:P... when protected); "error" and why, for a case that
// cannot be read.
//
// Usage: access_decision <CASES
// (also: access_decision path NAME..., which prints each name as the file
// calls are given it)
#include <windows.h>
// Need windows.h before it.
#include <sddl.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "Platform_windows.h"

namespace {

std::wstring wideOf(const std::string& text) {
  std::wstring converted(text.size(), L'\0');
  const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         converted.data(), static_cast<int>(converted.size()));
  converted.resize(length > 0 ? static_cast<size_t>(length) : 0);
  return converted;
}

std::string narrowOf(const wchar_t* text) {
  const int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string converted(length > 0 ? static_cast<size_t>(length) : 1, '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, converted.data(), length, nullptr, nullptr);
  converted.resize(converted.size() - 1);
  return converted;
}

std::vector<std::string> split(const std::string& text, char at) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(at, start);
    parts.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

std::string decide(const std::string& line) {
  const std::vector<std::string> fields = split(line, '|');
  if (fields.size() != 4) return "error: not four fields";
  PSECURITY_DESCRIPTOR target = nullptr;
  PSECURITY_DESCRIPTOR given = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(wideOf(fields[0]).c_str(),
                                                            SDDL_REVISION_1, &target, nullptr) ||
      !ConvertStringSecurityDescriptorToSecurityDescriptorW(wideOf(fields[1]).c_str(),
                                                            SDDL_REVISION_1, &given, nullptr)) {
    return "error: a descriptor's SDDL: " + std::to_string(GetLastError());
  }
  std::vector<SaverSid> saver;
  for (std::string sid : split(fields[2], ',')) {
    const bool denyOnly = !sid.empty() && sid[0] == '!';
    if (denyOnly) sid.erase(0, 1);
    PSID converted = nullptr;
    if (!ConvertStringSidToSidW(wideOf(sid).c_str(), &converted)) return "error: SID " + sid;
    saver.push_back({converted, denyOnly});
  }
  const AccessListChoice choice = decideAccessList(target, given, saver, fields[3] == "side");
  std::string answer;
  if (choice.kind == AccessListChoice::kLeave) {
    answer = "leave";
  } else if (choice.kind == AccessListChoice::kOwnerOnly) {
    answer = "owner-only";
  } else {
    SECURITY_DESCRIPTOR descriptor;
    std::vector<unsigned char> list = choice.list;
    wchar_t* text = nullptr;
    if (!InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&descriptor, TRUE, reinterpret_cast<PACL>(list.data()), FALSE) ||
        !SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED,
                                      choice.isProtected ? SE_DACL_PROTECTED : 0) ||
        !ConvertSecurityDescriptorToStringSecurityDescriptorW(
            &descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
      answer = "error: the list decided cannot be shown";
    } else {
      answer = "set " + narrowOf(text);
      LocalFree(text);
    }
  }
  for (const SaverSid& one : saver) LocalFree(one.sid);
  LocalFree(target);
  LocalFree(given);
  return answer;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "path") == 0) {
    for (int i = 2; i < argc; ++i)
      std::printf("%s\n", narrowOf(systemPath(argv[i]).c_str()).c_str());
    return 0;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::printf("%s\n", decide(line).c_str());
  }
  return 0;
}
