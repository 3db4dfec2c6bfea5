#include "engine/win32/hidden_process.h"

#include <vector>

namespace norvane::win32 {

HiddenProcess StartHidden(const std::string& command_line, const char* current_directory) {
  std::vector<char> buffer(command_line.begin(), command_line.end());
  buffer.push_back('\0');
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION info{};
  HiddenProcess result;
  const char* directory =
      current_directory != nullptr && current_directory[0] != '\0' ? current_directory : nullptr;
  if (!::CreateProcessA(nullptr, buffer.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                        nullptr, directory, &startup, &info)) {
    result.error = ::GetLastError();
    return result;
  }
  result.process.Reset(info.hProcess);
  result.thread.Reset(info.hThread);
  return result;
}

WaitResult WaitForExit(HANDLE process, DWORD timeout_ms) {
  WaitResult result;
  if (::WaitForSingleObject(process, timeout_ms) != WAIT_OBJECT_0) return result;
  result.finished = true;
  DWORD code = 1;
  if (::GetExitCodeProcess(process, &code)) result.exit_code = code;
  return result;
}

}  // namespace norvane::win32
