// flutter_desktop_launch.exe DESKTOP PROGRAM [ARGS...]: runs PROGRAM on a
// desktop of its own named DESKTOP and exits with its exit code.
//
// Under Wine a desktop's windows live on the X display of the process that
// first needed that desktop. Tests that create top-level windows get an X
// server of their own (xvfb_run.sh); on the shared default desktop of the test
// prefix, which other tests use without a display, their top-level windows
// could not be created. A desktop per run keeps them apart.

#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <string>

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
    if (c == L'"') {
      quoted.append(backslashes * 2 + 1, L'\\');
    } else {
      quoted.append(backslashes, L'\\');
    }
    backslashes = 0;
    quoted.push_back(c);
  }
  quoted.append(backslashes * 2, L'\\');
  quoted.push_back(L'"');
  return quoted;
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (argv == nullptr || argc < 3) {
    std::fprintf(stderr, "usage: flutter_desktop_launch DESKTOP PROGRAM [ARGS...]\n");
    return 64;
  }
  const std::wstring desktop_name = argv[1];
  HDESK desktop = ::CreateDesktopW(desktop_name.c_str(), nullptr, nullptr, 0, GENERIC_ALL, nullptr);
  if (desktop == nullptr) {
    std::fprintf(stderr, "CreateDesktop failed: %lu\n", ::GetLastError());
    return 65;
  }
  std::wstring command_line;
  for (int i = 2; i < argc; ++i) {
    if (!command_line.empty()) command_line += L' ';
    command_line += Quote(argv[i]);
  }
  ::LocalFree(argv);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.lpDesktop = const_cast<wchar_t*>(desktop_name.c_str());
  PROCESS_INFORMATION process{};
  // Inheriting handles passes our standard output and error on to the test.
  if (!::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                        &startup, &process)) {
    std::fprintf(stderr, "CreateProcess failed: %lu\n", ::GetLastError());
    ::CloseDesktop(desktop);
    return 66;
  }
  ::CloseHandle(process.hThread);
  ::WaitForSingleObject(process.hProcess, INFINITE);
  DWORD exit_code = 1;
  ::GetExitCodeProcess(process.hProcess, &exit_code);
  ::CloseHandle(process.hProcess);
  ::CloseDesktop(desktop);
  return static_cast<int>(exit_code);
}
