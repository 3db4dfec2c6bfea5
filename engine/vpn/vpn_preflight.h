#pragma once
// The VPN preflight: before a VPN-mode start, both executables are located and the
// core's folder is checked for the data files and the Wintun library.

#include <string>

#include "engine/log/sink.h"
#include "engine/xray/component_location.h"

namespace norvane::vpn {

inline constexpr char kXrayNotFoundError[] =
    "xray.exe not found. Place it in the xray folder next to norvane.exe (with geoip.dat and "
    "geosite.dat).";
inline constexpr char kTun2SocksNotFoundError[] =
    "tun2socks.exe not found. Place it in the xray folder next to norvane.exe (with wintun.dll).";
inline constexpr char kGeoDataMissingError[] =
    "geoip.dat / geosite.dat missing in the xray folder next to norvane.exe.";
inline constexpr char kWintunMissingError[] =
    "wintun.dll missing in the xray folder next to norvane.exe.";

// Locates both executables (stored in the out-parameters, empty when not found) and
// checks the core's folder. Returns the empty text when the VPN start may go on,
// else the text to hand to the user. Its standard-error lines go to `log`.
std::string RunVpnPreflight(xray::LocationEnvironment& env, log::Sink& log, std::wstring* xray_path,
                            std::wstring* tun2socks_path);

#ifdef _WIN32
// On the real system, with the lines on the process-wide sink.
std::string RunVpnPreflight(std::wstring* xray_path, std::wstring* tun2socks_path);
#endif

}  // namespace norvane::vpn
