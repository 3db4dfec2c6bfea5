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

// Makes `path` such a folder. A missing folder is created with that access list.
// An existing one is used only when it is a real directory (no reparse point),
// owned by SYSTEM, the Administrators or our own account, and its access list
// allows nobody else (see FolderDistrust). Anything else may have been prepared by
// another user, who could then read or swap what we put there: it is renamed
// aside to "<path>.untrusted-<n>" and a fresh folder is created. The parent must
// exist (it is created when missing), must not be a reparse point and must have
// such an owner too, since the parent's owner could replace the folder itself.
// False, with the reason in `problem`, when no trustworthy folder could be had.
bool EnsurePrivateFolder(const std::wstring& path, std::string* problem);

// Whether `path` passes the test that EnsurePrivateFolder makes of a folder.
bool IsPrivateFolder(const std::wstring& path);

}  // namespace norvane::win32
