#pragma once
// The service's side of the tunnel pipe: one client at a time, each checked to be
// a program from the service's own directory, one request per connection.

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

// Serves clients until `*stop_requested` is seen before a new pipe instance.
void RunPipeServer(std::atomic<bool>* stop_requested);

// Serves or refuses one connected client; always disconnects and closes `pipe`.
void HandleConnection(win32::UniqueHandle pipe);

// True when the client's executable lies directly in the install directory.
// Every refusal is logged.
bool VerifyCaller(HANDLE pipe);

// The running executable's directory without a trailing separator, or empty.
std::wstring GetInstallDirectory();

// Ends a server blocked waiting for a client by connecting once (up to 20 tries).
void WakePipeServer();

}  // namespace norvane::service
