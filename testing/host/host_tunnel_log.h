#pragma once
// In the native build the tunnel log is kept in memory, so logic that logs can be
// tested without Windows. Tests read (and clear) what was written.

#include <string>
#include <vector>

namespace norvane::testing {

std::vector<std::string> TakeHostTunnelLog();

}  // namespace norvane::testing
