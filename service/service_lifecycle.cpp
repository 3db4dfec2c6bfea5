#include "service/service_lifecycle.h"

#include <chrono>
#include <cstring>
#include <string>

#include "engine/log/tunnel_log.h"

namespace norvane::service {

bool IsConsoleSwitch(const char* first_argument) {
  return first_argument != nullptr && std::strcmp(first_argument, "--console") == 0;
}

void RunServiceMain(ServiceSystem& system, std::atomic<bool>& stop_requested) {
  const std::vector<std::string> folder_lines = system.SecureFolders();
  log::WriteTunnelLog("NorvaneTunnel service starting");
  for (const std::string& line : folder_lines) log::WriteTunnelLog(line);
  if (!system.RegisterControlHandler()) return;
  system.ReportStatus(kStateStartPending, 0, 0, kStartWaitHintMs);
  if (const std::uint32_t error = system.CreateStopEvent(); error != 0) {
    system.ReportStatus(kStateStopped, kAcceptStop, error, 0);
    return;
  }
  stop_requested.store(false);
  // Before any request can start a session: a session that died with the last
  // run of the service is undone first.
  system.RecoverLeftovers();
  if (!system.EnsureAdapter()) {
    log::WriteTunnelLog("NorvaneTunnel: persistent adapter setup failed (will retry on disconnect)");
  }
  // Without its pipe the service cannot be driven at all, so a thread that cannot
  // be started ends the service with that error instead of leaving it "running".
  if (const std::uint32_t error = system.StartPipeServer(&stop_requested); error != 0) {
    log::WriteTunnelLog("NorvaneTunnel: pipe server thread could not be started");
    system.CloseStopEvent();
    system.ReportStatus(kStateStopped, kAcceptStop, error, 0);
    return;
  }
  system.ReportStatus(kStateRunning, kAcceptedWhileRunning, 0, 0);
  system.WaitForStopEvent();
  // Where a stop's time goes, for the line below: Windows gives a service a
  // limited time at shutdown, and a slow stop is killed mid-clean-up.
  using Clock = std::chrono::steady_clock;
  const auto begin = Clock::now();
  const auto since = [](Clock::time_point from) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - from).count());
  };
  stop_requested.store(true);
  system.WakePipeServer();
  log::WriteTunnelLog("NorvaneTunnel: stopping tunnel");
  system.ReportStatus(kStateStopPending, kAcceptStop, 0, kStopWaitHintMs);
  auto phase = Clock::now();
  system.StopAndCleanUpTunnel();
  const std::string tunnel_ms = since(phase);
  phase = Clock::now();
  system.JoinPipeServer();
  const std::string join_ms = since(phase);
  // A start that was still being served when the tunnel was stopped above may
  // have launched a new tunnel since; with the pipe thread gone nothing can start
  // one any more, so this pass leaves the network clean for good.
  phase = Clock::now();
  system.StopAndCleanUpTunnel();
  const std::string last_pass_ms = since(phase);
  phase = Clock::now();
  system.ShutDownEngine();
  const std::string engine_ms = since(phase);
  system.CloseStopEvent();
  log::WriteTunnelLog("NorvaneTunnel: stop took " + since(begin) + " ms (tunnel " + tunnel_ms + ", pipe thread " +
                      join_ms + ", last pass " + last_pass_ms + ", engine " + engine_ms + ")");
  log::WriteTunnelLog("NorvaneTunnel: stopped");
  system.ReportStatus(kStateStopped, kAcceptStop, 0, 0);
}

void HandleServiceControl(ServiceSystem& system, std::uint32_t control,
                          std::atomic<bool>& stop_requested) {
  if (control != kControlStop && control != kControlPreshutdown && control != kControlShutdown) return;
  if (system.HasStatusHandle()) system.ReportStatus(kStateStopPending, kAcceptStop, 0, kStopWaitHintMs);
  stop_requested.store(true);
  system.WakePipeServer();
  system.SignalStopEvent();
}

}  // namespace norvane::service
