#include "service/service_main_win.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "engine/controller/tunnel_controller.h"
#include "engine/log/tunnel_log.h"
#include "engine/names.h"
#include "engine/vpn/wintun_holder.h"
#include "engine/recovery/journal_store.h"
#include "engine/win32/private_folder_win.h"
#include "engine/win32/scoped_handle.h"
#include "engine/xray/config_file.h"
#include "service/pipe_server_win.h"
#include "service/service_lifecycle.h"

namespace norvane::service {
namespace {

std::atomic<bool> g_stop_requested{false};

// The engine's process-wide objects do no work in exit-time destructors; they are
// torn down here, once the pipe thread has been joined and no request can reach
// them any more.
void ShutDownEngineObjects() {
  controller::TunnelController::Shutdown();
  vpn::WintunHolder::Shutdown();
}

// Creates the pipe's instance and starts the pipe-server thread on it: 0, or the
// error that ends the start. Another process holding the pipe name is such an
// error: it would receive the clients' requests, configurations included.
// Other creation failures are left to the server loop, which retries them.
std::uint32_t StartPipeThread(std::thread& thread, std::atomic<bool>* stop_requested) {
  DWORD error = 0;
  win32::UniqueHandle instance = CreatePipeInstance(&error);
  if (!instance) {
    log::WriteTunnelLog("CreateNamedPipe failed: " + std::to_string(error));
    if (IsPipeNameTaken(error)) {
      log::WriteTunnelLog(
          "NorvaneTunnel: pipe name held by another process; not serving beside it");
      return error;
    }
  }
  try {
    thread = std::thread(RunPipeServer, stop_requested, std::move(instance));
  } catch (const std::system_error& failure) {
    return failure.code().value() != 0 ? static_cast<std::uint32_t>(failure.code().value())
                                       : ERROR_NOT_ENOUGH_MEMORY;
  }
  return 0;
}

class WindowsServiceSystem : public ServiceSystem {
 public:
  bool RegisterControlHandler() override {
    // The extended handler: pre-shutdown reaches only it.
    SERVICE_STATUS_HANDLE handle =
        ::RegisterServiceCtrlHandlerExW(names::kServiceNameW, ServiceControlHandlerEx, nullptr);
    std::lock_guard<std::mutex> lock(mutex_);
    status_handle_ = handle;
    return handle != nullptr;
  }

  bool HasStatusHandle() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return status_handle_ != nullptr;
  }

  void ReportStatus(std::uint32_t state, std::uint32_t controls_accepted, std::uint32_t exit_code,
                    std::uint32_t wait_hint_ms) override {
    // The handler thread and the service-main thread both report.
    std::lock_guard<std::mutex> lock(mutex_);
    if (status_handle_ == nullptr) return;
    SERVICE_STATUS status{};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    status.dwControlsAccepted = controls_accepted;
    status.dwWin32ExitCode = exit_code;
    status.dwCheckPoint = 0;
    status.dwWaitHint = wait_hint_ms;
    ::SetServiceStatus(status_handle_, &status);
  }

  std::uint32_t CreateStopEvent() override {
    stop_wake_delivered_.store(false);
    HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (event == nullptr) return ::GetLastError();
    std::lock_guard<std::mutex> lock(mutex_);
    stop_event_.Reset(event);
    return 0;
  }

  void SignalStopEvent() override {
    // Under the lock: a stop control that arrives after the event was closed must
    // not signal a recycled handle value.
    std::lock_guard<std::mutex> lock(mutex_);
    if (stop_event_) ::SetEvent(stop_event_.Get());
  }

  void WaitForStopEvent() override {
    HANDLE event = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      event = stop_event_.Get();
    }
    // Only this thread closes the event, and only after this wait.
    if (event != nullptr) ::WaitForSingleObject(event, INFINITE);
  }

  void CloseStopEvent() override {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_event_.Reset();
  }

  bool EnsureAdapter() override { return vpn::WintunHolder::Instance().EnsureAdapter(); }

  std::uint32_t StartPipeServer(std::atomic<bool>* stop_requested) override {
    return StartPipeThread(pipe_thread_, stop_requested);
  }

  void JoinPipeServer() override {
    if (pipe_thread_.joinable()) pipe_thread_.join();
  }

