#pragma once
// Starting short-lived helper programs without a window and waiting for them.
// Long-lived children with redirected output are launched elsewhere (they need
// pipes and an explicit handle list); these inherit no handles at all.

#include <windows.h>

#include <string>

#include "engine/win32/unique_handle.h"

namespace norvane::win32 {

struct HiddenProcess {
  UniqueHandle process;
  UniqueHandle thread;
  UniqueHandle job;  // set when started with `contain_tree` and the job could be made
  DWORD error = 0;  // GetLastError of a failed start
  explicit operator bool() const { return process.IsValid(); }
};

// CreateProcessA with the narrow command line, CREATE_NO_WINDOW and SW_HIDE, no
// inherited handles, the caller's environment; `current_directory` null or empty
// keeps the caller's. With `contain_tree` the process starts inside a job of its
// own, so TerminateTree also ends what it started (cmd.exe /C leaves its tool
// running otherwise); without a job it falls back to the process alone.
HiddenProcess StartHidden(const std::string& command_line, const char* current_directory = nullptr,
                          bool contain_tree = false);

// Ends the process and, when it runs in a job of its own, everything in that job.
void TerminateTree(const HiddenProcess& process, UINT exit_code);

struct WaitResult {
  bool finished = false;  // the process ended within the time-out
  DWORD exit_code = 1;    // 1 when unknown (exit code not readable)
};

// Waits up to `timeout_ms` (INFINITE allowed) and reads the exit code.
WaitResult WaitForExit(HANDLE process, DWORD timeout_ms);

}  // namespace norvane::win32
