#include <windows.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "engine/process/child_launch_win.h"
#include "engine/process/child_process.h"
#include "engine/process/child_process_text.h"
#include "engine/process/hidden_process_win.h"

namespace norvane::process {
namespace {

enum class PipeRead { kEnded, kEmpty, kRead };

// Reads one chunk of up to 4,095 bytes of what waits in the pipe. kEnded once every
// writer is gone and nothing is left, or when a read fails.
PipeRead ReadChunk(HANDLE read_end, std::string& collected) {
  char chunk[4096];
  DWORD available = 0;
  if (!::PeekNamedPipe(read_end, nullptr, 0, nullptr, &available, nullptr)) return PipeRead::kEnded;
  if (available == 0) return PipeRead::kEmpty;
  DWORD got = 0;
  const DWORD want = std::min<DWORD>(available, sizeof chunk - 1);
  if (!::ReadFile(read_end, chunk, want, &got, nullptr) || got == 0) return PipeRead::kEnded;
  AppendCaptureChunk(collected, chunk, got);
  return PipeRead::kRead;
}

}  // namespace

CaptureResult RunAndCapture(const std::string& command_line, std::string& output,
                            DWORD timeout_ms) {
  LaunchedChild child = LaunchChild(command_line, {}, ChildOutput::kOnePipe);
  if (!child) return CaptureResult::kNotStarted;

  // The pipe is polled rather than read until its end alone: once the program has
  // exited and its output is drained we are done, even if some other process still
  // holds a copy of the write end, and a program that never exits is bounded.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::string collected;
  for (;;) {
    const PipeRead read = ReadChunk(child.stdout_read.Get(), collected);
    if (read == PipeRead::kEnded) break;
    if (read == PipeRead::kEmpty && ::WaitForSingleObject(child.process.Get(), 0) == WAIT_OBJECT_0) {
      // Everything it wrote is in the pipe by now.
      while (ReadChunk(child.stdout_read.Get(), collected) == PipeRead::kRead) {
      }
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      TerminateAndWait(child.process.Get(), 1, kTerminateWaitMs);
      return CaptureResult::kTimedOut;
    }
    // Wakes at once when the program exits; output that arrives meanwhile waits 10 ms.
    if (read == PipeRead::kEmpty) ::WaitForSingleObject(child.process.Get(), 10);
  }
  output = std::move(collected);
  return CaptureResult::kDone;
}

}  // namespace norvane::process
