#include "testing/launch/launch.h"

#include <shellapi.h>

namespace norvane::testing {
namespace {

// Quotes one argument so CommandLineToArgvW and the C runtime read it back unchanged.
std::wstring Quote(const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    return argument;
  }
  std::wstring quoted = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    quoted.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    quoted.push_back(c);
  }
  quoted.append(backslashes * 2, L'\\');
  quoted.push_back(L'"');
  return quoted;
}

}  // namespace

std::vector<std::wstring> OwnArguments() {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (argv == nullptr) return {};
  std::vector<std::wstring> args(argv, argv + argc);
  ::LocalFree(argv);
  return args;
}

std::wstring JoinCommandLine(const std::vector<std::wstring>& args, size_t first) {
  std::wstring command_line;
  for (size_t i = first; i < args.size(); ++i) {
    if (!command_line.empty()) command_line += L' ';
    command_line += Quote(args[i]);
  }
  return command_line;
}

bool RunAndWait(std::wstring command_line, HANDLE token, const wchar_t* desktop,
                DWORD* exit_code) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.lpDesktop = const_cast<wchar_t*>(desktop);
  PROCESS_INFORMATION process{};
  const BOOL started =
      token != nullptr
          ? ::CreateProcessAsUserW(token, nullptr, command_line.data(), nullptr, nullptr, TRUE, 0,
                                   nullptr, nullptr, &startup, &process)
          : ::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                             nullptr, &startup, &process);
  if (!started) return false;
  ::CloseHandle(process.hThread);
  ::WaitForSingleObject(process.hProcess, INFINITE);
  *exit_code = 1;
  ::GetExitCodeProcess(process.hProcess, exit_code);
  ::CloseHandle(process.hProcess);
  return true;
}

}  // namespace norvane::testing
