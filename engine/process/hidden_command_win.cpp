#include "engine/process/hidden_command.h"

#include <windows.h>

#include <cstddef>
#include <string>
#include <vector>

#include "engine/log/tunnel_log.h"
#include "engine/process/command_batch.h"
#include "engine/process/hidden_process_win.h"

namespace norvane::process {

namespace {

// After ending an overrunning command, how long to wait for the interpreter to
// be gone before returning.
constexpr DWORD kEndWaitMs = 5000;

HiddenProcess Start(const std::string& command, bool batch = false) {
  // /S: the interpreter takes exactly what lies between the outer quotes, so
  // the commands' own quotes stay as they are.
  HiddenProcess child = StartHidden(batch ? "cmd.exe /S /C \"" + command + "\"" : "cmd.exe /C " + command, nullptr, true);
  if (!child) {
    const std::string code = std::to_string(child.error);
    log::WriteErrorLine("RunHiddenCommand failed (" + code + "): " + command);
    log::WriteTunnelLog("CMD spawn fail (" + code + "): " + command);
  }
  return child;
}

bool Finish(const HiddenProcess& child, const std::string& command, DWORD timeout_ms, bool log_failure) {
  WaitResult waited = WaitForExit(child.process.Get(), timeout_ms);
  DWORD exit_code = waited.exit_code;
  if (!waited.finished) {
    // The whole tree: ending only the interpreter would leave the tool running.
    TerminateAndWait(child, 1, kEndWaitMs);
    log::WriteTunnelLog("CMD timeout: " + command);
    exit_code = 1;
  }
  if (exit_code == 0) return true;
  if (log_failure) {
    log::WriteTunnelLog("CMD exit=" + std::to_string(static_cast<unsigned long>(exit_code)) +
                        ": " + command);
  }
  return false;
}

// Up to `timeout_ms` for every process in `job` to have ended; true when they
// have, or when the job cannot be asked.
bool WaitForEmptyJob(HANDLE job, DWORD timeout_ms) {
  if (job == nullptr) return true;
  const ULONGLONG start = ::GetTickCount64();
  for (;;) {
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
    if (!::QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &info, sizeof info, nullptr)) {
      return true;
    }
    if (info.ActiveProcesses == 0) return true;
    if (::GetTickCount64() - start >= timeout_ms) return false;
    ::Sleep(10);
  }
}

}  // namespace

bool RunHiddenCommand(const std::string& command, std::uint32_t timeout_ms, bool log_failure) {
  const HiddenProcess child = Start(command);
  return child && Finish(child, command, timeout_ms, log_failure);
}

std::vector<bool> RunHiddenCommands(const std::vector<std::string>& commands, std::uint32_t timeout_ms,
                                    bool log_failure) {
  std::vector<HiddenProcess> children;
  children.reserve(commands.size());
  const ULONGLONG start = ::GetTickCount64();
  for (const std::string& command : commands) children.push_back(Start(command));
  std::vector<bool> results(commands.size(), false);
  for (std::size_t i = 0; i < commands.size(); ++i) {
    if (!children[i]) continue;
    const ULONGLONG waited = ::GetTickCount64() - start;
    const DWORD left = waited >= timeout_ms ? 0 : static_cast<DWORD>(timeout_ms - waited);
    results[i] = Finish(children[i], commands[i], left, log_failure);
  }
  return results;
}

void RunHiddenCommandBatch(const std::vector<std::string>& commands, std::uint32_t timeout_ms) {
  for (const CommandBatch& batch : BatchCommands(commands)) {
    const HiddenProcess child = Start(batch.text, true);
    if (child) {
      const ULONGLONG start = ::GetTickCount64();
      const WaitResult waited = WaitForExit(child.process.Get(), timeout_ms);
      // The interpreter waits for each console tool; should it ever end before its
      // last one has, closing the job would end that tool before its work, so the
      // run is over when its job is empty.
      const ULONGLONG spent = ::GetTickCount64() - start;
      const DWORD left = spent >= timeout_ms ? 0 : static_cast<DWORD>(timeout_ms - spent);
      if (waited.finished && WaitForEmptyJob(child.job.Get(), left)) continue;
      TerminateAndWait(child, 1, kEndWaitMs);
      log::WriteTunnelLog("CMD timeout: " + batch.text);
    }
    const auto first = commands.begin() + static_cast<std::ptrdiff_t>(batch.first);
    RunHiddenCommands(std::vector<std::string>(first, first + static_cast<std::ptrdiff_t>(batch.count)), timeout_ms,
                      false);
  }
}

}  // namespace norvane::process
