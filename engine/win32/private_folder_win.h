#pragma once
// Folders that only SYSTEM and the Administrators can write, for files a service
// keeps under a machine-wide path that every local user can reach (the session's
// configuration with the user's server credentials; later the log folder).

#include <string>
#include <vector>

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

// The folders of the tunnel log, which the service (SYSTEM) and the plugin (the
// user) share. C:\ProgramData\Norvane: SYSTEM and the Administrators full
// control, users may only list and traverse it (no folder of theirs can appear
// or be swapped in there). Its "logs": users may also create files; each file
// lets users read and append, but not write over, truncate, delete, rename,
// replace or re-permit it (no DELETE, FILE_WRITE_DATA, WRITE_DAC or
// WRITE_OWNER, and the OWNER RIGHTS entry takes away what a creator's ownership
// would give). Nobody but the Administrators and SYSTEM may delete or rename
// anything in the folder, or the folder itself.
inline constexpr wchar_t kProgramFolderSddl[] = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;0x1200a9;;;BU)";
inline constexpr wchar_t kLogFolderSddl[] =
    L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;0x1200ab;;;BU)(A;OIIO;0x12008d;;;BU)(A;OIIO;0x12008d;;;S-1-3-4)";

// Makes `root` and `root`\logs such folders (the service calls it with
// C:\ProgramData\Norvane before its first log line). A missing folder is created
// with its list; one of ours gets its list put back; a folder that is a reparse
// point, no directory or owned by another account is moved aside and replaced,
// or, when it cannot be moved, left alone and reported. A log file that is a
// reparse point or has further hard links is moved aside. Returns
// the tunnel-log lines saying what was found and done (none when all was well).
std::vector<std::string> SecureLogFolders(const std::wstring& root);

// Whether `path` passes the test that EnsurePrivateFolder makes of a folder.
bool IsPrivateFolder(const std::wstring& path);

}  // namespace norvane::win32
