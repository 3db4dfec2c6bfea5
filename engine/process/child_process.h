#pragma once
// The long-lived children of a session (the Xray core, tun2socks): their records,
// the steps of a start that every child shares, stop, the sweep for leftovers of
// earlier runs, and the one-shot runner that captures a program's output.
//
// These are free functions over the records they need, so that the mode services
// can wrap them with their fields and whatever locking they keep around them. The
// children's own command lines and progress lines live with their users
// (engine/xray, engine/vpn).

#include <windows.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "engine/log/sink.h"
#include "engine/process/child_launch_win.h"
#include "engine/process/child_output.h"
#include "engine/win32/scoped_handle.h"

namespace norvane::process {

// After TerminateProcess, how long Terminate waits for the child to be gone.
// Termination is asynchronous; waiting lets a following start find the child's
// ports and files released (a new core binding the same SOCKS port), while a child
// that cannot be ended does not hold a teardown for long.
inline constexpr DWORD kTerminateWaitMs = 2000;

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
  win32::UniqueHandle TakeStdoutRead();
  win32::UniqueHandle TakeStderrRead();

 private:
  mutable std::mutex mutex_;
  win32::UniqueHandle process_;
  win32::UniqueHandle thread_;
  win32::UniqueHandle stdout_read_;
  win32::UniqueHandle stderr_read_;
};

// The first step of every start: a new, empty record goes into `slot`, then the
// earlier one is destroyed (which ends its child). A failed launch leaves the
// empty record in the slot.
void ReplaceRecord(std::unique_ptr<ChildProcess>& slot);

// Hands a freshly launched child to `record` and each output pipe to `forward` on
// a detached thread of its own. The forwarders write to the process-wide sink as
// it is at this call (each keeps it alive while it runs), so the child's output
// goes where the program's own lines go.
void AdoptAndForward(ChildProcess& record, LaunchedChild& child, Forwarder forward);

// Ends tun2socks first, then the core; both slots are empty afterwards.
void StopChildProcesses(std::unique_ptr<ChildProcess>& tun2socks,
                        std::unique_ptr<ChildProcess>& xray);

// Ends every "xray.exe" and "tun2socks.exe" whose image lies in the folder of the
// program hosting the engine or below it (leftovers of an earlier run); components
// of the same names elsewhere are left alone.
void TerminateStrayComponents();

enum class CaptureResult { kDone, kNotStarted, kTimedOut };

// Runs `command_line` in our working folder and collects everything it writes to
// standard output and standard error, interleaved, into `output`. Reading ends when
// the program closes its output or, once it has exited, its output is drained. A
// program that has not finished within `timeout_ms` is terminated. `output` is
// touched only on kDone.
CaptureResult RunAndCapture(const std::string& command_line, std::string& output,
                            DWORD timeout_ms);

}  // namespace norvane::process
