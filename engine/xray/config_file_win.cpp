// The Windows side of the configuration files: the system temporary folder, and
// the core's test run through the shared hidden-process helper.

#include <windows.h>

#include <system_error>

#include "engine/log/sink.h"
#include "engine/log/tunnel_log.h"
#include "engine/process/hidden_process_win.h"
#include "engine/win32/narrow_path.h"
#include "engine/xray/component_location.h"
#include "engine/xray/config_file.h"
#include "engine/xray/xray_core.h"

namespace norvane::xray {
namespace {

// After ending an overrunning test run, how long to wait for it to be gone.
constexpr DWORD kValidationEndWaitMs = 5000;

bool TempFolder(std::filesystem::path* folder, std::string* reason) {
  wchar_t buffer[MAX_PATH + 1];
  const DWORD length = ::GetTempPathW(MAX_PATH + 1, buffer);
  if (length == 0 || length > MAX_PATH) {
    *reason = std::system_category().message(static_cast<int>(::GetLastError()));
    return false;
  }
  *folder = std::filesystem::path(std::wstring(buffer, length));
  return true;
}

bool Write(const config_file::Mode& mode, const std::string& config, std::wstring* path) {
  std::filesystem::path folder;
  std::string reason;
  if (!TempFolder(&folder, &reason)) {
    if (mode.report_failure) log::WriteErrorLine("Error writing config file: " + reason);
    return false;
  }
  std::filesystem::path file;
  const std::int64_t now = config_file::NowMs();
  const bool ok = config_file::WriteConfigFile(folder, mode, config,
                                               mode.distinct_stamps ? config_file::DistinctStampMs(now) : now,
                                               &file, *log::Current());
  if (path != nullptr && !file.empty()) *path = file.wstring();
  return ok;
}


}  // namespace

bool WriteVpnConfigFile(const std::string& config, std::wstring* path) {
  return Write(config_file::kVpn, config, path);
}

bool WriteProxyConfigFile(const std::string& config, std::wstring* path) {
  return Write(config_file::kProxy, config, path);
}

// The wait is bounded: a core whose test run hangs would otherwise hold the VPN
// connect worker, and with it every later stop, forever. The bound is far above
// any real test run; the overrunning test process is ours and is terminated.
bool ValidateXrayConfig(const std::wstring& xray_path, const std::string& config_path,
                        log::Sink& log, std::uint32_t timeout_ms) {
  if (xray_path.empty()) return false;
  const std::string folder = win32::NarrowPath(location::ParentOf(xray_path));
  process::HiddenProcess test_run =
      process::StartHidden(TestCommandLine(win32::NarrowPath(xray_path), config_path), folder.c_str());
  if (!test_run) {
    log.WriteErrorLine("VPN Service: Could not run xray config validation");
    return false;
  }
  const process::WaitResult result = process::WaitForExit(test_run.process.Get(), timeout_ms);
  if (!result.finished) {
    process::TerminateAndWait(test_run.process.Get(), 1, kValidationEndWaitMs);
    log.WriteErrorLine("VPN Service: Xray config validation timed out after " +
                       std::to_string(timeout_ms) + " ms");
    return false;
  }
  if (result.exit_code == kTestRunAccepted) return true;
  log.WriteErrorLine("VPN Service: Xray config validation failed (exit " +
                     std::to_string(result.exit_code) + ")");
  return false;
}

}  // namespace norvane::xray
