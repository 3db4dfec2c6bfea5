#pragma once
// Running a Windows command-line tool (netsh, route, ipconfig) through the command
// interpreter, invisibly and with a time-out.

#include <cstdint>
#include <string>

namespace norvane::process {

// Runs "cmd.exe /C " + `command` hidden and waits up to `timeout_ms`. True exactly
// when it ran to its end with exit code 0. A spawn failure is always reported; a
// non-zero exit code is logged only when `log_failure` is set.
bool RunHiddenCommand(const std::string& command, std::uint32_t timeout_ms, bool log_failure);

}  // namespace norvane::process
