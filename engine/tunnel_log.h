#pragma once
// The tunnel log shared by the service and the plugin:
// "C:\ProgramData\Norvane\logs\tunnel.log", one time-stamped line per call,
// rotated to a single ".old" backup once it grows past 5 MiB.

#include <string_view>

namespace norvane {

// Appends one line. Never fails towards the caller: a log that cannot be opened
// drops the message.
void WriteTunnelLog(std::string_view message);

// The plugin's logger: "[Tandril] " + message to standard output and the debugger,
// "[plugin] " + message to the tunnel log.
void LogMessage(std::string_view message);

}  // namespace norvane
