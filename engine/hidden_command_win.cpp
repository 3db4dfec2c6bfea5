#include "engine/hidden_command.h"

#include <windows.h>

#include <cstdio>

#include "engine/tunnel_log.h"
#include "engine/win32/hidden_process.h"

namespace norvane {

bool RunHiddenCommand(const std::string& command, std::uint32_t timeout_ms, bool log_failure) {
  win32::HiddenProcess child = win32::StartHidden("cmd.exe /C " + command, nullptr, true);
  if (!child) {
    const std::string code = std::to_string(child.error);
    const std::string line = "RunHiddenCommand failed (" + code + "): " + command + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    WriteTunnelLog("CMD spawn fail (" + code + "): " + command);
    return false;
  }
  win32::WaitResult waited = win32::WaitForExit(child.process.Get(), timeout_ms);
  DWORD exit_code = waited.exit_code;
  if (!waited.finished) {
    // The whole tree: ending only the interpreter would leave the tool running.
    win32::TerminateTree(child, 1);
    // TerminateProcess only starts the end; wait briefly so the interpreter is
    // really gone when we return.
    ::WaitForSingleObject(child.process.Get(), 5000);
    WriteTunnelLog("CMD timeout: " + command);
    exit_code = 1;
  }
  if (exit_code == 0) return true;
  if (log_failure) {
    WriteTunnelLog("CMD exit=" + std::to_string(static_cast<unsigned long>(exit_code)) + ": " +
                   command);
  }
  return false;
}

}  // namespace norvane
