// The real system behind the component searches.

#include <windows.h>
#include <shlobj.h>

#include <atomic>

#include "engine/log/sink.h"
#include "engine/xray/component_location.h"
#include "engine/win32/narrow_path.h"

namespace norvane::xray {
namespace {

std::atomic<bool> g_application_folders_only{false};

class Win32LocationEnvironment final : public LocationEnvironment {
 public:
  PathQuery Exists(const std::wstring& path) override {
    DWORD attributes = 0;
    return Query(path, &attributes);
  }

  PathQuery IsRegularFile(const std::wstring& path) override {
    DWORD attributes = 0;
    PathQuery found = Query(path, &attributes);
    if (found != PathQuery::kYes) return found;
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? PathQuery::kNo : PathQuery::kYes;
  }

  std::wstring CurrentDirectory() override {
    if (g_application_folders_only.load()) return {};
    DWORD size = ::GetCurrentDirectoryW(0, nullptr);
    if (size == 0) return {};
    std::wstring buffer(size, L'\0');
    DWORD length = ::GetCurrentDirectoryW(size, buffer.data());
    if (length == 0 || length >= size) return {};
    buffer.resize(length);
    return buffer;
  }

  // The wide call for every search: the narrow one would turn characters outside
  // the system code page into '?' and no candidate under such a folder would match.
  // A path that does not fit the classic buffer counts as unknown, never truncated.
  std::wstring ExecutableDirectory() override {
    wchar_t buffer[MAX_PATH];
    DWORD length = ::GetModuleFileNameW(nullptr, buffer, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return {};
    return location::ParentOf(std::wstring(buffer, length));
  }

  std::wstring AppDataDirectory() override {
    return g_application_folders_only.load() ? std::wstring() : Folder(CSIDL_APPDATA);
  }
  std::wstring ProgramFilesDirectory() override {
    return g_application_folders_only.load() ? std::wstring() : Folder(CSIDL_PROGRAM_FILES);
  }

  std::string Narrow(const std::wstring& path) override { return win32::NarrowPath(path); }

 private:
  static PathQuery Query(const std::wstring& path, DWORD* attributes) {
    *attributes = ::GetFileAttributesW(path.c_str());
    if (*attributes != INVALID_FILE_ATTRIBUTES) return PathQuery::kYes;
    switch (::GetLastError()) {
      case ERROR_FILE_NOT_FOUND:
      case ERROR_PATH_NOT_FOUND:
      case ERROR_INVALID_NAME:
      case ERROR_INVALID_DRIVE:
      case ERROR_BAD_NETPATH:
      case ERROR_BAD_NET_NAME:
      case ERROR_NOT_READY:
        return PathQuery::kNo;
      default:
        return PathQuery::kError;
    }
  }

  static std::wstring Folder(int csidl) {
    wchar_t buffer[MAX_PATH] = {};
    if (::SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, buffer) != S_OK) return {};
    return buffer;
  }
};

}  // namespace

LocationEnvironment& SystemLocationEnvironment() {
  static Win32LocationEnvironment* env = new Win32LocationEnvironment;  // never destroyed
  return *env;
}

std::wstring FindXrayExecutable() {
  return location::FindXrayExecutable(SystemLocationEnvironment(), *log::Current());
}

std::wstring FindTun2SocksExecutable() {
  return location::FindTun2SocksExecutable(SystemLocationEnvironment(), *log::Current());
}

std::wstring FindProxyXrayExecutable() {
  return location::FindProxyXrayExecutable(SystemLocationEnvironment(), *log::Current());
}

std::wstring FindXrayAssetDirectory(const std::wstring& xray_executable) {
  return location::FindXrayAssetDirectory(SystemLocationEnvironment(), xray_executable);
}

std::wstring FindWintunDll() { return location::FindWintunDll(SystemLocationEnvironment()); }

void SetApplicationFoldersOnly(bool only) { g_application_folders_only.store(only); }

}  // namespace norvane::xray
