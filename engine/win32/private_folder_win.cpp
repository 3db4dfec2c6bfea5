#include "engine/win32/private_folder_win.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <atomic>
#include <string>
#include <vector>

#include "engine/win32/folder_trust.h"
#include "engine/win32/scoped_handle.h"

namespace norvane::win32 {
namespace {

enum class FolderState { kMissing, kTrusted, kUntrusted };

Principal Who(PSID sid) {
  if (sid == nullptr) return Principal::kOther;
  if (::IsWellKnownSid(sid, WinLocalSystemSid)) return Principal::kSystem;
  if (::IsWellKnownSid(sid, WinBuiltinAdministratorsSid)) return Principal::kAdministrators;
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return Principal::kOther;
  const UniqueHandle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.Get(), TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  if (size == 0 || !::GetTokenInformation(token.Get(), TokenUser, buffer.data(), size, &size)) return Principal::kOther;
  return ::EqualSid(sid, reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid) ? Principal::kSelf : Principal::kOther;
}

std::string ErrorText(const std::string& what, DWORD error) { return what + " (error " + std::to_string(error) + ")"; }

// The folder itself, never what a reparse point leads to.
UniqueHandle OpenFolder(const std::wstring& path, DWORD* error) {
  UniqueHandle folder(::CreateFileW(path.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  *error = folder ? 0 : ::GetLastError();
  return folder;
}

// What the system says about the folder; false (with the reason) when it cannot
// be read.
bool ReadFacts(HANDLE folder, FolderFacts* facts, std::string* problem) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(folder, &info)) {
    *problem = ErrorText("cannot read its kind", ::GetLastError());
    return false;
  }
  facts->directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  facts->reparse_point = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR raw = nullptr;
  const DWORD read = ::GetSecurityInfo(folder, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                       &owner, nullptr, &dacl, nullptr, &raw);
  if (read != ERROR_SUCCESS) {
    *problem = ErrorText("cannot read its security", read);
    return false;
  }
  const ScopedLocalMemory descriptor(raw);
  facts->owner = Who(owner);
  facts->has_access_list = dacl != nullptr;
  ACL_SIZE_INFORMATION size{};
  if (dacl != nullptr && ::GetAclInformation(dacl, &size, sizeof size, AclSizeInformation)) {
    for (DWORD i = 0; i < size.AceCount; ++i) {
      void* ace = nullptr;
      if (!::GetAce(dacl, i, &ace)) continue;
      const auto* header = static_cast<const ACE_HEADER*>(ace);
      AccessEntry entry;
      if (header->AceType == ACCESS_ALLOWED_ACE_TYPE) {
        entry.who = Who(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart);
      } else if (header->AceType == ACCESS_DENIED_ACE_TYPE) {
        entry.allow = false;
        entry.who = Who(&static_cast<ACCESS_DENIED_ACE*>(ace)->SidStart);
      }  // any other kind of entry counts as an allow for somebody else
      facts->entries.push_back(entry);
    }
  }
  return true;
}

// `check_access_list`: see FolderDistrust.
FolderState Inspect(const std::wstring& path, bool check_access_list, std::string* problem) {
  DWORD error = 0;
  UniqueHandle folder = OpenFolder(path, &error);
  if (!folder) {
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return FolderState::kMissing;
    *problem = ErrorText("cannot open", error);
    return FolderState::kUntrusted;
  }
  FolderFacts facts;
  if (!ReadFacts(folder.Get(), &facts, problem)) return FolderState::kUntrusted;
  *problem = FolderDistrust(facts, check_access_list);
  return problem->empty() ? FolderState::kTrusted : FolderState::kUntrusted;
}

std::wstring ParentOf(const std::wstring& path) {
  const std::size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

std::string Narrow(const std::wstring& text) {
  std::string out;
  for (const wchar_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

std::wstring AsideName(const std::wstring& path) {
  static std::atomic<unsigned> counter{0};
  return path + L".untrusted-" + std::to_wstring(::GetTickCount64()) + L"-" + std::to_wstring(counter.fetch_add(1));
}

bool CreateWithList(const std::wstring& path, const wchar_t* sddl, DWORD* error) {
  PSECURITY_DESCRIPTOR raw = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &raw, nullptr)) {
    *error = ::GetLastError();
    return false;
  }
  const ScopedLocalMemory descriptor(raw);
  SECURITY_ATTRIBUTES attributes{sizeof attributes, raw, FALSE};
  if (::CreateDirectoryW(path.c_str(), &attributes)) return true;
  *error = ::GetLastError();
  return false;
}

// Puts our list on a folder we own (an older install, or one made before the
// service first ran, carries whatever it inherited).
DWORD ApplyList(const std::wstring& path, const wchar_t* sddl) {
  PSECURITY_DESCRIPTOR raw = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &raw, nullptr)) {
    return ::GetLastError();
  }
  const ScopedLocalMemory descriptor(raw);
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  if (!::GetSecurityDescriptorDacl(raw, &present, &dacl, &defaulted)) return ::GetLastError();
  return ::SetNamedSecurityInfoW(const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT,
                                 DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                 dacl, nullptr);
}

// One shared folder; false when it is not usable (reported in `lines`).
bool EnsureSharedFolder(const std::wstring& path, const wchar_t* sddl, std::vector<std::string>* lines) {
  std::string reason;
  switch (Inspect(path, false, &reason)) {
    case FolderState::kTrusted: {
      if (const DWORD error = ApplyList(path, sddl); error != ERROR_SUCCESS) {
        lines->push_back("WARNING: folder " + Narrow(path) + ": its access list could not be set (error " +
                         std::to_string(error) + ")");
      }
      return true;
    }
    case FolderState::kUntrusted: {
      const std::wstring aside = AsideName(path);
      if (!::MoveFileExW(path.c_str(), aside.c_str(), 0)) {
        lines->push_back("ERROR: folder " + Narrow(path) + " is not ours (" + reason +
                         ") and could not be moved aside (error " + std::to_string(::GetLastError()) + ")");
        return false;
      }
      lines->push_back("WARNING: folder " + Narrow(path) + " was not ours (" + reason + "); moved aside to " +
                       Narrow(aside));
      break;
    }
    case FolderState::kMissing:
      break;
  }
  DWORD error = 0;
  if (!CreateWithList(path, sddl, &error)) {
    lines->push_back("ERROR: folder " + Narrow(path) + " could not be created (error " + std::to_string(error) + ")");
    return false;
  }
  return true;
}

// The log file: no link to elsewhere, no second name.
void CheckLogFile(const std::wstring& path, std::vector<std::string>* lines) {
  UniqueHandle file(::CreateFileW(path.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file) return;
  BY_HANDLE_FILE_INFORMATION info{};
  std::string reason;
  if (!::GetFileInformationByHandle(file.Get(), &info)) return;
  if ((info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    reason = "not a plain file";
  } else if (info.nNumberOfLinks > 1) {
    reason = "has further names";
  } else {
    // A file the plugin (a user) created first is fine: it carries the folder's
    // inherited list, which the OWNER RIGHTS entry keeps its owner from changing.
    return;
  }
  file.Reset();
  const std::wstring aside = AsideName(path);
  if (::MoveFileExW(path.c_str(), aside.c_str(), 0)) {
    lines->push_back("WARNING: log file " + Narrow(path) + " was not ours (" + reason + "); moved aside");
  } else {
    lines->push_back("ERROR: log file " + Narrow(path) + " is not ours (" + reason + ") and could not be moved aside");
  }
}

}  // namespace

std::vector<std::string> SecureLogFolders(const std::wstring& root) {
  std::vector<std::string> lines;
  if (!EnsureSharedFolder(root, kProgramFolderSddl, &lines)) return lines;
  const std::wstring logs = root + L"\\logs";
  if (!EnsureSharedFolder(logs, kLogFolderSddl, &lines)) return lines;
  CheckLogFile(logs + L"\\tunnel.log", &lines);
  CheckLogFile(logs + L"\\tunnel.log.old", &lines);
  return lines;
}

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
      const std::wstring aside = AsideName(path);
      if (!::MoveFileExW(path.c_str(), aside.c_str(), 0)) {
        *problem = ErrorText("untrusted folder (" + reason + ") cannot be moved aside", ::GetLastError());
        return false;
      }
      break;
    }
    case FolderState::kMissing:
      break;
  }
  DWORD error = 0;
  // Created with our list, or refused: a folder that appeared meanwhile is not ours.
  if (!CreateWithList(path, kPrivateFolderSddl, &error)) {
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
