/*
 * Builds the route and firewall command texts and applies bypass routes only through the functions
 * held in BypassDeps, so the logic never touches the system itself. A host entry goes through
 * HostFromBypassEntry and ResolveHostBypass to a list of addresses, then AddHostBypassRoutes
 * deletes and re-adds a host route for each one via the physical gateway and records it in
 * session.bypass_routes. LAN subnets are parsed by ParseBypassSubnet and routed the same way by
 * AddLanBypassRoutes, but they are not recorded. The gateway is looked up once and kept in the
 * caller-owned field that BypassSession refers to, and the stopped callback is checked before each
 * route so that a stopping session begins no new one.
 */
#include "engine/vpn/bypass_routes.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <optional>
#include <regex>

#include "engine/log/tunnel_log.h"

namespace norvane::vpn {
namespace {

// Prefixes stripped by HostFromBypassEntry; an entry that is only a prefix has no host after it
// and ends up empty through the colon check.
constexpr char kDomainPrefix[] = "domain:";
constexpr char kFullPrefix[] = "full:";

bool Contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Uses the injected sink when one is set, else the process-wide log, so tests can capture the
// lines.
void ErrLine(const BypassDeps& deps, const std::string& line) {
  if (deps.log != nullptr) {
    deps.log->WriteErrorLine(line);
  } else {
    log::WriteErrorLine(line);
  }
}

void TunnelLine(const BypassDeps& deps, const std::string& line) {
  if (deps.log != nullptr) {
    deps.log->WriteTunnelLine(line);
  } else {
    log::WriteTunnelLog(line);
  }
}

// An empty stopped function counts as never stopped; the first operand keeps an empty
// std::function from being called.
bool Stopped(const BypassDeps& deps) { return deps.stopped && deps.stopped(); }

// The stored gateway, or a fresh look-up that is then stored for the session.
std::string SessionGateway(BypassSession& session, const BypassDeps& deps) {
  // The cached gateway wins, so a session does at most one successful look-up.
  if (!session.physical_gateway.empty()) return session.physical_gateway;
  // Without a look-up function the gateway is empty and callers skip their routes.
  std::string gateway = deps.find_physical_gateway ? deps.find_physical_gateway() : std::string();
  // Only a non-empty answer is stored, so a failed look-up is tried again on the next call.
  if (!gateway.empty()) session.physical_gateway = gateway;
  return gateway;
}

// strtol-like: leading white space, optional sign, digits, rest ignored. Empty
// optional when there are no digits or the value leaves the 32-bit range.
std::optional<long long> ParsePrefixLength(const std::string& text) {
  size_t pos = 0;
  while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) negative = text[pos++] == '-';
  long long value = 0;
  size_t digits = 0;
  for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos, ++digits) {
    value = value * 10 + (text[pos] - '0');
    // Capping at INT_MAX + 1 inside the loop keeps value from overflowing on long digit runs and
    // still lets "-2147483648" pass; for "99999999999" the tenth digit gives 9999999999 and the
    // parse stops with nothing.
    if (value > static_cast<long long>(INT_MAX) + 1) return std::nullopt;
  }
  // "/" or "/abc" has no digits and becomes a malformed subnet.
  if (digits == 0) return std::nullopt;
  if (negative) value = -value;
  // After the sign is applied, "+2147483648" is out of range while "-2147483648" is kept.
  if (value > INT_MAX || value < INT_MIN) return std::nullopt;
  return value;
}

}  // namespace

std::string RouteDeleteCommand(const std::string& address) { return "route DELETE " + address; }

std::string HostRouteAddCommand(const std::string& address, const std::string& gateway) {
  return "route ADD " + address + " MASK 255.255.255.255 " + gateway + " METRIC 1";
}

std::string SubnetRouteAddCommand(const std::string& network, const std::string& mask, const std::string& gateway) {
  return "route ADD " + network + " MASK " + mask + " " + gateway + " METRIC 1";
}

// The /128 prefix makes the route cover the single address.
std::string HostRoute6AddCommand(const std::string& address, std::uint32_t if_index, const std::string& gateway) {
  return "netsh interface ipv6 add route prefix=" + address + "/128 interface=" + std::to_string(if_index) +
         " nexthop=" + gateway + " metric=1 store=active";
}

std::string HostRoute6DeleteCommand(const std::string& address, std::uint32_t if_index) {
  return "netsh interface ipv6 delete route prefix=" + address + "/128 interface=" + std::to_string(if_index);
}

