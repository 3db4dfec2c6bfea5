// norvanectl: installs, drives and watches the NorvaneTunnel service. It must sit
// next to NorvaneTunnel.exe: the service answers only programs from its folder.
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <string>
#include <vector>

#include "engine/win32/scoped_handle.h"
#include "tools/norvanectl/cli.h"
#include "tools/norvanectl/system_win.h"

int main() {
  // The wide command line, so that paths outside the system code page survive;
  // the commands see UTF-8.
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  norvane::win32::ScopedLocalMemory owner(wide);
  std::vector<std::string> args;
  for (int i = 1; wide != nullptr && i < count; ++i) args.push_back(norvane::ctl::ToUtf8(wide[i]));
  norvane::ctl::WindowsCliSystem system;
  return norvane::ctl::RunCli(args, system);
}
