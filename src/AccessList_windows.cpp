// SPDX-License-Identifier: MIT
// The decision of what access list a new file gets, over security
// descriptors alone: no file is looked at, so that it can be tested with
// descriptors made from SDDL strings.
#include <windows.h>

#include <numeric>
#include <vector>

#include "Platform_windows.h"

namespace {

// One entry of an access list, its bytes.
using Entry = std::vector<unsigned char>;

struct ListOf {
  bool present = false;  // false: no list, which lets everyone do everything
  bool isNull = false;   // a null list, which does the same
  bool isProtected = false;
  BYTE revision = ACL_REVISION;
  std::vector<Entry> own;        // entries of the file's own
  std::vector<Entry> inherited;  // entries its folder gave it
};

ListOf listOf(PSECURITY_DESCRIPTOR descriptor) {
  ListOf of;
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL list = nullptr;
  if (descriptor == nullptr ||
      !GetSecurityDescriptorDacl(descriptor, &present, &list, &defaulted) || !present) {
    return of;
  }
  of.present = true;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  of.isProtected = GetSecurityDescriptorControl(descriptor, &control, &revision) &&
                   (control & SE_DACL_PROTECTED) != 0;
  if (list == nullptr) {
    of.isNull = true;
    return of;
  }
  of.revision = list->AclRevision;
  for (DWORD i = 0; i < list->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(list, i, &ace)) continue;
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    const auto* bytes = static_cast<const unsigned char*>(ace);
    Entry entry(bytes, bytes + header->AceSize);
    ((header->AceFlags & INHERITED_ACE) != 0 ? of.inherited : of.own).push_back(std::move(entry));
  }
  return of;
}

// `entries` as an access list's bytes; with `asOwn`, none marked as
// inherited.
std::vector<unsigned char> listOfEntries(const std::vector<Entry>& entries, BYTE revision,
                                         bool asOwn) {
  DWORD size = std::accumulate(
      entries.begin(), entries.end(), static_cast<DWORD>(sizeof(ACL)),
      [](DWORD sum, const Entry& entry) { return sum + static_cast<DWORD>(entry.size()); });
  // An access list's size is a multiple of four bytes, as its entries' are.
  size = (size + 3) & ~3u;
  std::vector<unsigned char> bytes(size);
  const PACL list = reinterpret_cast<PACL>(bytes.data());
  if (!InitializeAcl(list, size, revision)) return {};
  for (Entry entry : entries) {
    if (asOwn) reinterpret_cast<ACE_HEADER*>(entry.data())->AceFlags &= ~INHERITED_ACE;
    if (!AddAce(list, revision, MAXDWORD, entry.data(), static_cast<DWORD>(entry.size()))) {
      return {};
    }
  }
  return bytes;
}

// `mask` with its generic rights as the rights on a file they stand for.
ACCESS_MASK onAFile(ACCESS_MASK mask) {
  ACCESS_MASK rights = mask & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
  if ((mask & GENERIC_READ) != 0) rights |= FILE_GENERIC_READ;
  if ((mask & GENERIC_WRITE) != 0) rights |= FILE_GENERIC_WRITE;
  if ((mask & GENERIC_EXECUTE) != 0) rights |= FILE_GENERIC_EXECUTE;
  if ((mask & GENERIC_ALL) != 0) rights |= FILE_ALL_ACCESS;
  return rights;
}

// Returns true iff `sid` is one of the saver's, for an entry that allows
// (`allowing`) or denies: the new file's owner (OWNER RIGHTS) is the saver.
bool isTheSavers(PSID sid, const std::vector<SaverSid>& saver, bool allowing) {
  SID_IDENTIFIER_AUTHORITY creator = SECURITY_CREATOR_SID_AUTHORITY;
  BYTE ownerRights[SECURITY_MAX_SID_SIZE] = {};
  const PSID owner = reinterpret_cast<PSID>(ownerRights);
  if (InitializeSid(owner, &creator, 1)) {
    *GetSidSubAuthority(owner, 0) = SECURITY_CREATOR_OWNER_RIGHTS_RID;
    if (EqualSid(sid, owner)) return true;
  }
  for (const SaverSid& one : saver) {
    if ((allowing && one.denyOnly) || one.sid == nullptr) continue;
    if (EqualSid(sid, one.sid)) return true;
  }
  return false;
}

// Returns true iff the entries `entries`, in order, let the saver read and
// write a file's content.
bool letsTheSaverReadAndWrite(const std::vector<Entry>& entries,
                              const std::vector<SaverSid>& saver) {
  constexpr ACCESS_MASK kNeeded = FILE_READ_DATA | FILE_WRITE_DATA;
  ACCESS_MASK granted = 0;
  ACCESS_MASK denied = 0;
  for (const Entry& entry : entries) {
    const auto* header = reinterpret_cast<const ACE_HEADER*>(entry.data());
    if ((header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE && header->AceType != ACCESS_DENIED_ACE_TYPE) {
      continue;
    }
    // Both kinds have the same layout: the mask, then the SID.
    const auto* ace = reinterpret_cast<const ACCESS_ALLOWED_ACE*>(entry.data());
    const bool allowing = header->AceType == ACCESS_ALLOWED_ACE_TYPE;
    const PSID sid = const_cast<DWORD*>(&ace->SidStart);
    if (!isTheSavers(sid, saver, allowing)) continue;
    const ACCESS_MASK mask = onAFile(ace->Mask);
    if (allowing) {
      granted |= mask & ~denied;
    } else {
      denied |= mask & ~granted;
    }
  }
  return (granted & kNeeded) == kNeeded;
}

}  // namespace

AccessListChoice decideAccessList(PSECURITY_DESCRIPTOR target, PSECURITY_DESCRIPTOR given,
                                  const std::vector<SaverSid>& saver, bool sideFile) {
  const ListOf theirs = listOf(target);
  const ListOf made = listOf(given);
  AccessListChoice choice;
  // The entries the new file would end with.
  std::vector<Entry> result = made.own;
  result.insert(result.end(), made.inherited.begin(), made.inherited.end());
  bool everyone = !made.present || made.isNull;
  if (!theirs.present || theirs.isNull) {
    // Everyone might do everything: the folder's list is no wider.
    choice.kind = AccessListChoice::kLeave;
  } else if (!theirs.isProtected && theirs.inherited == made.inherited) {
    if (theirs.own.empty()) {
      choice.kind = AccessListChoice::kLeave;
    } else {
      choice.kind = AccessListChoice::kSet;
      choice.list = listOfEntries(theirs.own, theirs.revision, true);
      result = theirs.own;
      result.insert(result.end(), made.inherited.begin(), made.inherited.end());
      everyone = false;
    }
  } else {
    // Protected, or inherited from elsewhere: the target's whole list, as
    // the new file's own, protected from what the folder gives now.
    choice.kind = AccessListChoice::kSet;
    choice.isProtected = true;
    result = theirs.own;
    result.insert(result.end(), theirs.inherited.begin(), theirs.inherited.end());
    choice.list = listOfEntries(result, theirs.revision, true);
    everyone = false;
  }
  if (choice.kind == AccessListChoice::kSet && choice.list.empty()) {
    // The list could not be made (out of memory): nothing wider is given.
    choice.kind = AccessListChoice::kOwnerOnly;
    return choice;
  }
  if (sideFile && !everyone && !letsTheSaverReadAndWrite(result, saver)) {
    choice = AccessListChoice();
    choice.kind = AccessListChoice::kOwnerOnly;
  }
  return choice;
}
