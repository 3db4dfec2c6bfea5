// Registering and removing the NorvaneTunnel service with the service control
// manager.
#include <windows.h>

#include <string>

#include "engine/names.h"
#include "engine/win32/scoped_handle.h"
#include "tools/norvanectl/system_win.h"

namespace norvane::ctl {
namespace {

struct ServiceHandleTraits {
  using Handle = SC_HANDLE;
  static Handle Null() { return nullptr; }
  static bool IsValid(Handle h) { return h != nullptr; }
  static void Close(Handle h) { ::CloseServiceHandle(h); }
};
using ScopedServiceHandle = win32::ScopedHandle<ServiceHandleTraits>;

constexpr wchar_t kDescription[] =
    L"Carries Norvane's VPN tunnel: the Norvane adapter, routes and DNS for the Norvane app.";
// Restarts after 5 s, 10 s and 30 s; the count of failures starts again after a day.
constexpr DWORD kRestartDelaysMs[] = {5000, 10000, 30000};
constexpr DWORD kFailureResetSeconds = 24 * 60 * 60;
// A stop ends the tunnel and restores the network; the service asks for up to
// 45 s for that.
constexpr int kStopWaitMs = 60000;
// How long Windows waits at shutdown for the pre-shutdown clean-up (routes,
// firewall rule, DNS) before it goes on: its default since 2017 is 10 s, which a
// slow machine's clean-up can outlast, leaving the routes for the next boot.
constexpr DWORD kPreshutdownTimeoutMs = 30000;
// How long install waits for a removed registration to be gone.
constexpr int kMarkedWaitMs = 10000;
constexpr int kMarkedPollMs = 250;

Registration Failure(Registration::Result result, const std::string& detail = {}) {
  Registration registration;
  registration.result = result;
  registration.detail = detail;
  return registration;
}

Registration Failed(const char* step, DWORD error) {
  if (error == ERROR_ACCESS_DENIED) return Failure(Registration::Result::kAccessDenied);
  return Failure(Registration::Result::kFailed,
                 std::string(step) + " failed (error " + std::to_string(error) + ").");
}

// Description, restart on failure and the pre-shutdown time; what does not take is
// reported, not fatal.
void Describe(SC_HANDLE service, Registration& registration) {
  SERVICE_DESCRIPTIONW description{const_cast<wchar_t*>(kDescription)};
  if (!::ChangeServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, &description)) {
    registration.warnings.push_back("could not set the description (error " +
                                    std::to_string(::GetLastError()) + ")");
  }
  SC_ACTION actions[std::size(kRestartDelaysMs)];
  for (std::size_t i = 0; i < std::size(kRestartDelaysMs); ++i) {
    actions[i] = {SC_ACTION_RESTART, kRestartDelaysMs[i]};
  }
  SERVICE_FAILURE_ACTIONSW failure{};
  failure.dwResetPeriod = kFailureResetSeconds;
  failure.cActions = static_cast<DWORD>(std::size(actions));
  failure.lpsaActions = actions;
  if (!::ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, &failure)) {
    registration.warnings.push_back("could not set the restart on failure (error " +
                                    std::to_string(::GetLastError()) + ")");
  }
  SERVICE_PRESHUTDOWN_INFO preshutdown{kPreshutdownTimeoutMs};
  if (!::ChangeServiceConfig2W(service, SERVICE_CONFIG_PRESHUTDOWN_INFO, &preshutdown)) {
    registration.warnings.push_back("could not set the time for the clean-up at shutdown (error " +
                                    std::to_string(::GetLastError()) + ")");
  }
}

DWORD StateOf(SC_HANDLE service) {
  SERVICE_STATUS status{};
  return ::QueryServiceStatus(service, &status) ? status.dwCurrentState : 0;
}

}  // namespace

