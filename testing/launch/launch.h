#pragma once
// What our small launchers (the stand-in desktop launcher, the limited-token
// runner) share: passing their own arguments on to a program they start, and
// waiting for it.

#include <windows.h>

#include <string>
#include <vector>

namespace norvane::testing {

// This process's arguments as CommandLineToArgvW reads them (empty when it fails).
std::vector<std::wstring> OwnArguments();

// args[first...] as one command line that CommandLineToArgvW and the C runtime
// read back unchanged.
std::wstring JoinCommandLine(const std::vector<std::wstring>& args, size_t first);

// Starts `command_line` with our handles inherited (so its output reaches ours),
// as `token`'s user when it is given, on `desktop` when it is given, and waits
// for it to end. False, with the thread's last error set, when it did not start.
bool RunAndWait(std::wstring command_line, HANDLE token, const wchar_t* desktop,
                DWORD* exit_code);

}  // namespace norvane::testing
