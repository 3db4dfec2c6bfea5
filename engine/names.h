#pragma once
// The system's fixed names, addresses and ports, spelled once. Code that needs one
// uses these constants. Fixed texts that embed one (command lines, configuration
// sections, log lines) keep their literal, since those are the system's exact
// bytes and are easier to check as written; a static_assert beside each such text
// ties it to the names it spells (see Mentions).

#include <cstdint>
#include <string_view>

namespace norvane::names {

// The Wintun adapter of VPN mode, and the tunnel type it is created with.
inline constexpr char kAdapterName[] = "Norvane";
inline constexpr wchar_t kAdapterNameW[] = L"Norvane";
inline constexpr wchar_t kWintunTunnelTypeW[] = L"Norvane WinTUN";

// The tunnel service and the pipe that drives it.
inline constexpr wchar_t kServiceNameW[] = L"NorvaneTunnel";
inline constexpr wchar_t kServiceDisplayNameW[] = L"Norvane Tunnel";
inline constexpr wchar_t kPipeNameW[] = L"\\\\.\\pipe\\NorvaneTunnel";

// The tunnel log shared by both programs, and its single backup.
inline constexpr wchar_t kLogRootDirW[] = L"C:\\ProgramData\\Norvane";
inline constexpr wchar_t kLogDirW[] = L"C:\\ProgramData\\Norvane\\logs";
inline constexpr wchar_t kTunnelLogW[] = L"C:\\ProgramData\\Norvane\\logs\\tunnel.log";
inline constexpr wchar_t kTunnelLogBackupW[] = L"C:\\ProgramData\\Norvane\\logs\\tunnel.log.old";

// The service's private folder for the core's configuration files (only SYSTEM and
// the Administrators can write it); the plugin uses the user's temporary folder.
inline constexpr wchar_t kServiceConfigDirW[] = L"C:\\ProgramData\\Norvane\\config";
// The service's crash-recovery journals (administrators only).
inline constexpr wchar_t kServiceStateDirW[] = L"C:\\ProgramData\\Norvane\\state";

// The firewall rule that opens shared proxy ports.
inline constexpr char kProxyShareRuleName[] = "Norvane Proxy Sharing";

// The fixed addressing plan of VPN mode.
inline constexpr char kAdapterAddress[] = "10.0.85.2";
inline constexpr char kAdapterMask[] = "255.255.255.0";
inline constexpr char kTunnelGateway[] = "10.0.85.1";
inline constexpr char kPrimaryDnsServer[] = "8.8.8.8";
inline constexpr char kSecondDnsServer[] = "1.1.1.1";
inline constexpr char kBestRouteProbe[] = "1.0.0.1";
// IPv6 beside it: the adapter's unique-local address in a /64 of our own (a
// random global ID under fd00::/8, chosen once; 85 as in 10.0.85.0). The default
// route ::/0 is on-link on the adapter: Wintun has no neighbour discovery, so a
// next hop would only be a name.
inline constexpr char kAdapterAddress6[] = "fd8e:5a3c:41d7:85::2";
inline constexpr int kAdapterPrefixLength6 = 64;

// Fixed ports: the core's API inbound in VPN mode, the proxy mode's API port when
// it is free, and the SOCKS port when a configuration names none.
inline constexpr std::uint16_t kVpnApiPort = 10086;
inline constexpr char kVpnApiAddress[] = "127.0.0.1:10086";
inline constexpr std::uint16_t kProxyApiPort = 10085;
inline constexpr std::uint16_t kDefaultSocksPort = 10807;

// Whether `text` contains `part`: for the static_asserts that tie a fixed text to
// the names it spells.
constexpr bool Mentions(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}
constexpr bool Mentions(std::wstring_view text, std::wstring_view part) {
  return text.find(part) != std::wstring_view::npos;
}

static_assert(Mentions(kVpnApiAddress, "10086") && kVpnApiPort == 10086);
static_assert(Mentions(kPipeNameW, kServiceNameW) && Mentions(kWintunTunnelTypeW, kAdapterNameW));
static_assert(Mentions(kServiceConfigDirW, kLogRootDirW));
static_assert(Mentions(kTunnelLogW, kLogDirW) && Mentions(kLogDirW, kLogRootDirW) &&
              Mentions(kTunnelLogBackupW, kTunnelLogW));

}  // namespace norvane::names
