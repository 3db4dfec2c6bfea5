#include "tools/norvanectl/interrupt_win.h"

#include <windows.h>

#include <atomic>
#include <string>

namespace norvane::ctl {
namespace {

// Windows gives a console close, a logoff and a shutdown about 5 s before it ends
// a process that has not returned from the notice.
constexpr DWORD kEndGraceMs = 4500;

std::atomic<bool> g_interrupted{false};
HANDLE g_stop_event = nullptr;  // the tests' stand-in for Ctrl+C; never closed
// Set while no hold exists; manual reset, never closed.
HANDLE g_no_hold = nullptr;
std::atomic<int> g_holds{0};

BOOL WINAPI OnConsoleControl(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      g_interrupted.store(true);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // The process ends when this returns.
      EndBeforeTheProcessGoes();
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

void InstallInterruptHandlers() {
  g_no_hold = ::CreateEventW(nullptr, TRUE, TRUE, nullptr);
  wchar_t name[256];
  const DWORD length = ::GetEnvironmentVariableW(L"NORVANECTL_STOP_EVENT", name, 256);
  if (length > 0 && length < 256) g_stop_event = ::OpenEventW(SYNCHRONIZE, FALSE, name);
  ::SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

bool Interrupted() {
  if (g_interrupted.load()) return true;
  if (g_stop_event != nullptr && ::WaitForSingleObject(g_stop_event, 0) == WAIT_OBJECT_0) {
    g_interrupted.store(true);
  }
  return g_interrupted.load();
}

ProcessEndHold::ProcessEndHold() {
  if (g_holds.fetch_add(1) == 0 && g_no_hold != nullptr) ::ResetEvent(g_no_hold);
}

ProcessEndHold::~ProcessEndHold() {
  if (g_holds.fetch_sub(1) == 1 && g_no_hold != nullptr) ::SetEvent(g_no_hold);
}

void EndBeforeTheProcessGoes() {
  g_interrupted.store(true);
  if (g_no_hold != nullptr) ::WaitForSingleObject(g_no_hold, kEndGraceMs);
}

}  // namespace norvane::ctl
