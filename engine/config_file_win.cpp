// The Windows side of the configuration files: the system temporary folder, and
// the core's test run through the shared hidden-process helper.

#include <windows.h>

#include <iostream>
#include <system_error>

#include "engine/component_location.h"
#include "engine/config_file.h"
#include "engine/win32/hidden_process.h"
#include "engine/win32/narrow_path.h"
#include "engine/xray_core.h"

namespace norvane {
namespace {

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
    if (mode.report_failure) std::cerr << "Error writing config file: " << reason << '\n';
    return false;
  }
  std::filesystem::path file;
  const bool ok =
      config_file::WriteConfigFile(folder, mode, config, config_file::NowMs(), &file, std::cerr);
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
                        std::ostream& err, std::uint32_t timeout_ms) {
  if (xray_path.empty()) return false;
  const std::string folder = win32::NarrowPath(location::ParentOf(xray_path));
  win32::HiddenProcess process =
      win32::StartHidden(xray::TestCommandLine(win32::NarrowPath(xray_path), config_path), folder.c_str());
  if (!process) {
    err << "VPN Service: Could not run xray config validation\n";
    return false;
  }
  const win32::WaitResult result = win32::WaitForExit(process.process.Get(), timeout_ms);
  if (!result.finished) {
    ::TerminateProcess(process.process.Get(), 1);
    ::WaitForSingleObject(process.process.Get(), 5000);
    err << "VPN Service: Xray config validation timed out after " << timeout_ms << " ms\n";
    return false;
  }
  if (result.exit_code == xray::kTestRunAccepted) return true;
  err << "VPN Service: Xray config validation failed (exit " << result.exit_code << ")\n";
  return false;
}

}  // namespace norvane
