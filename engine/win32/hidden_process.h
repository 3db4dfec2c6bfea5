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
  DWORD error = 0;  // GetLastError of a failed start
  explicit operator bool() const { return process.IsValid(); }
};

// CreateProcessA with the narrow command line, CREATE_NO_WINDOW and SW_HIDE, no
// inherited handles, the caller's environment; `current_directory` null or empty
// keeps the caller's.
HiddenProcess StartHidden(const std::string& command_line, const char* current_directory = nullptr);

struct WaitResult {
  bool finished = false;  // the process ended within the time-out
  DWORD exit_code = 1;    // 1 when unknown (exit code not readable)
};

// Waits up to `timeout_ms` (INFINITE allowed) and reads the exit code.
WaitResult WaitForExit(HANDLE process, DWORD timeout_ms);

}  // namespace norvane::win32
