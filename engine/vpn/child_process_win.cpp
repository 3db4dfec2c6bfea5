/*
 * Launches and supervises the engine's long-lived children. StartXray and StartTun2Socks first
 * swap a fresh ChildProcess into the caller's slot, which ends the old child through its
 * destructor. They then launch through LaunchChild, give the handles to the record with Adopt, and
 * pass each output pipe's read end to a detached forwarder thread. From then on the record keeps
 * only the process and thread handles, guarded by its mutex, so Terminate, IsRunning and ProcessId
 * can be called from other threads while the forwarders run.
 */
#include <windows.h>

#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "engine/child_output.h"
#include "engine/xray_core.h"
#include "engine/vpn/child_launch_win.h"
#include "engine/vpn/child_process.h"
#include "engine/vpn/child_process_text.h"
#include "engine/win32/narrow_path.h"

namespace norvane {
namespace {

using win32::UniqueHandle;

// The newline is appended before insertion, so each line goes to the stream in one write, followed
// by a flush.
void ErrLine(std::ostream& err, const std::string& line) { err << line + '\n' << std::flush; }

using Forwarder = void (*)(HANDLE, std::string);

// The forwarder owns the handle from here on. If its thread cannot be started the
// handle is closed instead, so the child's writes fail rather than block on a full
// pipe that nobody reads.
void StartForwarder(Forwarder forward, HANDLE read_end, const char* stream_name) {
  if (read_end == nullptr) return;
  try {
    // The thread is detached, so nothing joins it; std::thread reports a failure to start by
    // throwing std::system_error.
    std::thread(forward, read_end, std::string(stream_name)).detach();
  } catch (const std::system_error&) {
    ::CloseHandle(read_end);
  }
}

// The common first step of both launches: the new, empty record goes into the
// slot before the earlier one is destroyed (which ends its child).
void ReplaceRecord(std::unique_ptr<ChildProcess>& slot) {
  // After the exchange the slot never holds the old record, even if the launch below fails; reset
  // ends the old child and waits up to kTerminateWaitMs.
  std::unique_ptr<ChildProcess> earlier = std::exchange(slot, std::make_unique<ChildProcess>());
  earlier.reset();
}

void AdoptAndForward(ChildProcess& record, LaunchedChild& child, Forwarder forward) {
  record.Adopt(std::move(child.process), std::move(child.thread), std::move(child.stdout_read),
               std::move(child.stderr_read));
  // Taking the read ends right after Adopt leaves the record with only the process and thread
  // handles; the forwarders own the pipes from here on.
  StartForwarder(forward, record.TakeStdoutRead(), "stdout");
  StartForwarder(forward, record.TakeStderrRead(), "stderr");
}

}  // namespace

void ChildProcess::Terminate() {
  // The lock is held through the wait, so IsRunning or ProcessId on another thread may block for
  // up to kTerminateWaitMs (2000 ms).
  std::lock_guard lock(mutex_);
  if (process_) {
    // Also for a child that has already ended; the result does not matter.
    ::TerminateProcess(process_.Get(), 0);
    ::WaitForSingleObject(process_.Get(), kTerminateWaitMs);
  }
  // These resets run even without a process, so pipe ends that were never taken are closed too.
  process_.Reset();
  thread_.Reset();
  stdout_read_.Reset();
  stderr_read_.Reset();
}

bool ChildProcess::IsRunning() const {
  std::lock_guard lock(mutex_);
  // A zero-timeout wait returns WAIT_TIMEOUT only while the process object is unsignalled;
  // WAIT_FAILED also counts as not running.
  return process_ && ::WaitForSingleObject(process_.Get(), 0) == WAIT_TIMEOUT;
}

DWORD ChildProcess::ProcessId() const {
  std::lock_guard lock(mutex_);
  return process_ ? ::GetProcessId(process_.Get()) : 0;
}

void ChildProcess::Adopt(UniqueHandle process, UniqueHandle thread, UniqueHandle stdout_read,
                         UniqueHandle stderr_read) {
  std::lock_guard lock(mutex_);
  process_ = std::move(process);
  thread_ = std::move(thread);
  stdout_read_ = std::move(stdout_read);
  stderr_read_ = std::move(stderr_read);
}

HANDLE ChildProcess::TakeStdoutRead() {
  std::lock_guard lock(mutex_);
  return stdout_read_.Release();
}

HANDLE ChildProcess::TakeStderrRead() {
  std::lock_guard lock(mutex_);
  return stderr_read_.Release();
}

bool StartXray(std::unique_ptr<ChildProcess>& slot, const std::wstring& xray_path,
               const std::string& config_path, std::ostream& err) {
  ReplaceRecord(slot);
  const std::string executable = win32::NarrowPath(xray_path);
  LaunchedChild child = LaunchChild(xray::RunCommandLine(executable, config_path),
                                    WorkingDirectoryOf(executable), ChildOutput::kSeparatePipes);
  // Pipe failures are only reported here; whether the launch still counts as a success is decided
  // by LaunchedChild's bool conversion.
  if (child.stdout_pipe_failed) ErrLine(err, "VPN Service: Failed to create Xray stdout pipe");
  if (child.stderr_pipe_failed) ErrLine(err, "VPN Service: Failed to create Xray stderr pipe");
  if (!child) return false;
  AdoptAndForward(*slot, child, &ForwardXrayOutput);
  return true;
}

bool StartTun2Socks(std::unique_ptr<ChildProcess>& slot, const std::wstring& tun2socks_path,
                    std::uint16_t socks_port, std::ostream& err) {
  ReplaceRecord(slot);
  const std::string executable = win32::NarrowPath(tun2socks_path);
  const std::string command_line = Tun2SocksCommandLine(executable, socks_port);
  ErrLine(err, "VPN Service: Starting Tun2Socks with command: " + command_line);
  LaunchedChild child =
      LaunchChild(command_line, WorkingDirectoryOf(executable), ChildOutput::kSeparatePipes);
  if (child.stdout_pipe_failed) ErrLine(err, "VPN Service: Failed to create stdout pipe");
  if (child.stderr_pipe_failed) ErrLine(err, "VPN Service: Failed to create stderr pipe");
  if (!child) {
    // child.error is the launch's failure code, e.g. ERROR_FILE_NOT_FOUND for a missing
    // executable, as the tests expect.
    ErrLine(err, "VPN Service: Failed to launch tun2socks. Error code: " +
                     std::to_string(static_cast<unsigned long>(child.error)));
    ErrLine(err, "VPN Service: Make sure the application is running as Administrator!");
    return false;
  }
  ErrLine(err, "VPN Service: Tun2Socks process started successfully (PID: " +
                   std::to_string(static_cast<unsigned long>(child.process_id)) + ")");
  AdoptAndForward(*slot, child, &ForwardTun2SocksOutput);
  return true;
}

void StopChildProcesses(std::unique_ptr<ChildProcess>& tun2socks,
                        std::unique_ptr<ChildProcess>& xray) {
  // The list fixes the order, tun2socks before the core; empty slots are skipped, so a second call
  // does nothing.
  for (std::unique_ptr<ChildProcess>* slot : {&tun2socks, &xray}) {
    if (!*slot) continue;
    (*slot)->Terminate();
    slot->reset();
  }
}

}  // namespace norvane
