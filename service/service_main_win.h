#pragma once
// The NorvaneTunnel program on Windows: service entry, control handler and
// console mode.

#include <windows.h>

namespace norvane::service {

// Program entry: console mode for exactly "--console", else the service dispatcher.
// Returns the process exit code.
int RunProgram(int argc, char** argv);

void WINAPI ServiceMain(DWORD argc, LPWSTR* argv);
// Acts on stop, pre-shutdown and shutdown (HandleServiceControl).
DWORD WINAPI ServiceControlHandlerEx(DWORD control, DWORD event_type, LPVOID event_data, LPVOID context);

// Serves the pipe in the foreground until Enter; sets up no adapter. 0, or the
// error that kept it from serving (another process holding the pipe name).
int RunConsoleMode();

}  // namespace norvane::service
