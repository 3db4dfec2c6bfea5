#pragma once
// Folders that only SYSTEM and the Administrators can write, for files a service
// keeps under a machine-wide path that every local user can reach (the session's
// configuration with the user's server credentials; later the log folder).

#include <string>

namespace norvane::win32 {

// The access list every private folder carries: protected (nothing inherited),
// full control for SYSTEM and the Administrators, inherited by what is created
// inside, and nothing for anybody else.
inline constexpr wchar_t kPrivateFolderSddl[] = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// Makes `path` such a folder. A missing folder is created with that access list. An
// existing one is used only when it is a real directory (no reparse point), owned by
// SYSTEM or the Administrators and carrying exactly that access list; anything
// else may have been prepared by another user (who could then read or swap what we
// put there), so it is renamed aside to "<path>.untrusted-<n>" and a fresh folder
// is created. Its parent must exist (it is created when missing), must not be a
// reparse point and must be owned by SYSTEM or the Administrators, since the owner
// of the parent could replace the folder itself. False, with the reason in
// `problem`, when no trustworthy folder could be had.
bool EnsurePrivateFolder(const std::wstring& path, std::string* problem);

// Whether `path` is a directory (no reparse point) owned by SYSTEM or the
// Administrators whose access list is exactly kPrivateFolderSddl.
bool IsPrivateFolder(const std::wstring& path);

}  // namespace norvane::win32
