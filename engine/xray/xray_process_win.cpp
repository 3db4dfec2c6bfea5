#include "engine/xray/xray_process.h"

#include <cwchar>
#include <string>
#include <string_view>
#include <vector>

#include "engine/process/attribute_list_win.h"
#include "engine/process/child_launch_win.h"
#include "engine/process/child_output.h"
#include "engine/process/child_process_text.h"
#include "engine/win32/narrow_path.h"
#include "engine/xray/environment_block.h"
#include "engine/xray/xray_core.h"

namespace norvane::xray {

bool StartXray(std::unique_ptr<process::ChildProcess>& slot, const std::wstring& xray_path,
               const std::string& config_path, log::Sink& log) {
  process::ReplaceRecord(slot);
  const std::string executable = win32::NarrowPath(xray_path);
  process::LaunchedChild child =
      process::LaunchChild(RunCommandLine(executable, config_path),
                           process::WorkingDirectoryOf(executable), process::ChildOutput::kSeparatePipes);
  if (child.stdout_pipe_failed) log.WriteErrorLine("VPN Service: Failed to create Xray stdout pipe");
  if (child.stderr_pipe_failed) log.WriteErrorLine("VPN Service: Failed to create Xray stderr pipe");
  if (!child) {
    // The caller's line says only that it failed; the code says why.
    const std::string line = "VPN Service: Failed to launch Xray. Error code: " +
                             std::to_string(static_cast<unsigned long>(child.error));
    log.WriteErrorLine(line);
    log.WriteTunnelLine(line);
    return false;
  }
  process::AdoptAndForward(*slot, child, &process::ForwardXrayOutput);
  return true;
}

bool RunXrayAndCapture(const std::wstring& xray_path, const std::string& arguments,
                       std::string& output, DWORD timeout_ms, log::Sink& log) {
  if (xray_path.empty()) return false;
  const process::CaptureResult result =
      process::RunAndCapture(CommandLine(win32::NarrowPath(xray_path), arguments), output, timeout_ms);
  if (result == process::CaptureResult::kTimedOut) {
    log.WriteErrorLine("VPN Service: Xray did not finish in time, ended: " + arguments);
  }
  return result == process::CaptureResult::kDone;
}

win32::UniqueHandle StartXrayWithAssetFolder(const std::wstring& xray_path, const std::string& config_path,
                                             const std::wstring& asset_folder, DWORD* error) {
  std::wstring environment;
  if (wchar_t* own = ::GetEnvironmentStringsW()) {
    const wchar_t* end = own;
    while (*end != L'\0') end += std::wcslen(end) + 1;  // to the NUL that ends the block
    environment = EnvironmentBlockWith(std::wstring_view(own, static_cast<std::size_t>(end - own) + 1),
                                       L"XRAY_LOCATION_ASSET", asset_folder);
    ::FreeEnvironmentStringsW(own);
  } else {
    environment = EnvironmentBlockWith({}, L"XRAY_LOCATION_ASSET", asset_folder);
  }
  static_assert(sizeof(kAssetLocationVariable) == sizeof("XRAY_LOCATION_ASSET"));

  const std::string executable = win32::NarrowPath(xray_path);
  std::string command = RunCommandLine(executable, config_path);
  std::vector<char> buffer(command.begin(), command.end());
  buffer.push_back('\0');
  const std::string folder = process::WorkingDirectoryOf(executable);
  STARTUPINFOEXA startup{};
  startup.StartupInfo.dwFlags = STARTF_USESHOWWINDOW;
  startup.StartupInfo.wShowWindow = SW_HIDE;
  // Bound to this process like every other child (see LaunchChild).
  const process::AttributeList list({}, process::OwnerJob());
  const DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | list.Attach(startup);
  PROCESS_INFORMATION info{};
  if (!::CreateProcessA(nullptr, buffer.data(), nullptr, nullptr, FALSE, flags, environment.data(),
                        folder.empty() ? nullptr : folder.c_str(), &startup.StartupInfo, &info)) {
    if (error != nullptr) *error = ::GetLastError();
    return {};
  }
  list.BindCreated(info);
  ::CloseHandle(info.hThread);
  return win32::UniqueHandle(info.hProcess);
}

}  // namespace norvane::xray
