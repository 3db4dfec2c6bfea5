#include "engine/win32/private_folder_win.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <atomic>
#include <string>

#include "engine/win32/scoped_handle.h"

namespace norvane::win32 {
namespace {

enum class FolderState { kMissing, kTrusted, kUntrusted };

bool IsSystemOrAdministrators(PSID sid) {
  return sid != nullptr && (::IsWellKnownSid(sid, WinLocalSystemSid) || ::IsWellKnownSid(sid, WinBuiltinAdministratorsSid));
}

std::string ErrorText(const char* what, DWORD error) { return std::string(what) + " (error " + std::to_string(error) + ")"; }

// The folder itself, never what a reparse point leads to.
UniqueHandle OpenFolder(const std::wstring& path, DWORD* error) {
  UniqueHandle folder(::CreateFileW(path.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  *error = folder ? 0 : ::GetLastError();
  return folder;
}

bool IsPlainDirectory(HANDLE folder) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(folder, &info)) return false;
  return (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
         (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

// Exactly two allow entries, full control inherited by files and folders, one for
// SYSTEM and one for the Administrators, and no inheritance from the parent.
bool IsOurAccessList(PSECURITY_DESCRIPTOR descriptor, PACL dacl) {
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (dacl == nullptr || !::GetSecurityDescriptorControl(descriptor, &control, &revision)) return false;
  if ((control & SE_DACL_PROTECTED) == 0) return false;
  ACL_SIZE_INFORMATION size{};
  if (!::GetAclInformation(dacl, &size, sizeof size, AclSizeInformation) || size.AceCount != 2) return false;
  bool system = false;
  bool administrators = false;
  for (DWORD i = 0; i < size.AceCount; ++i) {
    void* raw = nullptr;
    if (!::GetAce(dacl, i, &raw)) return false;
    const auto* ace = static_cast<const ACCESS_ALLOWED_ACE*>(raw);
    if (ace->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) return false;
    if (ace->Header.AceFlags != (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE)) return false;
    if (ace->Mask != FILE_ALL_ACCESS) return false;
    auto sid = const_cast<PSID>(static_cast<const void*>(&ace->SidStart));
    if (::IsWellKnownSid(sid, WinLocalSystemSid)) {
      system = true;
    } else if (::IsWellKnownSid(sid, WinBuiltinAdministratorsSid)) {
      administrators = true;
    } else {
      return false;
    }
  }
  return system && administrators;
}

// `want_our_list`: the folder must also carry exactly our access list.
FolderState Inspect(const std::wstring& path, bool want_our_list, std::string* problem) {
  DWORD error = 0;
  UniqueHandle folder = OpenFolder(path, &error);
  if (!folder) {
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return FolderState::kMissing;
    *problem = ErrorText("cannot open", error);
    return FolderState::kUntrusted;
  }
  if (!IsPlainDirectory(folder.Get())) {
    *problem = "not a plain directory";
    return FolderState::kUntrusted;
  }
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR raw = nullptr;
  const DWORD read = ::GetSecurityInfo(folder.Get(), SE_FILE_OBJECT,
                                       OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                                       &dacl, nullptr, &raw);
  if (read != ERROR_SUCCESS) {
    *problem = ErrorText("cannot read its security", read);
    return FolderState::kUntrusted;
  }
  const ScopedLocalMemory descriptor(raw);
  if (!IsSystemOrAdministrators(owner)) {
    *problem = "owned by another account";
    return FolderState::kUntrusted;
  }
  if (want_our_list && !IsOurAccessList(raw, dacl)) {
    *problem = "another access list";
    return FolderState::kUntrusted;
  }
  return FolderState::kTrusted;
}

std::wstring ParentOf(const std::wstring& path) {
  const std::size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

bool CreateWithOurList(const std::wstring& path, DWORD* error) {
  PSECURITY_DESCRIPTOR raw = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(kPrivateFolderSddl, SDDL_REVISION_1, &raw, nullptr)) {
    *error = ::GetLastError();
    return false;
  }
  const ScopedLocalMemory descriptor(raw);
  SECURITY_ATTRIBUTES attributes{sizeof attributes, raw, FALSE};
  if (::CreateDirectoryW(path.c_str(), &attributes)) return true;
  *error = ::GetLastError();
  return false;
}

}  // namespace

bool IsPrivateFolder(const std::wstring& path) {
  std::string ignored;
  return Inspect(path, true, &ignored) == FolderState::kTrusted;
}

bool EnsurePrivateFolder(const std::wstring& path, std::string* problem) {
  std::string reason;
  const std::wstring parent = ParentOf(path);
  if (parent.empty()) {
    *problem = "no parent folder";
    return false;
  }
  // The parent carries whatever its own parent passes on (the tunnel log shares
  // it); only its owner and kind matter here.
  if (Inspect(parent, false, &reason) == FolderState::kMissing) ::CreateDirectoryW(parent.c_str(), nullptr);
  if (Inspect(parent, false, &reason) != FolderState::kTrusted) {
    *problem = "parent folder not trustworthy: " + (reason.empty() ? std::string("missing") : reason);
    return false;
  }

  switch (Inspect(path, true, &reason)) {
    case FolderState::kTrusted:
      return true;
    case FolderState::kUntrusted: {
      static std::atomic<unsigned> counter{0};
      const std::wstring aside = path + L".untrusted-" + std::to_wstring(::GetTickCount64()) + L"-" +
                                 std::to_wstring(counter.fetch_add(1));
      if (!::MoveFileExW(path.c_str(), aside.c_str(), 0)) {
        *problem = ErrorText(("untrusted folder (" + reason + ") cannot be moved aside").c_str(), ::GetLastError());
        return false;
      }
      break;
    }
    case FolderState::kMissing:
      break;
  }
  DWORD error = 0;
  // Created with our list, or refused: a folder that appeared meanwhile is not ours.
  if (!CreateWithOurList(path, &error)) {
    *problem = ErrorText("cannot create", error);
    return false;
  }
  if (Inspect(path, true, &reason) != FolderState::kTrusted) {
    *problem = "created folder not private: " + reason;
    return false;
  }
  return true;
}

}  // namespace norvane::win32