std::string ProxyShareDeleteCommand() {
  return std::string("netsh advfirewall firewall delete rule name=\"") + names::kProxyShareRuleName + "\"";
}

std::string JoinPorts(const std::vector<std::int32_t>& ports) {
  std::string joined;
  for (size_t i = 0; i < ports.size(); ++i) {
    // Commas go only between ports, so an empty list gives an empty string.
    if (i > 0) joined += ',';
    joined += std::to_string(ports[i]);
  }
  return joined;
}

std::string ProxyShareAddCommand(const std::vector<std::int32_t>& ports) {
  return std::string("netsh advfirewall firewall add rule name=\"") + names::kProxyShareRuleName +
         "\" dir=in action=allow protocol=TCP localport=" + JoinPorts(ports) +
         " profile=private,domain remoteip=LocalSubnet";
}

bool IsIPv4Literal(const std::string& text) {
  // Compiled once on first use; the anchors make any leading or trailing character, even a space
  // or newline, fail the match.
  static const std::regex pattern("^\\d{1,3}\\.\\d{1,3}\\.\\d{1,3}\\.\\d{1,3}$", std::regex::ECMAScript);
  return std::regex_match(text, pattern);
}

bool IsUnspecifiedIPv4(const std::string& text) {
  return IsIPv4Literal(text) && text.find_first_not_of("0.") == std::string::npos;
}

std::string HostFromBypassEntry(const std::string& entry) {
  const std::string domain = kDomainPrefix;
  const std::string full = kFullPrefix;
  // The size test requires at least one character after the prefix; "domain:" alone falls through
  // to the colon check and gives empty.
  if (entry.size() > domain.size() && entry.compare(0, domain.size(), domain) == 0) return entry.substr(domain.size());
  if (entry.size() > full.size() && entry.compare(0, full.size(), full) == 0) return entry.substr(full.size());
  // Any other colon marks a rule kind such as "geosite:cn", a host:port or an IPv6 literal, none
  // of which can get a host route.
  if (entry.find(':') != std::string::npos) return {};
  return entry;
}

BypassSubnet ParseBypassSubnet(const std::string& entry) {
  BypassSubnet subnet;
  subnet.network = entry;
  // Defaults for an entry with no slash: the whole entry is the network of a single-host route.
  subnet.mask = "255.255.255.255";
  size_t slash = entry.find('/');
  if (slash != std::string::npos) {
    subnet.network = entry.substr(0, slash);
    auto length = ParsePrefixLength(entry.substr(slash + 1));
    if (!length) {
      subnet.kind = BypassSubnet::Kind::kMalformed;
      return subnet;
    }
    switch (*length) {
      case 8: subnet.mask = "255.0.0.0"; break;
      case 16: subnet.mask = "255.255.0.0"; break;
      case 24: subnet.mask = "255.255.255.0"; break;
      default: subnet.mask = "255.255.255.255"; break;
    }
  }
  // Decided on the network text alone, and only once the length has parsed, so "fd00::/8" is
  // kNotIpv4 while "x/abc" is kMalformed.
  subnet.kind = IsIPv4Literal(subnet.network) ? BypassSubnet::Kind::kRoute : BypassSubnet::Kind::kNotIpv4;
  return subnet;
}

std::optional<HostBypass> ResolveHostBypass(const std::string& entry, const BypassDeps& deps) {
  HostBypass bypass;
  bypass.host = HostFromBypassEntry(entry);
  if (bypass.host.empty()) {
    // An empty entry is dropped without a log line.
    if (!entry.empty()) TunnelLine(deps, "bypass: no host route possible for '" + entry + "'");
    return std::nullopt;
  }
  // Literals skip resolution entirely.
  if (IsIPv4Literal(bypass.host)) {
    bypass.addresses.push_back(bypass.host);
  } else if (deps.resolve_all) {
    // Duplicates are dropped keeping resolver order: {.1, .2, .1, .9} becomes {.1, .2, .9}.
    for (std::string& address : deps.resolve_all(bypass.host)) {
      if (!Contains(bypass.addresses, address)) bypass.addresses.push_back(std::move(address));
    }
  }
  // Never a route for 0.0.0.0 (see IsUnspecifiedIPv4); a name that only
  // resolves to it counts as unresolved.
  std::erase_if(bypass.addresses, [](const std::string& a) { return IsUnspecifiedIPv4(a); });
  // Also reached when resolution is unavailable or every answer was 0.0.0.0.
  if (bypass.addresses.empty()) {
    TunnelLine(deps, "bypass: could not resolve '" + bypass.host + "'");
    return std::nullopt;
  }
  return bypass;
}

