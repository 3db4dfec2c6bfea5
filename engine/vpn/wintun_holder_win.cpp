#include "engine/vpn/wintun_holder.h"

#include <atomic>
#include <string>
#include <utility>

#include "engine/log/tunnel_log.h"
#include "engine/names.h"
#include "engine/win32/narrow_path.h"
#include "engine/xray/component_location.h"

namespace norvane::vpn {
namespace {

constexpr char kAdapterFailedLine[] = "WintunHolder: could not create/open Norvane adapter: ";
constexpr char kAdapterReadyLine[] = "WintunHolder: persistent Norvane adapter ready";
static_assert(names::Mentions(kAdapterFailedLine, names::kAdapterName) &&
              names::Mentions(kAdapterReadyLine, names::kAdapterName));

std::atomic<WintunHolder*> g_instance{nullptr};

template <typename Fn>
Fn Export(HMODULE library, const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(library, name)));
}

}  // namespace

WintunHolder& WintunHolder::Instance() {
  static WintunHolder* holder = [] {
    auto* created = new WintunHolder([] { return xray::FindWintunDll(); });
    g_instance.store(created);
    return created;
  }();
  return *holder;
}

void WintunHolder::Shutdown() {
  if (WintunHolder* holder = g_instance.load()) holder->Close();
}

WintunHolder::WintunHolder(LibraryFinder find_library) : find_library_(std::move(find_library)) {}

void WintunHolder::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  adapter_.Reset();
  library_.Reset();
  create_ = nullptr;
  open_ = nullptr;
  close_ = nullptr;
}

bool WintunHolder::LoadWintun() {
  if (library_) return create_ != nullptr && open_ != nullptr && close_ != nullptr;
  const std::wstring path = find_library_ ? find_library_() : std::wstring();
  if (path.empty()) {
    log::WriteTunnelLog("WintunHolder: wintun.dll not found");
    return false;
  }
  win32::ScopedModule library(::LoadLibraryW(path.c_str()));
  if (!library) {
    log::WriteTunnelLog("WintunHolder: LoadLibrary failed: " + std::to_string(::GetLastError()));
    return false;
  }
  auto create = Export<CreateFn>(library.Get(), "WintunCreateAdapter");
  auto open = Export<OpenFn>(library.Get(), "WintunOpenAdapter");
  auto close = Export<CloseFn>(library.Get(), "WintunCloseAdapter");
  if (create == nullptr || open == nullptr || close == nullptr) {
    log::WriteTunnelLog("WintunHolder: missing Wintun exports");
    return false;  // the library is unloaded with its owner
  }
  library_ = std::move(library);
  create_ = create;
  open_ = open;
  close_ = close;
  log::WriteTunnelLog("WintunHolder: loaded " +
                      win32::NarrowPath(path, ::AreFileApisANSI() ? CP_ACP : CP_OEMCP));
  return true;
}

bool WintunHolder::EnsureAdapter() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (adapter_) return true;
  if (!LoadWintun()) return false;
  Adapter adapter = open_(names::kAdapterNameW);
  if (adapter == nullptr) adapter = create_(names::kAdapterNameW, names::kWintunTunnelTypeW, nullptr);
  if (adapter == nullptr) {
    log::WriteTunnelLog(kAdapterFailedLine + std::to_string(::GetLastError()));
    return false;
  }
  adapter_.Reset(adapter, AdapterTraits{close_});
  log::WriteTunnelLog(kAdapterReadyLine);
  return true;
}

void WintunHolder::ReleaseAdapter() {
  std::lock_guard<std::mutex> lock(mutex_);
  adapter_.Reset();
  log::WriteTunnelLog("WintunHolder: released adapter for VPN session");
}

}  // namespace norvane::vpn
