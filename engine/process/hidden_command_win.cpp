#include "engine/process/hidden_command.h"

#include <windows.h>

#include "engine/log/tunnel_log.h"
#include "engine/process/hidden_process_win.h"

namespace norvane::process {

namespace {

// After ending an overrunning command, how long to wait for the interpreter to
// be gone before returning.
constexpr DWORD kEndWaitMs = 5000;

}  // namespace

bool RunHiddenCommand(const std::string& command, std::uint32_t timeout_ms, bool log_failure) {
  HiddenProcess child = StartHidden("cmd.exe /C " + command, nullptr, true);
  if (!child) {
    const std::string code = std::to_string(child.error);
    log::WriteErrorLine("RunHiddenCommand failed (" + code + "): " + command);
    log::WriteTunnelLog("CMD spawn fail (" + code + "): " + command);
    return false;
  }
  WaitResult waited = WaitForExit(child.process.Get(), timeout_ms);
  DWORD exit_code = waited.exit_code;
  if (!waited.finished) {
    // The whole tree: ending only the interpreter would leave the tool running.
    TerminateAndWait(child, 1, kEndWaitMs);
    log::WriteTunnelLog("CMD timeout: " + command);
    exit_code = 1;
  }
  if (exit_code == 0) return true;
  if (log_failure) {
    log::WriteTunnelLog("CMD exit=" + std::to_string(static_cast<unsigned long>(exit_code)) +
                        ": " + command);
  }
  return false;
}

}  // namespace norvane::process
