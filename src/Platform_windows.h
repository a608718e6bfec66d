// SPDX-License-Identifier: MIT
// What the Windows platform layer shows of itself beyond src/Platform.h,
// for its test programs: the names its file calls are given, and how a
// new file's access list is decided from the security descriptors of the
// file it replaces and of the new file as the folder made it.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

// The name that every call on a file or folder by name is given for
// `path` (UTF-8): its full path, in the \\?\ form that no length limit of
// the Win32 layer applies to (a drive's path as \\?\C:\..., a share's as
// \\?\UNC\server\share\...), so that a folder as long as the system allows
// for a current folder never makes the names in it too long. A device's
// name (CON, \\.\...) and a name already in the \\?\ form are kept as the
// system resolves them.
std::wstring systemPath(std::string_view path);

// One of the SIDs that the saver's token holds, for the access check that
// decideAccessList makes: a deny-only one is matched by deny entries alone.
struct SaverSid {
  PSID sid = nullptr;
  bool denyOnly = false;
};

// What a new file's access list (DACL) is to become.
struct AccessListChoice {
  enum Kind {
    kLeave,      // left as the folder gave it
    kSet,        // set to `list`: its own entries, protected or not
    kOwnerOnly,  // for the saver alone
  };
  Kind kind = kLeave;
  bool isProtected = false;         // kSet: the folder's entries are not added
  std::vector<unsigned char> list;  // kSet: the ACL, its bytes
};

// Decides what to give a new file, made in the target's folder, as its
// access list, so that it grants no one more than `target` (the security
// descriptor of the file it replaces, or is kept beside) did:
// - a target whose entries are all inherited, and are those the new file
//   inherited (`given`), leaves the new file to inherit them;
// - a target with entries of its own beside those: its own are set, and
//   the folder's are added again;
// - a protected list is copied whole, protected;
// - a target whose inherited entries are not those the new file inherited
//   (it was moved in from another folder, the folder's entries changed
//   since, or a CREATOR OWNER entry named its creator, who is not the
//   saver) gets its whole list copied, protected, so that the entries the
//   folder gives now widen nothing;
// - a target without an access list (everyone may do everything) leaves
//   the new file as its folder made it.
// For a side file (`sideFile`), the saver's own, the list decided must let
// the saver (`saver`: the token's SIDs, the new file's owner being the
// saver) read and write it; where it would not, the side file is for the
// saver alone.
AccessListChoice decideAccessList(PSECURITY_DESCRIPTOR target, PSECURITY_DESCRIPTOR given,
                                  const std::vector<SaverSid>& saver, bool sideFile);
