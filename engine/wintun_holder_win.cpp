#include "engine/wintun_holder.h"

#include <string>
#include <utility>

#include "engine/component_location.h"
#include "engine/tunnel_log.h"
#include "engine/win32/narrow_path.h"

namespace norvane {
namespace {

constexpr wchar_t kAdapterName[] = L"Norvane";
constexpr wchar_t kTunnelType[] = L"Norvane WinTUN";


}  // namespace

WintunHolder& WintunHolder::Instance() {
  static WintunHolder holder([] { return FindWintunDll(); });
  return holder;
}

WintunHolder::WintunHolder(LibraryFinder find_library) : find_library_(std::move(find_library)) {}

WintunHolder::~WintunHolder() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (adapter_ != nullptr && close_ != nullptr) close_(adapter_);
  adapter_ = nullptr;
  if (library_ != nullptr) ::FreeLibrary(library_);
  library_ = nullptr;
  create_ = nullptr;
  open_ = nullptr;
  close_ = nullptr;
}

bool WintunHolder::LoadWintun() {
  if (library_ != nullptr) return create_ != nullptr && open_ != nullptr && close_ != nullptr;
  const std::wstring path = find_library_ ? find_library_() : std::wstring();
  if (path.empty()) {
    WriteTunnelLog("WintunHolder: wintun.dll not found");
    return false;
  }
  HMODULE library = ::LoadLibraryW(path.c_str());
  if (library == nullptr) {
    WriteTunnelLog("WintunHolder: LoadLibrary failed: " + std::to_string(::GetLastError()));
    return false;
  }
  auto create = reinterpret_cast<CreateFn>(
      reinterpret_cast<void*>(::GetProcAddress(library, "WintunCreateAdapter")));
  auto open = reinterpret_cast<OpenFn>(
      reinterpret_cast<void*>(::GetProcAddress(library, "WintunOpenAdapter")));
  auto close = reinterpret_cast<CloseFn>(
      reinterpret_cast<void*>(::GetProcAddress(library, "WintunCloseAdapter")));
  if (create == nullptr || open == nullptr || close == nullptr) {
    WriteTunnelLog("WintunHolder: missing Wintun exports");
    ::FreeLibrary(library);
    return false;
  }
  library_ = library;
  create_ = create;
  open_ = open;
  close_ = close;
  WriteTunnelLog("WintunHolder: loaded " + win32::NarrowPath(path, ::AreFileApisANSI() ? CP_ACP : CP_OEMCP));
  return true;
}

bool WintunHolder::EnsureAdapter() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (adapter_ != nullptr) return true;
  if (!LoadWintun()) return false;
  Adapter adapter = open_(kAdapterName);
  if (adapter == nullptr) adapter = create_(kAdapterName, kTunnelType, nullptr);
  if (adapter == nullptr) {
    WriteTunnelLog("WintunHolder: could not create/open Norvane adapter: " +
                   std::to_string(::GetLastError()));
    return false;
  }
  adapter_ = adapter;
  WriteTunnelLog("WintunHolder: persistent Norvane adapter ready");
  return true;
}

void WintunHolder::ReleaseAdapter() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (adapter_ != nullptr && close_ != nullptr) {
    close_(adapter_);
    adapter_ = nullptr;
  }
  WriteTunnelLog("WintunHolder: released adapter for VPN session");
}

}  // namespace norvane
