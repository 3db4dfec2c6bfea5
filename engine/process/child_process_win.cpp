#include <windows.h>

#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "engine/process/child_process.h"
#include "engine/process/hidden_process_win.h"

namespace norvane::process {
namespace {

using win32::UniqueHandle;

// The forwarder owns the handle from here on. If its thread cannot be started the
// handle is closed instead, so the child's writes fail rather than block on a full
// pipe that nobody reads.
void StartForwarder(Forwarder forward, UniqueHandle read_end, const char* stream_name,
                    const std::shared_ptr<log::Sink>& sink) {
  if (!read_end) return;
  try {
    std::thread(forward, std::move(read_end), std::string(stream_name), sink).detach();
  } catch (const std::system_error&) {
    // The handle closes with whichever owner holds it when the start fails.
  }
}

}  // namespace

void ChildProcess::Terminate() {
  std::lock_guard lock(mutex_);
  // Also for a child that has already ended; the result does not matter.
  if (process_) TerminateAndWait(process_.Get(), 0, kTerminateWaitMs);
  process_.Reset();
  thread_.Reset();
  stdout_read_.Reset();
  stderr_read_.Reset();
}

bool ChildProcess::IsRunning() const {
  std::lock_guard lock(mutex_);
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

UniqueHandle ChildProcess::TakeStdoutRead() {
  std::lock_guard lock(mutex_);
  return std::move(stdout_read_);
}

UniqueHandle ChildProcess::TakeStderrRead() {
  std::lock_guard lock(mutex_);
  return std::move(stderr_read_);
}

void ReplaceRecord(std::unique_ptr<ChildProcess>& slot) {
  std::unique_ptr<ChildProcess> earlier = std::exchange(slot, std::make_unique<ChildProcess>());
  earlier.reset();
}

void AdoptAndForward(ChildProcess& record, LaunchedChild& child, Forwarder forward) {
  const std::shared_ptr<log::Sink> sink = log::Current();
  record.Adopt(std::move(child.process), std::move(child.thread), std::move(child.stdout_read),
               std::move(child.stderr_read));
  StartForwarder(forward, record.TakeStdoutRead(), "stdout", sink);
  StartForwarder(forward, record.TakeStderrRead(), "stderr", sink);
}

void StopChildProcesses(std::unique_ptr<ChildProcess>& tun2socks,
                        std::unique_ptr<ChildProcess>& xray) {
  for (std::unique_ptr<ChildProcess>* slot : {&tun2socks, &xray}) {
    if (!*slot) continue;
    (*slot)->Terminate();
    slot->reset();
  }
}

}  // namespace norvane::process
