// Elevation: asking the process token, and the elevated relaunch.

#include <windows.h>
#include <shellapi.h>

#include "include/norvane_vless_windows_plugin/tandril_plugin.h"

bool IsProcessElevated() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  const BOOL queried =
      ::GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size);
  ::CloseHandle(token);
  return queried && elevation.TokenIsElevated != 0;
}

bool RequestElevationRestart() {
  wchar_t path[MAX_PATH];
  const DWORD length = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  // A path cut at the buffer's end could name another program; it is not started.
  if (length == 0 || length >= MAX_PATH) return false;

  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOCLOSEPROCESS;
  info.hwnd = nullptr;
  info.lpVerb = L"runas";
  info.lpFile = path;
  info.lpParameters = L"--elevated";
  info.lpDirectory = nullptr;
  info.nShow = SW_SHOWNORMAL;
  if (!::ShellExecuteExW(&info)) return false;  // declined, or nothing could start
  if (info.hProcess != nullptr) ::CloseHandle(info.hProcess);
  ::PostQuitMessage(0);
  return true;
}
