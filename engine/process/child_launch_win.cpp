#include "engine/process/child_launch_win.h"

#include "engine/process/attribute_list_win.h"

#include <optional>
#include <utility>
#include <vector>

namespace norvane::process {
namespace {

using win32::UniqueHandle;

struct Pipe {
  UniqueHandle read;
  UniqueHandle write;
};

// Neither end is inheritable here; the write end is opened to inheritance just
// before the launch that hands it over.
bool CreateOutputPipe(Pipe& pipe) {
  SECURITY_ATTRIBUTES attributes{};
  attributes.nLength = sizeof attributes;
  attributes.bInheritHandle = FALSE;
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  if (!::CreatePipe(&read, &write, &attributes, 0)) return false;
  pipe.read.Reset(read);
  pipe.write.Reset(write);
  return true;
}

// An inheritable duplicate of one of our standard handles, so that it can be named
// in the handle list whatever its own inheritance flag; null when we have none.
UniqueHandle InheritableCopyOfStdHandle(DWORD which) {
  const HANDLE own = ::GetStdHandle(which);
  if (own == nullptr || own == INVALID_HANDLE_VALUE) return {};
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), own, ::GetCurrentProcess(), &copy, 0, TRUE,
                         DUPLICATE_SAME_ACCESS)) {
    return {};
  }
  return UniqueHandle(copy);
}

void AddUnique(std::vector<HANDLE>& handles, HANDLE handle) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
  for (HANDLE h : handles) {
    if (h == handle) return;
  }
  handles.push_back(handle);
}

}  // namespace

HANDLE OwnerJob() {
  static const HANDLE job = [] {
    HANDLE created = ::CreateJobObjectW(nullptr, nullptr);
    if (created == nullptr) return created;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    // Children may still leave the job on purpose (the core starts none that do).
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(created, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
      ::CloseHandle(created);
      return HANDLE{nullptr};
    }
    return created;
  }();
  return job;
}

LaunchedChild LaunchChild(const std::string& command_line, const std::string& working_directory,
                          ChildOutput output) {
  LaunchedChild result;
  Pipe out_pipe;
  Pipe err_pipe;
  UniqueHandle own_stdout;
  UniqueHandle own_stderr;
  UniqueHandle own_stdin;
  HANDLE child_stdin = nullptr;
  HANDLE child_stdout = nullptr;
  HANDLE child_stderr = nullptr;

  if (output == ChildOutput::kOnePipe) {
    if (!CreateOutputPipe(out_pipe)) {
      result.error = ::GetLastError();
      result.stdout_pipe_failed = true;
      return result;
    }
    child_stdout = child_stderr = out_pipe.write.Get();
  } else {
    if (CreateOutputPipe(out_pipe)) {
      child_stdout = out_pipe.write.Get();
    } else {
      result.stdout_pipe_failed = true;
      own_stdout = InheritableCopyOfStdHandle(STD_OUTPUT_HANDLE);
      child_stdout = own_stdout.Get();
    }
    if (CreateOutputPipe(err_pipe)) {
      child_stderr = err_pipe.write.Get();
    } else {
      result.stderr_pipe_failed = true;
      own_stderr = InheritableCopyOfStdHandle(STD_ERROR_HANDLE);
      child_stderr = own_stderr.Get();
    }
    own_stdin = InheritableCopyOfStdHandle(STD_INPUT_HANDLE);
    child_stdin = own_stdin.Get();
  }

  std::vector<HANDLE> inherited;
  AddUnique(inherited, child_stdin);
  AddUnique(inherited, child_stdout);
  AddUnique(inherited, child_stderr);
  for (HANDLE pipe_end : {out_pipe.write.Get(), err_pipe.write.Get()}) {
    if (pipe_end != nullptr) ::SetHandleInformation(pipe_end, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  }

  STARTUPINFOEXA startup{};
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  startup.StartupInfo.wShowWindow = SW_HIDE;
  startup.StartupInfo.hStdInput = child_stdin;
  startup.StartupInfo.hStdOutput = child_stdout;
  startup.StartupInfo.hStdError = child_stderr;

  // Created inside the owner job (see attribute_list_win.h).
  AttributeList list(inherited, OwnerJob());
  if (!inherited.empty() && !list.has_handles()) {
    // Without the list the child would inherit every inheritable handle we own.
    result.error = ::GetLastError();
    return result;
  }
  const DWORD flags = CREATE_NO_WINDOW | list.Attach(startup);
  const BOOL inherit = list.has_handles() ? TRUE : FALSE;

  std::vector<char> buffer(command_line.begin(), command_line.end());
  buffer.push_back('\0');
  PROCESS_INFORMATION info{};
  const char* directory = working_directory.empty() ? nullptr : working_directory.c_str();
  if (!::CreateProcessA(nullptr, buffer.data(), nullptr, nullptr, inherit, flags, nullptr,
                        directory, &startup.StartupInfo, &info)) {
    result.error = ::GetLastError();
    return result;  // every pipe end closes with its owner
  }
  result.process.Reset(info.hProcess);
  result.thread.Reset(info.hThread);
  result.process_id = info.dwProcessId;
  list.BindCreated(info);
  result.stdout_read = std::move(out_pipe.read);
  result.stderr_read = std::move(err_pipe.read);
  // Our copies of the child's ends close here, so each pipe ends when the child does.
  return result;
}

}  // namespace norvane::process
