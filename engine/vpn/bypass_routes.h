#pragma once
// Bypass routes around the tunnel, the command texts of VPN mode's network
// changes, and the proxy-sharing firewall rule. The logic here is portable: it runs
// commands and resolves names through the functions it is given, so tests hand in
// recorders; the Windows bindings (getaddrinfo, the route table) come from
// SystemBypassDeps().

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/log/sink.h"
#include "engine/names.h"

namespace norvane::vpn {

inline constexpr std::uint32_t kCommandTimeoutMs = 15000;
inline constexpr std::uint32_t kEnableAdapterTimeoutMs = 10000;

// The fixed commands of VPN mode.
inline constexpr char kEnableAdapterCommand[] = "netsh interface set interface name=\"Norvane\" admin=ENABLED";
inline constexpr char kSetAdapterAddressCommand[] =
    "netsh interface ip set address name=\"Norvane\" source=static addr=10.0.85.2 mask=255.255.255.0 gateway=none";
inline constexpr char kInterfaceMetricCommand[] = "netsh interface ipv4 set interface interface=\"Norvane\" metric=1";
inline constexpr char kAddDefaultRouteCommand[] = "netsh interface ip add route 0.0.0.0/0 \"Norvane\" 10.0.85.1 metric=1";
inline constexpr char kDeleteDefaultRouteCommand[] = "netsh interface ip delete route 0.0.0.0/0 \"Norvane\"";
inline constexpr char kSetPrimaryDnsCommand[] =
    "netsh interface ipv4 set dns name=\"Norvane\" static 8.8.8.8 primary validate=no";
inline constexpr char kAddSecondDnsCommand[] = "netsh interface ipv4 add dns name=\"Norvane\" 1.1.1.1 index=2 validate=no";
inline constexpr char kDeleteDnsCommand[] = "netsh interface ipv4 delete dns name=\"Norvane\" all";

// IPv6 beside them, in the forms of "netsh interface ipv6". The routes and the
// address go into the active store only, so that nothing of a session outlives a
// restart of the machine. The address is deleted (quietly) before it is added: a
// session leaves it, as it leaves the IPv4 one, and adding it twice fails.
inline constexpr char kDeleteAdapterAddress6Command[] =
    "netsh interface ipv6 delete address interface=\"Norvane\" address=fd8e:5a3c:41d7:85::2";
inline constexpr char kAddAdapterAddress6Command[] =
    "netsh interface ipv6 add address interface=\"Norvane\" address=fd8e:5a3c:41d7:85::2/64 store=active";
inline constexpr char kInterfaceMetric6Command[] = "netsh interface ipv6 set interface interface=\"Norvane\" metric=1";
inline constexpr char kAddDefaultRoute6Command[] =
    "netsh interface ipv6 add route prefix=::/0 interface=\"Norvane\" metric=1 store=active";
inline constexpr char kDeleteDefaultRoute6Command[] = "netsh interface ipv6 delete route prefix=::/0 interface=\"Norvane\"";
// The route table as netsh shows it, where IP Helper shows no IPv6 routes.
inline constexpr char kShowRoutes6Command[] = "netsh interface ipv6 show route";

static_assert(names::Mentions(kDeleteAdapterAddress6Command, names::kAdapterAddress6) &&
              names::Mentions(kAddAdapterAddress6Command, names::kAdapterAddress6) &&
              names::Mentions(kAddAdapterAddress6Command, "::2/64 ") &&
              names::kAdapterPrefixLength6 == 64 &&
              names::Mentions(kDeleteAdapterAddress6Command, names::kAdapterName) &&
              names::Mentions(kAddAdapterAddress6Command, names::kAdapterName) &&
              names::Mentions(kInterfaceMetric6Command, names::kAdapterName) &&
              names::Mentions(kAddDefaultRoute6Command, names::kAdapterName) &&
              names::Mentions(kDeleteDefaultRoute6Command, names::kAdapterName));

static_assert(names::Mentions(kEnableAdapterCommand, names::kAdapterName) &&
              names::Mentions(kSetAdapterAddressCommand, names::kAdapterName) &&
              names::Mentions(kSetAdapterAddressCommand, names::kAdapterAddress) &&
              names::Mentions(kSetAdapterAddressCommand, names::kAdapterMask) &&
              names::Mentions(kInterfaceMetricCommand, names::kAdapterName) &&
              names::Mentions(kAddDefaultRouteCommand, names::kAdapterName) &&
              names::Mentions(kAddDefaultRouteCommand, names::kTunnelGateway) &&
              names::Mentions(kDeleteDefaultRouteCommand, names::kAdapterName) &&
              names::Mentions(kSetPrimaryDnsCommand, names::kAdapterName) &&
              names::Mentions(kSetPrimaryDnsCommand, names::kPrimaryDnsServer) &&
              names::Mentions(kAddSecondDnsCommand, names::kAdapterName) &&
              names::Mentions(kAddSecondDnsCommand, names::kSecondDnsServer) &&
              names::Mentions(kDeleteDnsCommand, names::kAdapterName));

// "route DELETE " + address
std::string RouteDeleteCommand(const std::string& address);
// "route ADD " + address + " MASK 255.255.255.255 " + gateway + " METRIC 1"
std::string HostRouteAddCommand(const std::string& address, const std::string& gateway);
// "route ADD " + network + " MASK " + mask + " " + gateway + " METRIC 1"
std::string SubnetRouteAddCommand(const std::string& network, const std::string& mask, const std::string& gateway);
// The host route of an IPv6 server through the physical IPv6 gateway, on the
// gateway's interface (by index: IPv6 gateways are mostly link-local addresses,
// which mean something only on their interface), and its removal.
std::string HostRoute6AddCommand(const std::string& address, std::uint32_t if_index, const std::string& gateway);
std::string HostRoute6DeleteCommand(const std::string& address, std::uint32_t if_index);
std::string ProxyShareDeleteCommand();
std::string ProxyShareAddCommand(const std::vector<std::int32_t>& ports);
// Ports in decimal joined with "," ("1080,8080").
std::string JoinPorts(const std::vector<std::int32_t>& ports);

// Four groups of one to three digits joined by dots; the range is not checked.
bool IsIPv4Literal(const std::string& text);

// True for 0.0.0.0 written in any of the forms the literal test accepts
// ("0.00.000.0"). No bypass route may be made for it: "route DELETE 0.0.0.0"
// removes every default route of the machine, the physical one included, and
// cleanup would repeat that after the session. DNS filters answer blocked names
// with 0.0.0.0, so a panel host or direct domain can resolve to it.
bool IsUnspecifiedIPv4(const std::string& text);

// The host of a bypass entry: the rest after "domain:" or "full:", the entry itself
// when it has no colon, else empty (other rule kinds, IPv6 literals, host:port).
std::string HostFromBypassEntry(const std::string& entry);

struct BypassSubnet {
  enum class Kind { kRoute, kMalformed, kNotIpv4 } kind = Kind::kMalformed;
  std::string network;
  std::string mask;
};
// "N/len" or "N": the network and the mask of its route. Lengths 8, 16, 24 and 32
// have their own masks; any other length (and no length) gives a single-host route.
BypassSubnet ParseBypassSubnet(const std::string& entry);

using CommandRunner = std::function<bool(const std::string& command, std::uint32_t timeout_ms, bool log_failure)>;

struct BypassDeps {
  CommandRunner run;
  // Every IPv4 address of a name, as dotted text, in resolver order; empty when
  // the name does not resolve.
  std::function<std::vector<std::string>(const std::string& host)> resolve_all;
  std::function<std::string()> find_physical_gateway;
  log::Sink* log = nullptr;  // progress and tunnel-log lines; null: the process-wide sink
  // Told each host-route address before its "route ADD" runs (the session journal
  // records it there); may be empty.
  std::function<void(const std::string& address)> before_host_route;
  // True once the session is being stopped: no further route is begun. May be empty.
  std::function<bool()> stopped;
};

// The VpnService fields that bypass routing reads and writes.
struct BypassSession {
  std::string& physical_gateway;
  const std::string& server_bypass_ip;
  std::vector<std::string>& bypass_routes;
  const std::vector<std::string>& bypass_subnets;
};

// A bypass entry's host and its addresses (never 0.0.0.0), resolved through
// `deps`; nothing, with its tunnel-log line, when the entry gives no route.
struct HostBypass {
  std::string host;
  std::vector<std::string> addresses;
};
std::optional<HostBypass> ResolveHostBypass(const std::string& entry, const BypassDeps& deps);
// The host routes of a resolved entry, through the session's physical gateway.
void AddHostBypassRoutes(BypassSession& session, const HostBypass& bypass, const BypassDeps& deps);
// Both of the above.
void AddHostBypass(BypassSession& session, const std::string& entry, const BypassDeps& deps);
void AddLanBypassRoutes(BypassSession& session, const BypassDeps& deps);

void DeleteProxyShareFirewallRule(const CommandRunner& run);
void OpenProxyShareFirewall(const std::vector<std::int32_t>& share_proxy_ports, const CommandRunner& run);

#ifdef _WIN32
// getaddrinfo and FindPhysicalGateway, with the given command runner
// (RunHiddenCommand in the engine); lines go to the process-wide sink.
BypassDeps SystemBypassDeps(CommandRunner run);
// The host itself when it is an IPv4 literal, else the first IPv4 address that
// getaddrinfo lists for it, else empty.
std::string ResolveServerIPv4(const std::string& host);
// Every IPv4 address getaddrinfo lists for the name, in its order.
std::vector<std::string> ResolveAllIPv4(const std::string& host);
// Every IPv6 address getaddrinfo lists for the name, in its order, canonical.
std::vector<std::string> ResolveAllIPv6(const std::string& host);
#endif

}  // namespace norvane::vpn
