#pragma once
// Starting a hidden child whose standard output and standard error go into pipes
// that we read.
//
// Other threads start children at the same time (the statistics query runs one
// every second during a session). A child that inherited another child's pipe
// write end would keep that pipe from ever reporting its end, so a reader would
// wait forever. Every child therefore inherits exactly its own handles, named in
// an explicit handle list; our pipe ends are created non-inheritable and only the
// child's own ends are made inheritable, for the launch alone.

#include <windows.h>

#include <string>

#include "engine/win32/scoped_handle.h"

namespace norvane::process {

enum class ChildOutput {
  // Standard output and standard error each into a pipe of their own; the child
  // reads our standard input. A pipe that cannot be created is replaced by our own
  // stream, and the launch goes on.
  kSeparatePipes,
  // Both streams into one pipe, so their text interleaves as written; no standard
  // input. Without the pipe there is no launch.
  kOnePipe,
};

struct LaunchedChild {
  win32::UniqueHandle process;
  win32::UniqueHandle thread;
  win32::UniqueHandle stdout_read;  // kOnePipe: the read end of the one pipe
  win32::UniqueHandle stderr_read;  // kOnePipe: null
  DWORD process_id = 0;
  DWORD error = 0;  // GetLastError right after a failed CreateProcessA
  bool stdout_pipe_failed = false;
  bool stderr_pipe_failed = false;
  explicit operator bool() const { return process.IsValid(); }
};

// CreateProcessA with CREATE_NO_WINDOW and SW_HIDE and our environment, in
// `working_directory` (empty: ours). On failure every pipe end is closed.
//
// Every child is bound to this process: it is created suspended, put into the
// process-wide owner job (OwnerJob) and then let run, so it is ended by the
// system when this process ends in any way, a kill included. The stray sweep of
// the next start stays as a second line of defence (a system that refuses the
// job, for instance an older one that nests no jobs, only loses the first).
// The job of every child of this process: kill-on-job-close, created on first use
// and never closed, so its only handle closes when the process ends. Null when
// the system would not make it.
HANDLE OwnerJob();

LaunchedChild LaunchChild(const std::string& command_line, const std::string& working_directory,
                          ChildOutput output);

}  // namespace norvane::process
