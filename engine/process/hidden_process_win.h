#pragma once
// Starting short-lived helper programs without a window, waiting for them, and
// ending processes. Long-lived children with redirected output are launched by
// child_launch_win.h (they need pipes and an explicit handle list); these inherit
// no handles at all.

#include <windows.h>

#include <string>

#include "engine/win32/scoped_handle.h"

namespace norvane::process {

struct HiddenProcess {
  win32::UniqueHandle process;
  win32::UniqueHandle thread;
  win32::UniqueHandle job;  // set when started with `contain_tree` and the job could be made
  DWORD error = 0;  // GetLastError of a failed start
  explicit operator bool() const { return process.IsValid(); }
};

// CreateProcessA with the narrow command line, CREATE_NO_WINDOW and SW_HIDE, no
// inherited handles, the caller's environment; `current_directory` null or empty
// keeps the caller's. With `contain_tree` the process starts inside a job of its
// own, so ending it also ends what it started (cmd.exe /C leaves its tool running
// otherwise); without a job it falls back to the process alone.
HiddenProcess StartHidden(const std::string& command_line, const char* current_directory = nullptr,
                          bool contain_tree = false);

struct WaitResult {
  bool finished = false;  // the process ended within the time-out
  DWORD exit_code = 1;    // 1 when unknown (exit code not readable)
};

// Waits up to `timeout_ms` (INFINITE allowed) and reads the exit code.
WaitResult WaitForExit(HANDLE process, DWORD timeout_ms);

// Ends the process with `exit_code`, then waits up to `wait_ms` for it to be gone:
// TerminateProcess only starts the end, and a caller that went on at once could
// find the child's files and ports still held. Harmless on a process that has
// already ended.
void TerminateAndWait(HANDLE process, UINT exit_code, DWORD wait_ms);
// The same for a hidden process, with everything in its job when it has one.
void TerminateAndWait(const HiddenProcess& process, UINT exit_code, DWORD wait_ms);

}  // namespace norvane::process
