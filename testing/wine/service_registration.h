#pragma once
// Registering programs as the "NorvaneTunnel" service in the Wine prefix's service
// control manager, and driving them, for tests.

#include <windows.h>

#include <string>

#include "engine/names.h"
#include "testing/wait/wait.h"

namespace norvane::testing {

inline SERVICE_STATUS_PROCESS QueryTunnelService() {
  SERVICE_STATUS_PROCESS status{};
  SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager == nullptr) return status;
  SC_HANDLE service = ::OpenServiceW(manager, names::kServiceNameW, SERVICE_QUERY_STATUS);
  if (service != nullptr) {
    DWORD needed = 0;
    ::QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                           sizeof status, &needed);
    ::CloseServiceHandle(service);
  }
  ::CloseServiceHandle(manager);
  return status;
}

// Polls until the service reaches `state` or `timeout_ms` passes; the last state.
inline DWORD WaitForTunnelServiceState(DWORD state, int timeout_ms) {
  DWORD current = 0;
  (void)Eventually("the service state " + std::to_string(state),
                   [&] { return (current = QueryTunnelService().dwCurrentState) == state; },
                   std::chrono::milliseconds(timeout_ms), std::chrono::milliseconds(100));
  return current;
}

// Whether a registration named "NorvaneTunnel" exists (also one marked for deletion
// that some program still holds open).
inline bool TunnelServiceRegistered() {
  SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager == nullptr) return true;
  SC_HANDLE service = ::OpenServiceW(manager, names::kServiceNameW, SERVICE_QUERY_STATUS);
  const bool registered = service != nullptr || ::GetLastError() != ERROR_SERVICE_DOES_NOT_EXIST;
  if (service != nullptr) ::CloseServiceHandle(service);
  ::CloseServiceHandle(manager);
  return registered;
}

// Stops the service if it runs and removes its registration; true when none is left.
// A registration that another program holds open stays until that program closes
// it (the client lets its handle go within seconds): this waits up to 10 s for it.
inline bool RemoveTunnelService() {
  SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (manager == nullptr) return false;
  SC_HANDLE service = ::OpenServiceW(manager, names::kServiceNameW, SERVICE_ALL_ACCESS);
  if (service == nullptr) {
    const bool absent = ::GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST;
    ::CloseServiceHandle(manager);
    return absent;
  }
  SERVICE_STATUS status{};
  if (::ControlService(service, SERVICE_CONTROL_STOP, &status)) {
    WaitForTunnelServiceState(SERVICE_STOPPED, 60000);
  }
  const bool deleted =
      ::DeleteService(service) != FALSE || ::GetLastError() == ERROR_SERVICE_MARKED_FOR_DELETE;
  ::CloseServiceHandle(service);
  ::CloseServiceHandle(manager);
  if (deleted) {
    (void)Eventually("the registration's removal", [] { return !TunnelServiceRegistered(); },
                     std::chrono::milliseconds(10000), std::chrono::milliseconds(100));
  }
  return deleted && !TunnelServiceRegistered();
}

// Registers `command_line` (the quoted program and its arguments) as the service,
// started on demand; any earlier registration is removed first.
inline bool InstallTunnelService(const std::wstring& command_line) {
  RemoveTunnelService();
  SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (manager == nullptr) return false;
  SC_HANDLE service = ::CreateServiceW(
      manager, names::kServiceNameW, names::kServiceDisplayNameW, SERVICE_ALL_ACCESS,
      SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, command_line.c_str(),
      nullptr, nullptr, nullptr, nullptr, nullptr);
  const bool ok = service != nullptr;
  if (service != nullptr) ::CloseServiceHandle(service);
  ::CloseServiceHandle(manager);
  return ok;
}

inline bool StartTunnelService() {
  SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager == nullptr) return false;
  SC_HANDLE service = ::OpenServiceW(manager, names::kServiceNameW, SERVICE_START);
  const bool ok = service != nullptr && ::StartServiceW(service, 0, nullptr);
  if (service != nullptr) ::CloseServiceHandle(service);
  ::CloseServiceHandle(manager);
  return ok;
}

}  // namespace norvane::testing
