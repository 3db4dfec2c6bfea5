/*
 * Starts hidden processes, optionally inside a job set to end every process in it when it is
 * closed, and waits for or ends them. StartHidden returns the process, thread and job handles, or
 * the error code. The HiddenProcess overload of TerminateAndWait ends the job's tree before the
 * process itself.
 */
#include "engine/process/hidden_process_win.h"

#include "engine/process/attribute_list_win.h"

#include <utility>
#include <vector>

namespace norvane::process {

namespace {

using win32::UniqueHandle;

// Closing this job ends all processes in it. The handle is empty if the job cannot be created or
// the limit cannot be set.
UniqueHandle MakeKillOnCloseJob() {
  UniqueHandle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job) return job;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job.Get(), JobObjectExtendedLimitInformation, &limits,
                                 sizeof limits)) {
    job.Reset();
  }
  return job;
}

}  // namespace

HiddenProcess StartHidden(const std::string& command_line, const char* current_directory,
                          bool contain_tree) {
  // CreateProcessA may write into its command line, so it gets a writable NUL-terminated copy.
  std::vector<char> buffer(command_line.begin(), command_line.end());
  buffer.push_back('\0');
  STARTUPINFOEXA startup{};
  startup.StartupInfo.dwFlags = STARTF_USESHOWWINDOW;
  startup.StartupInfo.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION info{};
  HiddenProcess result;
  // An empty directory string counts as none, so the child keeps this process's current folder.
  const char* directory =
      current_directory != nullptr && current_directory[0] != '\0' ? current_directory : nullptr;
  UniqueHandle job = contain_tree ? MakeKillOnCloseJob() : UniqueHandle();
  // Created inside its job (see attribute_list_win.h), or, where the system cannot
  // do that, suspended until it is in it, so nothing it starts escapes the job.
  AttributeList list({}, job.Get());
  const DWORD flags = CREATE_NO_WINDOW | list.Attach(startup);
  if (!::CreateProcessA(nullptr, buffer.data(), nullptr, nullptr, FALSE, flags, nullptr, directory,
                        &startup.StartupInfo, &info)) {
    result.error = ::GetLastError();
    return result;
  }
  result.process.Reset(info.hProcess);
  result.thread.Reset(info.hThread);
  // When BindCreated reports failure no job is kept, so ending the child later reaches the process
  // alone.
  if (!list.BindCreated(info)) job.Reset();
  result.job = std::move(job);
  return result;
}

WaitResult WaitForExit(HANDLE process, DWORD timeout_ms) {
  WaitResult result;
  // Anything but a signalled process returns without setting finished.
  if (::WaitForSingleObject(process, timeout_ms) != WAIT_OBJECT_0) return result;
  result.finished = true;
  DWORD code = 1;
  if (::GetExitCodeProcess(process, &code)) result.exit_code = code;
  return result;
}

void TerminateAndWait(HANDLE process, UINT exit_code, DWORD wait_ms) {
  ::TerminateProcess(process, exit_code);
  ::WaitForSingleObject(process, wait_ms);
}

void TerminateAndWait(const HiddenProcess& process, UINT exit_code, DWORD wait_ms) {
  if (process.job) ::TerminateJobObject(process.job.Get(), exit_code);
  TerminateAndWait(process.process.Get(), exit_code, wait_ms);
}

}  // namespace norvane::process
