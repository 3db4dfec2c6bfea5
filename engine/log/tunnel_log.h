#pragma once
// Writing to the process-wide sink (see sink.h). The tunnel log is the file
// "C:\ProgramData\Norvane\logs\tunnel.log" shared by the service and the plugin:
// one time-stamped line per call, rotated to a single ".old" backup once it grows
// past 5 MiB.

#include <string_view>

namespace norvane::log {

// Appends one line. Never fails towards the caller: a log that cannot be opened
// drops the message.
void WriteTunnelLog(std::string_view message);

// The plugin's logger: "[Tandril] " + message to standard output and the debugger,
// "[plugin] " + message to the tunnel log.
void LogMessage(std::string_view message);

// Text for the standard error stream as given, and a whole line of it.
void WriteError(std::string_view text);
void WriteErrorLine(std::string_view line);

}  // namespace norvane::log
