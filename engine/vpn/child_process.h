#pragma once
// The long-lived children of a VPN session (the Xray core and tun2socks): their
// records, launch, stop, the sweep for leftovers of earlier runs, and the one-shot
// runner for the core's command-line client.
//
// These are free functions over the records and paths they need, so that
// VpnService (and the proxy mode for its own core) can wrap them with their fields
// and whatever locking they keep around them.

#include <windows.h>

#include <cstdint>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>

#include "engine/vpn/child_process_text.h"
#include "engine/win32/unique_handle.h"

namespace norvane {

// One launched long-lived child; owns every handle in it. Destroying the record
// ends the child. Terminate and IsRunning may be called from different threads;
// destroying the record while another thread uses it is the owner's to prevent.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess() { Terminate(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Ends the child and closes and forgets every handle. Harmless on an empty record
  // or a child that has already ended.
  void Terminate();

  // True while the child has not ended. Asked of the process object itself rather
  // than of its exit code, so a child that ends with code 259 (STILL_ACTIVE) is not
  // mistaken for a live one.
  bool IsRunning() const;

  // Process id of the live child; 0 for an empty or terminated record.
  DWORD ProcessId() const;

  // Takes over a freshly launched child's handles.
  void Adopt(win32::UniqueHandle process, win32::UniqueHandle thread,
             win32::UniqueHandle stdout_read, win32::UniqueHandle stderr_read);
  // Hands an output pipe's read end to its forwarder; the record forgets it.
  HANDLE TakeStdoutRead();
  HANDLE TakeStderrRead();

 private:
  mutable std::mutex mutex_;
  win32::UniqueHandle process_;
  win32::UniqueHandle thread_;
  win32::UniqueHandle stdout_read_;
  win32::UniqueHandle stderr_read_;
};

// After TerminateProcess, how long Terminate waits for the child to be gone.
// Termination is asynchronous; waiting lets a following start find the child's
// ports and files released (a new core binding the same SOCKS port), while a child
// that cannot be ended does not hold a teardown for long.
inline constexpr DWORD kTerminateWaitMs = 2000;

// Puts a new, empty record into `slot`, then destroys the earlier one (ending its
// child), then starts "\"<xray>\" -config \"<config>\"" in the core's folder with
// both output streams forwarded by ForwardXrayOutput. True when the child was
// created; on failure the empty record stays in `slot`. `config_path` is narrow
// text in the system code page.
bool StartXray(std::unique_ptr<ChildProcess>& slot, const std::wstring& xray_path,
               const std::string& config_path, std::ostream& err = std::cerr);

// The same for tun2socks on the "Norvane" device towards 127.0.0.1:`socks_port`,
// forwarded by ForwardTun2SocksOutput, with its progress and failure lines on `err`.
bool StartTun2Socks(std::unique_ptr<ChildProcess>& slot, const std::wstring& tun2socks_path,
                    std::uint16_t socks_port, std::ostream& err = std::cerr);

// Ends tun2socks first, then the core; both slots are empty afterwards.
void StopChildProcesses(std::unique_ptr<ChildProcess>& tun2socks,
                        std::unique_ptr<ChildProcess>& xray);

// Ends every "xray.exe" and "tun2socks.exe" whose image lies in the folder of the
// program hosting the engine or below it (leftovers of an earlier run); components
// of the same names elsewhere are left alone.
void TerminateStrayComponents();

// Runs "\"<xray>\" <arguments>" in our working folder and collects everything it
// writes to standard output and standard error, interleaved. Reading ends when the
// core closes its output or, once it has exited, its output is drained. A core that
// has not finished within `timeout_ms` is terminated; the call then writes a line
// to `err` and returns false without touching `output`, as it does when the core
// cannot be started.
bool RunXrayAndCapture(const std::wstring& xray_path, const std::string& arguments,
                       std::string& output, DWORD timeout_ms = kXrayCaptureTimeoutMs,
                       std::ostream& err = std::cerr);

}  // namespace norvane