Registration InstallTunnelService(const std::wstring& program) {
  const DWORD attributes = ::GetFileAttributesW(program.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return Failure(Registration::Result::kProgramMissing, ToUtf8(program));
  }
  ScopedServiceHandle manager(
      ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE));
  if (!manager) return Failed("OpenSCManager", ::GetLastError());

  // Quoted, since the install folder usually has spaces; the service takes no
  // arguments. It runs as LocalSystem: adapters, routes and DNS need it.
  const std::wstring command = L"\"" + program + L"\"";
  Registration registration;
  registration.detail = ToUtf8(program);
  ScopedServiceHandle service;
  DWORD error = ERROR_SUCCESS;
  // A registration that was just deleted stays, marked for deletion, until every
  // program that has it open lets go; the client does within seconds.
  for (int waited = 0;; waited += kMarkedPollMs) {
    service.Reset(::CreateServiceW(
        manager.Get(), names::kServiceNameW, names::kServiceDisplayNameW,
        SERVICE_CHANGE_CONFIG | SERVICE_QUERY_STATUS, SERVICE_WIN32_OWN_PROCESS,
        SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr, nullptr,
        nullptr, nullptr));
    error = service ? ERROR_SUCCESS : ::GetLastError();
    if (error != ERROR_SERVICE_MARKED_FOR_DELETE || waited >= kMarkedWaitMs) break;
    ::Sleep(kMarkedPollMs);
  }
  if (error == ERROR_SERVICE_MARKED_FOR_DELETE) {
    return Failure(Registration::Result::kFailed,
                   "CreateService failed (error 1072): the removed registration is still held "
                   "open by a program; close the Norvane app and run install again.");
  }
  if (service) {
    registration.result = Registration::Result::kInstalled;
  } else {
    if (error != ERROR_SERVICE_EXISTS) return Failed("CreateService", error);
    service.Reset(::OpenServiceW(manager.Get(), names::kServiceNameW,
                                 SERVICE_CHANGE_CONFIG | SERVICE_QUERY_STATUS));
    if (!service) return Failed("OpenService", ::GetLastError());
    // The account is left as it is: an administrator may have chosen another.
    if (!::ChangeServiceConfigW(service.Get(), SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                                SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr, nullptr,
                                nullptr, nullptr, names::kServiceDisplayNameW)) {
      return Failed("ChangeServiceConfig", ::GetLastError());
    }
    registration.result = Registration::Result::kUpdated;
    if (StateOf(service.Get()) == SERVICE_RUNNING) {
      registration.warnings.push_back(
          "the running service keeps its program until it is restarted");
    }
  }
  Describe(service.Get(), registration);
  return registration;
}

Registration UninstallTunnelService() {
  ScopedServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return Failed("OpenSCManager", ::GetLastError());
  ScopedServiceHandle service(::OpenServiceW(manager.Get(), names::kServiceNameW,
                                             DELETE | SERVICE_STOP | SERVICE_QUERY_STATUS));
  if (!service) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_SERVICE_DOES_NOT_EXIST) return Failure(Registration::Result::kNotInstalled);
    return Failed("OpenService", error);
  }
  Registration registration;
  registration.result = Registration::Result::kRemoved;
  if (StateOf(service.Get()) != SERVICE_STOPPED) {
    SERVICE_STATUS status{};
    ::ControlService(service.Get(), SERVICE_CONTROL_STOP, &status);
    int waited = 0;
    while (StateOf(service.Get()) != SERVICE_STOPPED && waited < kStopWaitMs) {
      ::Sleep(250);
      waited += 250;
    }
    if (StateOf(service.Get()) != SERVICE_STOPPED) {
      registration.warnings.push_back(
          "the service did not stop in time; it is removed once it stops");
    }
  }
  if (!::DeleteService(service.Get()) && ::GetLastError() != ERROR_SERVICE_MARKED_FOR_DELETE) {
    return Failed("DeleteService", ::GetLastError());
  }
  return registration;
}

}  // namespace norvane::ctl
