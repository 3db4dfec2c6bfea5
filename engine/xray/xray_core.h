#pragma once
// Everything the engine says to the Xray core, in one place: its command lines
// and the environment variable it reads. Paths are narrow text in the system code
// page, the form CreateProcessA takes.

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/names.h"

namespace norvane::xray {

// Names the folder holding geoip.dat and geosite.dat when it is not the core's own.
inline constexpr char kAssetLocationVariable[] = "XRAY_LOCATION_ASSET";

// The API address VPN mode opens in the configuration and queries.
using names::kVpnApiAddress;

// Exit code of a test run that accepted the configuration.
inline constexpr std::uint32_t kTestRunAccepted = 0;

// Arguments for the one-shot uses, to be appended after the quoted core path.
std::string StatsQueryServerArguments(std::string_view address);  // VPN mode
std::string StatsQueryPatternArguments(std::string_view host, int port);  // proxy mode
inline constexpr char kVersionArguments[] = "version";        // during a proxy session
inline constexpr char kDashVersionArguments[] = "-version";   // otherwise

// "\"<core>\" <arguments>".
std::string CommandLine(std::string_view xray_path, std::string_view arguments);
// "\"<core>\" -config \"<file>\"": serve the configuration until terminated.
std::string RunCommandLine(std::string_view xray_path, std::string_view config_path);
// "\"<core>\" run -test -config \"<file>\"": exit code 0 when the file is valid.
std::string TestCommandLine(std::string_view xray_path, std::string_view config_path);

}  // namespace norvane::xray