  void ShutDownEngine() override { ShutDownEngineObjects(); }

  std::vector<std::string> SecureFolders() override { return win32::SecureLogFolders(names::kLogRootDirW); }

  void RecoverLeftovers() override { controller::TunnelController::Instance().RecoverLeftovers(); }

  void WakePipeServer() override {
    // A wake that reached the server once the stop flag was set is enough: the
    // server then sees the flag and closes its pipe, and a second wake (the
    // service-main's, after the handler's) would only retry a vanished pipe
    // for a second.
    if (stop_wake_delivered_.load()) return;
    if (service::WakePipeServer() && g_stop_requested.load()) stop_wake_delivered_.store(true);
  }

  void StopAndCleanUpTunnel() override {
    controller::TunnelController& tunnel = controller::TunnelController::Instance();
    tunnel.Stop();
    tunnel.ForceCleanup();
  }

 private:
  mutable std::mutex mutex_;
  SERVICE_STATUS_HANDLE status_handle_ = nullptr;
  win32::UniqueHandle stop_event_;
  std::thread pipe_thread_;  // owned and joined by the service-main thread
  std::atomic<bool> stop_wake_delivered_{false};
};

// Never destroyed, like the engine's process-wide objects: the control handler
// may still run on the dispatcher's thread while the process ends.
WindowsServiceSystem& System() {
  static WindowsServiceSystem* system = new WindowsServiceSystem;
  return *system;
}


// Console text: wide output on a real console, the same (ASCII) bytes otherwise.
void WriteConsoleText(std::wstring_view text) {
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (out != nullptr && out != INVALID_HANDLE_VALUE && ::GetConsoleMode(out, &mode)) {
    DWORD written = 0;
    ::WriteConsoleW(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    return;
  }
  std::string narrow(text.begin(), text.end());
  std::fwrite(narrow.data(), 1, narrow.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

void WINAPI ServiceMain(DWORD, LPWSTR*) { RunServiceMain(System(), g_stop_requested); }

DWORD WINAPI ServiceControlHandlerEx(DWORD control, DWORD, LPVOID, LPVOID) {
  HandleServiceControl(System(), control, g_stop_requested);
  return NO_ERROR;
}

int RunConsoleMode() {
  const std::vector<std::string> folder_lines = win32::SecureLogFolders(names::kLogRootDirW);
  log::WriteTunnelLog("NorvaneTunnel console mode");
  for (const std::string& line : folder_lines) log::WriteTunnelLog(line);
  WriteConsoleText(L"Norvane tunnel service (console mode)\n");
  g_stop_requested.store(false);
  std::thread pipe_thread;
  if (const std::uint32_t error = StartPipeThread(pipe_thread, &g_stop_requested); error != 0) {
    // Nothing to serve without the pipe: say so and end with the error.
    log::WriteTunnelLog("NorvaneTunnel: pipe server thread could not be started");
    std::fprintf(stderr, "NorvaneTunnel: cannot serve the pipe (error %u)\n", error);
    return static_cast<int>(error);
  }
  WriteConsoleText(L"Press Enter to stop...\n");
  // The same program, so the same leftovers (after the console's own lines, which
  // the engine's first use would interrupt). A start arriving meanwhile waits for
  // the controller's lock and recovers first anyway.
  controller::TunnelController::Instance().RecoverLeftovers();
  std::getchar();
  g_stop_requested.store(true);
  WakePipeServer();
  pipe_thread.join();
  ShutDownEngineObjects();
  return 0;
}

int RunProgram(int argc, char** argv) {
  // The service's temporary folder is shared by every local user: the session's
  // configuration (the user's credentials) goes to a private folder instead.
  xray::SetConfigFolder(xray::ConfigFolder::kServicePrivate);
  recovery::SetJournalLocation(recovery::JournalLocation::kService);
  if (argc >= 2 && IsConsoleSwitch(argv[1])) return RunConsoleMode();
  // The table's type wants a mutable name; the dispatcher only reads it.
  SERVICE_TABLE_ENTRYW table[] = {{const_cast<wchar_t*>(names::kServiceNameW), ServiceMain},
                                  {nullptr, nullptr}};
  if (::StartServiceCtrlDispatcherW(table)) return 0;
  return static_cast<int>(::GetLastError());
}

}  // namespace norvane::service
