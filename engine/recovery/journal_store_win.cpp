#include <windows.h>

#include <atomic>
#include <string>

#include "engine/names.h"
#include "engine/recovery/journal_store.h"
#include "engine/win32/private_folder_win.h"
#include "engine/win32/scoped_handle.h"

namespace norvane::recovery {
namespace {

std::atomic<JournalLocation> g_location{JournalLocation::kUser};

// The folder of this process's journals; empty when there is none to be had.
// Only a write makes it: reading at every start must leave no folder behind. The
// service reads only from a folder that is private (a journal planted by a user
// in a folder of theirs would steer route commands).
std::wstring JournalFolder(bool create) {
  if (g_location.load() == JournalLocation::kService) {
    std::string problem;
    const bool usable = create ? win32::EnsurePrivateFolder(names::kServiceStateDirW, &problem)
                               : win32::IsPrivateFolder(names::kServiceStateDirW);
    return usable ? std::wstring(names::kServiceStateDirW) : std::wstring();
  }
  wchar_t buffer[MAX_PATH + 1];
  const DWORD length = ::GetEnvironmentVariableW(L"LOCALAPPDATA", buffer, MAX_PATH + 1);
  if (length == 0 || length > MAX_PATH) return {};
  const std::wstring folder = std::wstring(buffer, length) + L"\\Norvane";
  if (create) ::CreateDirectoryW(folder.c_str(), nullptr);
  return folder;
}

class FileJournalStore final : public JournalStore {
 public:
  explicit FileJournalStore(const wchar_t* name) : name_(name) {}

  std::optional<std::string> Read() override {
    const std::wstring folder = JournalFolder(false);
    if (folder.empty()) return std::nullopt;
    win32::UniqueHandle file(::CreateFileW((folder + L"\\" + name_).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                                           nullptr));
    if (!file) return std::nullopt;
    // One byte more than a journal may hold, so that an oversized file reads as damaged.
    std::string text(kMaxJournalBytes + 1, '\0');
    std::size_t filled = 0;
    while (filled < text.size()) {
      DWORD got = 0;
      if (!::ReadFile(file.Get(), text.data() + filled, static_cast<DWORD>(text.size() - filled), &got, nullptr) ||
          got == 0) {
        break;
      }
      filled += got;
    }
    text.resize(filled);
    return text;
  }

  bool Write(const std::string& text) override {
    const std::wstring folder = JournalFolder(true);
    if (folder.empty()) return false;
    const std::wstring path = folder + L"\\" + name_;
    const std::wstring temporary = path + L".new";
    {
      win32::UniqueHandle file(::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                             FILE_ATTRIBUTE_NORMAL, nullptr));
      if (!file) return false;
      DWORD written = 0;
      if (!::WriteFile(file.Get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
          written != text.size() || !::FlushFileBuffers(file.Get())) {
        file.Reset();
        ::DeleteFileW(temporary.c_str());
        return false;
      }
    }
    if (::MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return true;
    ::DeleteFileW(temporary.c_str());
    return false;
  }

  void Remove() override {
    const std::wstring folder = JournalFolder(false);
    if (folder.empty()) return;
    ::DeleteFileW((folder + L"\\" + name_).c_str());
    ::DeleteFileW((folder + L"\\" + name_ + L".new").c_str());
    // The folder goes with its last journal (it fails while another is there).
    ::RemoveDirectoryW(folder.c_str());
  }

 private:
  const wchar_t* name_;
};

}  // namespace

void SetJournalLocation(JournalLocation location) { g_location.store(location); }

JournalStore& VpnJournalStore() {
  static FileJournalStore* store = new FileJournalStore(L"vpn-session.journal");  // never destroyed
  return *store;
}

JournalStore& ProxyJournalStore() {
  static FileJournalStore* store = new FileJournalStore(L"proxy-session.journal");
  return *store;
}

}  // namespace norvane::recovery
