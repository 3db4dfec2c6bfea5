#pragma once
// The order of work in the service's main routine and control handler, written
// against the narrow set of system operations it needs so the order of status
// reports and log lines is tested natively. service_main_win.cpp supplies the
// real operations.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace norvane::service {

// The service control manager's values, as they appear in status reports.
inline constexpr std::uint32_t kStateStopped = 1;
inline constexpr std::uint32_t kStateStartPending = 2;
inline constexpr std::uint32_t kStateStopPending = 3;
inline constexpr std::uint32_t kStateRunning = 4;
inline constexpr std::uint32_t kAcceptStop = 1;
inline constexpr std::uint32_t kAcceptPreshutdown = 0x100;
inline constexpr std::uint32_t kControlStop = 1;
inline constexpr std::uint32_t kControlShutdown = 5;
inline constexpr std::uint32_t kControlPreshutdown = 0xF;
// What the running service accepts. Without the pre-shutdown control Windows
// would end the service at shutdown with no clean-up, and the firewall rule,
// routes and system proxy of a session would stay for the next boot.
inline constexpr std::uint32_t kAcceptedWhileRunning = kAcceptStop | kAcceptPreshutdown;
inline constexpr std::uint32_t kStartWaitHintMs = 3000;
inline constexpr std::uint32_t kStopWaitHintMs = 45000;

class ServiceSystem {
 public:
  virtual ~ServiceSystem() = default;
  virtual bool RegisterControlHandler() = 0;
  // False when there is no status handle (nothing is reported then).
  virtual bool HasStatusHandle() const = 0;
  virtual void ReportStatus(std::uint32_t state, std::uint32_t controls_accepted,
                            std::uint32_t exit_code, std::uint32_t wait_hint_ms) = 0;
  // 0 on success, otherwise the system error code.
  virtual std::uint32_t CreateStopEvent() = 0;
  virtual void SignalStopEvent() = 0;
  virtual void WaitForStopEvent() = 0;
  virtual void CloseStopEvent() = 0;
  virtual bool EnsureAdapter() = 0;
  // Starts the pipe-server thread; 0 on success, otherwise an error code.
  virtual std::uint32_t StartPipeServer(std::atomic<bool>* stop_requested) = 0;
  virtual void JoinPipeServer() = 0;
  virtual void WakePipeServer() = 0;
  // The tunnel controller's Stop, then its ForceCleanup.
  virtual void StopAndCleanUpTunnel() = 0;
  // Ends the engine's process-wide objects once no request can reach them.
  virtual void ShutDownEngine() = 0;
  // Makes the program's folders under C:\ProgramData\Norvane safe before the first
  // log line; returns the lines to log about what it found.
  virtual std::vector<std::string> SecureFolders() = 0;
  // Undoes what a session of an earlier run left behind (the modes' journals).
  virtual void RecoverLeftovers() = 0;
};

// Console mode only for exactly "--console" (whole argument, letter case kept).
bool IsConsoleSwitch(const char* first_argument);

// The whole life of the service, from registration to the final stopped report.
void RunServiceMain(ServiceSystem& system, std::atomic<bool>& stop_requested);

// The control handler: acts on the stop control, and the same way on pre-shutdown
// and shutdown (the same stop and clean-up, within the time Windows gives: the
// stop-pending report asks for kStopWaitHintMs).
void HandleServiceControl(ServiceSystem& system, std::uint32_t control,
                          std::atomic<bool>& stop_requested);

}  // namespace norvane::service
