#pragma once
// When a folder can hold files that only SYSTEM and the Administrators may read or
// change: the judgement over what the system reports about it, apart from the
// Win32 calls that read it (private_folder_win.cpp), so that it is tested on its
// own.

#include <string>
#include <vector>

namespace norvane::win32 {

// Who an owner or an access entry names. kSelf is the account this process runs
// as (SYSTEM for the service, an elevated administrator in console mode).
enum class Principal { kSystem, kAdministrators, kSelf, kOther };

struct AccessEntry {
  bool allow = true;  // an allow entry; deny entries only take access away
  Principal who = Principal::kOther;
};

struct FolderFacts {
  bool directory = false;
  bool reparse_point = false;
  Principal owner = Principal::kOther;
  bool has_access_list = false;  // no list at all means full access for everyone
  std::vector<AccessEntry> entries;
};

inline bool IsTrusted(Principal who) { return who != Principal::kOther; }

// Empty when the folder is trustworthy, else why it is not. With
// `check_access_list` no allow entry may name anybody but SYSTEM, the
// Administrators or ourselves (our own folders carry exactly the first two; Wine
// shows them as SYSTEM and the account it runs as). Only the kind and the owner
// are judged otherwise (a parent folder, whose list others may share).
inline std::string FolderDistrust(const FolderFacts& folder, bool check_access_list) {
  if (!folder.directory || folder.reparse_point) return "not a plain directory";
  if (!IsTrusted(folder.owner)) return "owned by another account";
  if (!check_access_list) return {};
  if (!folder.has_access_list) return "no access list (full access for everyone)";
  for (const AccessEntry& entry : folder.entries) {
    if (entry.allow && !IsTrusted(entry.who)) return "grants access to another account";
  }
  return {};
}

}  // namespace norvane::win32
