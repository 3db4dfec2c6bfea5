#pragma once
// Running a Windows command-line tool (netsh, route, ipconfig) through the command
// interpreter, invisibly and with a time-out.

#include <cstdint>
#include <string>
#include <vector>

namespace norvane::process {

// Runs "cmd.exe /C " + `command` hidden and waits up to `timeout_ms`. True exactly
// when it ran to its end with exit code 0. A spawn failure is always reported; a
// non-zero exit code is logged only when `log_failure` is set.
bool RunHiddenCommand(const std::string& command, std::uint32_t timeout_ms, bool log_failure);

// The same for commands that do not depend on one another (removals, say): all
// are started, then awaited, each within `timeout_ms` from the start, so that the
// whole takes about as long as the slowest instead of the sum. One result each,
// in order; the lines are those of RunHiddenCommand.
std::vector<bool> RunHiddenCommands(const std::vector<std::string>& commands, std::uint32_t timeout_ms,
                                    bool log_failure);

// Commands that need no answer and do not depend on one another (a cleanup's
// removals), quietly, in their order, in as few interpreter runs as
// BatchCommands makes ("cmd.exe /S /C \"c1 & c2 & ...\"", each run within
// `timeout_ms`, until every tool it started has ended). A run that overruns is
// ended with what it started, and its commands are then run each on its own
// (RunHiddenCommands), so that one wedged tool cannot keep the others from
// running; so is a run that cannot be started.
void RunHiddenCommandBatch(const std::vector<std::string>& commands, std::uint32_t timeout_ms);

}  // namespace norvane::process
