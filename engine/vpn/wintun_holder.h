#pragma once
// Keeps the Wintun library loaded and holds the persistent "Norvane" adapter while
// no VPN run is active. One per process (Instance); every operation is atomic with
// respect to the others.

#include <windows.h>

#include <functional>
#include <mutex>
#include <string>

#include "engine/win32/scoped_handle.h"

namespace norvane::vpn {

class WintunHolder {
 public:
  // Where the library is looked for; FindWintunDll in the process-wide holder.
  using LibraryFinder = std::function<std::wstring()>;

  // The process-wide holder, created on first use and never destroyed: inside the
  // plugin's DLL an exit-time destructor would run under the loader lock, where
  // freeing a library can deadlock. Programs call Shutdown instead.
  static WintunHolder& Instance();
  // Closes the process-wide holder's adapter and unloads the library, if the holder
  // was ever created. The service calls it when it stops; the plugin is to call it
  // when it is destroyed. The holder stays usable.
  static void Shutdown();

  explicit WintunHolder(LibraryFinder find_library);
  ~WintunHolder() { Close(); }
  WintunHolder(const WintunHolder&) = delete;
  WintunHolder& operator=(const WintunHolder&) = delete;

  // True when an adapter handle is held afterwards (opened, else created).
  bool EnsureAdapter();
  // Closes a held adapter so the VPN run can create its own; always logs.
  void ReleaseAdapter();
  // Closes a held adapter and unloads the library, silently.
  void Close();

 private:
  using Adapter = void*;
  using CreateFn = Adapter(WINAPI*)(const wchar_t*, const wchar_t*, const GUID*);
  using OpenFn = Adapter(WINAPI*)(const wchar_t*);
  using CloseFn = void(WINAPI*)(Adapter);

  // An adapter is closed through the library that opened it.
  struct AdapterTraits {
    using Handle = Adapter;
    CloseFn close = nullptr;
    static Handle Null() { return nullptr; }
    static bool IsValid(Handle adapter) { return adapter != nullptr; }
    void Close(Handle adapter) const { close(adapter); }
  };

  // Called with the mutex held.
  bool LoadWintun();

  std::mutex mutex_;
  LibraryFinder find_library_;
  // Declared before the adapter, so that the adapter is closed before the library
  // that closes it is unloaded.
  win32::ScopedModule library_;
  CreateFn create_ = nullptr;
  OpenFn open_ = nullptr;
  CloseFn close_ = nullptr;
  win32::ScopedHandle<AdapterTraits> adapter_;
};

}  // namespace norvane::vpn
