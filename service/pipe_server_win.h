#pragma once
// The service's side of the tunnel pipe: one client at a time, each checked to be
// a program from the service's own directory, one request per connection. The
// pipe has a single instance for the server's whole life: after each client it
// is disconnected and listens again, so the name never vanishes under a client
// that waits for it, and no other process can create an instance beside it.

#include <windows.h>

#include <atomic>
#include <string>

#include "engine/win32/scoped_handle.h"

namespace norvane::service {

// How long a served client may take. The protocol itself has no time-outs, but a
// client that connects and then stalls would otherwise hold the only pipe instance,
// and with it stop and status for everyone: all reads of one request share
// kRequestReadBudgetMs, each reply write gets kReplyWriteTimeoutMs, and after the
// reply the server waits at most kReplyPickupTimeoutMs for the client to read it
// and close its end.
inline constexpr DWORD kRequestReadBudgetMs = 5000;
inline constexpr DWORD kReplyWriteTimeoutMs = 5000;
inline constexpr DWORD kReplyPickupTimeoutMs = 5000;

// Creates the pipe's one instance, failing while any other process holds the
// name (see IsPipeNameTaken). Empty, with the system error, on failure.
win32::UniqueHandle CreatePipeInstance(DWORD* error);

// The errors of CreatePipeInstance that mean another process holds the name:
// ERROR_ACCESS_DENIED on Windows for the first-instance flag, ERROR_PIPE_BUSY
// where the instance limit or the instance count shows it (Wine ignores the flag).
bool IsPipeNameTaken(DWORD error);

// Serves clients on `instance` (created anew when empty or lost) until
// `*stop_requested` is seen between two clients.
void RunPipeServer(std::atomic<bool>* stop_requested, win32::UniqueHandle instance = {});

// True when the client's executable lies directly in the install directory.
// Every refusal is logged.
bool VerifyCaller(HANDLE pipe);

// The running executable's directory without a trailing separator, or empty.
std::wstring GetInstallDirectory();

// Ends a server blocked waiting for a client by connecting once (up to 20 tries);
// true when the connection was made.
bool WakePipeServer();

}  // namespace norvane::service
