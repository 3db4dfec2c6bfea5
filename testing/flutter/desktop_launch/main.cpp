// flutter_desktop_launch.exe DESKTOP PROGRAM [ARGS...]: runs PROGRAM on a
// desktop of its own named DESKTOP and exits with its exit code.
//
// Under Wine a desktop's windows live on the X display of the process that
// first needed that desktop. Tests that create top-level windows get an X
// server of their own (xvfb_run.sh); on the shared default desktop of the test
// prefix, which other tests use without a display, their top-level windows
// could not be created. A desktop per run keeps them apart.

#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "testing/launch/launch.h"

int main() {
  const std::vector<std::wstring> args = norvane::testing::OwnArguments();
  if (args.size() < 3) {
    std::fprintf(stderr, "usage: flutter_desktop_launch DESKTOP PROGRAM [ARGS...]\n");
    return 64;
  }
  const std::wstring& desktop_name = args[1];
  HDESK desktop = ::CreateDesktopW(desktop_name.c_str(), nullptr, nullptr, 0, GENERIC_ALL, nullptr);
  if (desktop == nullptr) {
    std::fprintf(stderr, "CreateDesktop failed: %lu\n", ::GetLastError());
    return 65;
  }
  DWORD exit_code = 1;
  if (!norvane::testing::RunAndWait(norvane::testing::JoinCommandLine(args, 2), nullptr,
                                    desktop_name.c_str(), &exit_code)) {
    std::fprintf(stderr, "CreateProcess failed: %lu\n", ::GetLastError());
    ::CloseDesktop(desktop);
    return 66;
  }
  ::CloseDesktop(desktop);
  return static_cast<int>(exit_code);
}
