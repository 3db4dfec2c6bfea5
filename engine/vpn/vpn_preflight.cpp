/*
 * Checks what a VPN start needs, in a fixed order: both executables, then geoip.dat and
 * geosite.dat, then wintun.dll. All three files must sit in the core's folder. The user text for
 * the first missing item is returned, or the empty text when nothing is missing.
 */
#include "engine/vpn/vpn_preflight.h"

namespace norvane::vpn {

using xray::PathQuery;
using xray::location::Join;
using xray::location::ParentOf;

std::string RunVpnPreflight(xray::LocationEnvironment& env, log::Sink& log, std::wstring* xray_path,
                            std::wstring* tun2socks_path) {
  std::wstring xray = xray::location::FindXrayExecutable(env, log);
  std::wstring tun2socks = xray::location::FindTun2SocksExecutable(env, log);
  // The out-parameters are written before any check, so a caller receives the paths that were
  // found even when an error is returned.
  if (xray_path != nullptr) *xray_path = xray;
  if (tun2socks_path != nullptr) *tun2socks_path = tun2socks;
  if (xray.empty()) {
    log.WriteErrorLine("Xray executable not found.");
    return kXrayNotFoundError;
  }
  if (tun2socks.empty()) {
    log.WriteErrorLine("Tun2Socks executable not found.");
    return kTun2SocksNotFoundError;
  }
  // A data file whose query fails counts as missing: the core could not use it either.
  const std::wstring dir = ParentOf(xray);
  if (env.Exists(Join(dir, L"geoip.dat")) != PathQuery::kYes ||
      env.Exists(Join(dir, L"geosite.dat")) != PathQuery::kYes) {
    return kGeoDataMissingError;
  }
  // wintun.dll is looked for beside the core only, never beside tun2socks.
  if (env.Exists(Join(dir, L"wintun.dll")) != PathQuery::kYes) return kWintunMissingError;
  return {};
}

#ifdef _WIN32
std::string RunVpnPreflight(std::wstring* xray_path, std::wstring* tun2socks_path) {
  return RunVpnPreflight(xray::SystemLocationEnvironment(), *log::Current(), xray_path, tun2socks_path);
}
#endif

}  // namespace norvane::vpn
