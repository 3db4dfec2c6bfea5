#include "engine/xray/xray_process.h"

#include "engine/process/child_launch_win.h"
#include "engine/process/child_output.h"
#include "engine/process/child_process_text.h"
#include "engine/win32/narrow_path.h"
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
  if (!child) return false;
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

}  // namespace norvane::xray
