/*
 * Starts tun2socks on Windows in a fixed order. The slot is emptied first; the child then launches
 * in its executable's folder with separate output pipes. Only on success does the slot adopt it
 * and forward its output.
 */
#include "engine/vpn/tun2socks.h"

#include "engine/process/child_launch_win.h"
#include "engine/process/child_output.h"
#include "engine/process/child_process_text.h"
#include "engine/win32/narrow_path.h"

namespace norvane::vpn {

bool StartTun2Socks(std::unique_ptr<process::ChildProcess>& slot, const std::wstring& tun2socks_path,
                    std::uint16_t socks_port, log::Sink& log) {
  // The replacement runs before the launch, so after a failed launch the earlier child is already
  // gone and the slot holds an empty record.
  process::ReplaceRecord(slot);
  const std::string executable = win32::NarrowPath(tun2socks_path);
  const std::string command_line = Tun2SocksCommandLine(executable, socks_port);
  log.WriteErrorLine("VPN Service: Starting Tun2Socks with command: " + command_line);
  process::LaunchedChild child = process::LaunchChild(
      command_line, process::WorkingDirectoryOf(executable), process::ChildOutput::kSeparatePipes);
  // A pipe that failed is only logged; the start fails solely when the child itself was not
  // created.
  if (child.stdout_pipe_failed) log.WriteErrorLine("VPN Service: Failed to create stdout pipe");
  if (child.stderr_pipe_failed) log.WriteErrorLine("VPN Service: Failed to create stderr pipe");
  if (!child) {
    log.WriteErrorLine("VPN Service: Failed to launch tun2socks. Error code: " +
                        std::to_string(static_cast<unsigned long>(child.error)));
    log.WriteErrorLine("VPN Service: Make sure the application is running as Administrator!");
    return false;
  }
  log.WriteErrorLine("VPN Service: Tun2Socks process started successfully (PID: " +
                      std::to_string(static_cast<unsigned long>(child.process_id)) + ")");
  // Adoption happens only after a successful launch, so the slot never takes a child that does not
  // exist.
  process::AdoptAndForward(*slot, child, &process::ForwardTun2SocksOutput);
  return true;
}

}  // namespace norvane::vpn