void AddHostBypassRoutes(BypassSession& session, const HostBypass& bypass, const BypassDeps& deps) {
  // Checked before the gateway look-up so a stopping session does no look-up.
  if (Stopped(deps)) return;
  const std::string gateway = SessionGateway(session, deps);
  if (gateway.empty()) {
    TunnelLine(deps, "bypass: no physical gateway, skipping routes for '" + bypass.host + "'");
    return;
  }
  for (const std::string& address : bypass.addresses) {
    if (Stopped(deps)) return;
    // The server's own route and addresses already routed by earlier entries of this session are
    // skipped, so each address is added once.
    if (address == session.server_bypass_ip || Contains(session.bypass_routes, address)) continue;
    // Any route already present for the address is removed first; this run passes false, so its
    // failure is not logged.
    deps.run(RouteDeleteCommand(address), kCommandTimeoutMs, false);
    TunnelLine(deps, "bypass: " + bypass.host + " -> " + address);
    // The callback hears each address before its ADD runs, so the address is known before the
    // route can exist.
    if (deps.before_host_route) deps.before_host_route(address);
    deps.run(HostRouteAddCommand(address, gateway), kCommandTimeoutMs, true);
    // Recorded whatever the command answered, so that cleanup tries to remove it.
    session.bypass_routes.push_back(address);
  }
}

void AddHostBypass(BypassSession& session, const std::string& entry, const BypassDeps& deps) {
  if (const std::optional<HostBypass> bypass = ResolveHostBypass(entry, deps)) {
    AddHostBypassRoutes(session, *bypass, deps);
  }
}

void AddLanBypassRoutes(BypassSession& session, const BypassDeps& deps) {
  // Returns before the gateway look-up when there are no subnets.
  if (session.bypass_subnets.empty()) return;
  const std::string gateway = SessionGateway(session, deps);
  // Unlike the host path, a missing gateway is skipped without a log line.
  if (gateway.empty()) return;
  for (const std::string& entry : session.bypass_subnets) {
    if (Stopped(deps)) return;
    BypassSubnet subnet = ParseBypassSubnet(entry);
    // "0.0.0.0/0" and the like: deleting the route to 0.0.0.0 would take the
    // machine's default route with it, so such an entry is refused as malformed.
    if (subnet.kind == BypassSubnet::Kind::kRoute && IsUnspecifiedIPv4(subnet.network)) {
      subnet.kind = BypassSubnet::Kind::kMalformed;
    }
    // LAN routes are never appended to bypass_routes, so cleanup does not remove them.
    switch (subnet.kind) {
      case BypassSubnet::Kind::kMalformed:
        ErrLine(deps, "VPN Service: skipping malformed bypass subnet: " + entry);
        break;
      case BypassSubnet::Kind::kNotIpv4:
        ErrLine(deps, "VPN Service: skipping non-IPv4 bypass subnet: " + entry);
        break;
      case BypassSubnet::Kind::kRoute: {
        deps.run(RouteDeleteCommand(subnet.network), kCommandTimeoutMs, false);
        std::string command = SubnetRouteAddCommand(subnet.network, subnet.mask, gateway);
        ErrLine(deps, "VPN Service: Adding LAN bypass route: " + command);
        deps.run(command, kCommandTimeoutMs, true);
        break;
      }
    }
  }
}

// The delete runs with log_failure false, so a missing rule is not reported.
void DeleteProxyShareFirewallRule(const CommandRunner& run) { run(ProxyShareDeleteCommand(), kCommandTimeoutMs, false); }

void OpenProxyShareFirewall(const std::vector<std::int32_t>& share_proxy_ports, const CommandRunner& run) {
  // Deleting first replaces the rule as a whole; an empty port list leaves no rule at all.
  DeleteProxyShareFirewallRule(run);
  if (share_proxy_ports.empty()) return;
  // Written to the process-wide log, not to a BypassDeps sink.
  log::WriteTunnelLog("proxy-share: opening firewall for ports " + JoinPorts(share_proxy_ports));
  run(ProxyShareAddCommand(share_proxy_ports), kCommandTimeoutMs, true);
}

}  // namespace norvane::vpn
