#pragma once
// Keeps the Wintun library loaded and holds the persistent "Norvane" adapter while
// no VPN run is active. One per process (Instance); every operation is atomic with
// respect to the others.

#include <windows.h>

#include <functional>
#include <mutex>
#include <string>

namespace norvane {

class WintunHolder {
 public:
  // Where the library is looked for; FindWintunDll in the process-wide holder.
  using LibraryFinder = std::function<std::wstring()>;

  static WintunHolder& Instance();

  explicit WintunHolder(LibraryFinder find_library);
  ~WintunHolder();
  WintunHolder(const WintunHolder&) = delete;
  WintunHolder& operator=(const WintunHolder&) = delete;

  // True when an adapter handle is held afterwards (opened, else created).
  bool EnsureAdapter();
  // Closes a held adapter so the VPN run can create its own; always logs.
  void ReleaseAdapter();

 private:
  using Adapter = void*;
  using CreateFn = Adapter(WINAPI*)(const wchar_t*, const wchar_t*, const GUID*);
  using OpenFn = Adapter(WINAPI*)(const wchar_t*);
  using CloseFn = void(WINAPI*)(Adapter);

  // Called with the mutex held.
  bool LoadWintun();

  std::mutex mutex_;
  HMODULE library_ = nullptr;
  CreateFn create_ = nullptr;
  OpenFn open_ = nullptr;
  CloseFn close_ = nullptr;
  Adapter adapter_ = nullptr;
  LibraryFinder find_library_;
};

}  // namespace norvane
