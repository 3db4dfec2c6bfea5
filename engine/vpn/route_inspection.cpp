/*
 * Answers questions about the tunnel adapter and the IPv4 and IPv6 route tables, and writes the
 * connect diagnostics report to the tunnel log. Pure helpers decide over plain rows: dotted-text
 * parsing, gateway choice, metric comparison and netsh text parsing. The functions taking a
 * NetworkTables read fresh rows on each call, look up the tunnel's interface index through the
 * IPv4 adapter listing, and hand both to those helpers. Where the primary source shows nothing,
 * they fall back to text: ipconfig for the IPv4 gateway, and netsh for IPv6 rows. No state is kept
 * between calls, so a report made of several questions reads the tables several times.
 */
#include "engine/vpn/route_inspection.h"

#include <algorithm>
#include <cstring>
#include <regex>
#include <sstream>

#include "engine/log/tunnel_log.h"
#include "engine/names.h"

namespace norvane::vpn {
namespace {

// The largest 32-bit unsigned value. It starts every minimum search, so any real metric beats it,
// and a row carrying it is never picked as a gateway.
constexpr std::uint32_t kNoMetric = 4294967295u;

// Parsed again on each call; it compares against next hops in the same network byte order the rows
// use.
std::uint32_t TunnelGatewayValue() { return *ParseIpv4(names::kTunnelGateway); }

// The match is exact and case-sensitive. A row whose friendly name was null never matches,
// whatever its stored text.
bool IsTunnelAdapter(const AdapterRow& adapter) {
  return adapter.has_friendly_name && adapter.friendly_name == names::kAdapterNameW;
}

const char* YesNo(bool value) { return value ? "yes" : "no"; }

// Diagnostics lines that spell fixed names.
constexpr char kBestRouteFailedLine[] = "diag: GetBestRoute(1.0.0.1) failed err=";
constexpr char kBestRouteLine[] = "diag: best_route 1.0.0.1 via ";
constexpr char kAdapterAddressLine[] = "diag: adapter_ip_10.0.85.2=";
constexpr char kDefaultListedLine[] = "diag: default_listed_Norvane=";
constexpr char kBestRouteViaLine[] = "diag: best_route_via_Norvane=";
// Checked at compile time: each fixed diagnostics line must mention the name constant it spells,
// so changing a name in names without updating these lines stops the build.
static_assert(names::Mentions(kBestRouteFailedLine, names::kBestRouteProbe) &&
              names::Mentions(kBestRouteLine, names::kBestRouteProbe) &&
              names::Mentions(kAdapterAddressLine, names::kAdapterAddress) &&
              names::Mentions(kDefaultListedLine, names::kAdapterName) &&
              names::Mentions(kBestRouteViaLine, names::kAdapterName));

}  // namespace

std::optional<std::uint32_t> ParseIpv4(const std::string& text) {
  unsigned char bytes[4];
  size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    unsigned value = 0;
    size_t digits = 0;
    // The cap at four digits keeps value from overflowing on a long digit run. "1234" stops after
    // four digits and is then refused as too long.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && digits < 4) {
      value = value * 10 + static_cast<unsigned>(text[pos] - '0');
      ++pos;
      ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255) return std::nullopt;
    // inet_pton refuses leading zeros ("01").
    if (digits > 1 && text[pos - digits] == '0') return std::nullopt;
    bytes[part] = static_cast<unsigned char>(value);
  }
  if (pos != text.size()) return std::nullopt;
  std::uint32_t address;
  // Copying the bytes, rather than shifting them into place, keeps the in-memory order that the IP
  // Helper rows use.
  std::memcpy(&address, bytes, 4);
  return address;
}

// The reverse of ParseIpv4: prints the four bytes in memory order.
std::string Ipv4ToText(std::uint32_t address) {
  unsigned char bytes[4];
  std::memcpy(bytes, &address, 4);
  return std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." + std::to_string(bytes[2]) +
         "." + std::to_string(bytes[3]);
}

// Only the first match counts. The pattern needs at least one whitespace character after the colon
// and then four dot-separated groups of 1 to 3 digits; the regex is built once and shared by all
// calls.
std::string GatewayFromIpconfig(const std::string& output) {
  static const std::regex pattern(
      "Default Gateway[^:]*:[\\s]+(\\d{1,3}\\.\\d{1,3}\\.\\d{1,3}\\.\\d{1,3})", std::regex::ECMAScript);
  std::smatch match;
  if (std::regex_search(output, match, pattern)) return match[1].str();
  return {};
}

// A default route has both destination and mask zero; the next hop is not looked at.
bool IsDefaultRoute(const RouteRow& row) { return row.dest == 0 && row.mask == 0; }

// Either test is enough. A next hop equal to the tunnel gateway counts on any interface. The
// interface test is skipped when tunnel_if is 0, so rows reporting index 0 are not taken for the
// tunnel.
bool GoesViaTunnel(const RouteRow& row, std::uint32_t tunnel_if) {
  return row.next_hop == TunnelGatewayValue() || (tunnel_if != 0 && row.if_index == tunnel_if);
}

// A candidate must be a default route with a non-zero next hop (on-link rows are excluded),
// neither the tunnel gateway nor the tunnel's interface, and a metric below kNoMetric. Because the
// comparison is strict, metrics 35 then 25 pick the second row, while 25 then 25 keep the first.
std::optional<std::uint32_t> PickPhysicalGateway(const std::vector<RouteRow>& rows, std::uint32_t tunnel_if) {
  const std::uint32_t tunnel_gateway = TunnelGatewayValue();
  const RouteRow* best = nullptr;
  for (const RouteRow& row : rows) {
    if (!IsDefaultRoute(row) || row.next_hop == 0 || row.next_hop == tunnel_gateway) continue;
    if (tunnel_if != 0 && row.if_index == tunnel_if) continue;
    if (row.metric == kNoMetric) continue;
    if (best == nullptr || row.metric < best->metric) best = &row;
  }
  if (best == nullptr) return std::nullopt;
  return best->next_hop;
}

// The minimum is taken over every default row, the tunnel's included, and the tie goes to the
// tunnel. Physical 5 with tunnel 5 wins; physical 4 with tunnel 5 loses; with no tunnel default
// row the answer is false.
bool TunnelMetricWins(const std::vector<RouteRow>& rows, std::uint32_t tunnel_if) {
  std::uint32_t all_min = kNoMetric;
  std::uint32_t tunnel_min = kNoMetric;
  bool tunnel_seen = false;
  for (const RouteRow& row : rows) {
    if (!IsDefaultRoute(row)) continue;
    if (row.metric < all_min) all_min = row.metric;
    if (GoesViaTunnel(row, tunnel_if)) {
      tunnel_seen = true;
      if (row.metric < tunnel_min) tunnel_min = row.metric;
    }
  }
  return tunnel_seen && tunnel_min <= all_min;
}

// True on the first default row via the tunnel, whatever its metric.
bool TunnelDefaultListed(const std::vector<RouteRow>& rows, std::uint32_t tunnel_if) {
  for (const RouteRow& row : rows) {
    if (IsDefaultRoute(row) && GoesViaTunnel(row, tunnel_if)) return true;
  }
  return false;
}

namespace {

// Limiting the text to 10 digits keeps any accepted value within what stoull holds, so the
// conversions in ParseNetshIpv6Routes cannot throw.
bool AllDigits(const std::string& text) {
  return !text.empty() && text.size() <= 10 && text.find_first_not_of("0123456789") == std::string::npos;
}

// "address/length" with a length of 0..128.
bool ParsePrefix6(const std::string& text, Route6Row& row) {
  // The text is split at the first slash; a prefix without a length is refused.
  const std::size_t slash = text.find('/');
  if (slash == std::string::npos) return false;
  const std::string length = text.substr(slash + 1);
  // The three-digit check runs before stoul, so the conversion only ever sees values up to 999,
  // and anything above 128 is refused.
  if (!AllDigits(length) || length.size() > 3 || std::stoul(length) > 128) return false;
  const auto prefix = recovery::ParseIpv6(text.substr(0, slash));
  if (!prefix) return false;
  row.prefix = *prefix;
  row.length = static_cast<int>(std::stoul(length));
  return true;
}

}  // namespace

// Each line is split on whitespace into at most six fields. A line counts only if Met and Idx are
// all digits and Prefix parses, which drops the header ("Met" is not digits), the dashed rule and
// short lines such as "Ok.". Only the first word of an interface name with spaces is kept.
std::vector<Route6Row> ParseNetshIpv6Routes(const std::string& output) {
  std::vector<Route6Row> rows;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string field; fields >> field && f.size() < 6;) f.push_back(field);
    if (f.size() < 6 || !AllDigits(f[2]) || !AllDigits(f[4])) continue;
    Route6Row row;
    if (!ParsePrefix6(f[3], row)) continue;
    // Keeps the low 32 bits of values that do not fit the field.
    row.metric = static_cast<std::uint32_t>(std::stoull(f[2]) & 0xFFFFFFFFu);
    row.if_index = static_cast<std::uint32_t>(std::stoull(f[4]) & 0xFFFFFFFFu);
    // The last column is a gateway ("fe80::1", possibly with its zone) or, for an
    // on-link route, the interface's name.
    std::string gateway = f[5];
    // Drops a zone, so "fe80::1%2" becomes "fe80::1"; with no '%' present, find gives npos and the
    // whole text stays.
    gateway = gateway.substr(0, gateway.find('%'));
    // A name such as "Norvane" does not parse, so next_hop stays all zero, which marks the route
    // as on-link.
    if (const auto next_hop = recovery::ParseIpv6(gateway)) row.next_hop = *next_hop;
    rows.push_back(row);
  }
  return rows;
}

// The caller never gets an empty vector. An IP Helper read that succeeds with zero rows is treated
// like a failed one, and netsh output that yields no rows gives an empty optional too.
std::optional<std::vector<Route6Row>> ReadIpv6Routes(NetworkTables& tables, bool tool_fallback) {
  std::vector<Route6Row> rows;
  if (tables.Ipv6Routes(rows) == TableRead::kOk && !rows.empty()) return rows;
  if (!tool_fallback) return std::nullopt;
  const std::optional<std::string> output = tables.Ipv6RouteToolOutput();
  if (!output) return std::nullopt;
  rows = ParseNetshIpv6Routes(*output);
  if (rows.empty()) return std::nullopt;
  return rows;
}

// The prefix length alone decides; the prefix bytes are not checked.
bool IsIpv6DefaultRoute(const Route6Row& row) { return row.length == 0; }

// Uses the same filters as the IPv4 pick, plus a rule that interface index 0 is skipped; ties keep
// the earlier row. The interface index is returned along with the text, because a link-local next
// hop is only meaningful on its interface.
std::optional<Ipv6Gateway> PickPhysicalIpv6Gateway(const std::vector<Route6Row>& rows, std::uint32_t tunnel_if) {
  const Route6Row* best = nullptr;
  for (const Route6Row& row : rows) {
    if (!IsIpv6DefaultRoute(row) || row.next_hop == recovery::Ipv6Bytes{} || row.if_index == 0) continue;
    if (tunnel_if != 0 && row.if_index == tunnel_if) continue;
    if (row.metric == kNoMetric) continue;
    if (best == nullptr || row.metric < best->metric) best = &row;
  }
  if (best == nullptr) return std::nullopt;
  return Ipv6Gateway{recovery::Ipv6ToText(best->next_hop), best->if_index};
}

// Unlike the IPv4 check, only the interface marks a row as the tunnel's. With tunnel_if 0, every
// default route counts as another one, so the answer can only be kLoses or kNone. A tie goes to
// the tunnel: physical 5 with tunnel 5 is kWins, physical 4 with tunnel 5 is kLoses.
Ipv6Default Ipv6TunnelDefault(const std::vector<Route6Row>& rows, std::uint32_t tunnel_if) {
  std::uint32_t other_min = kNoMetric;
  std::uint32_t tunnel_min = kNoMetric;
  bool tunnel_seen = false;
  bool other_seen = false;
  for (const Route6Row& row : rows) {
    if (!IsIpv6DefaultRoute(row)) continue;
    if (tunnel_if != 0 && row.if_index == tunnel_if) {
      tunnel_seen = true;
      tunnel_min = std::min(tunnel_min, row.metric);
    } else {
      other_seen = true;
      other_min = std::min(other_min, row.metric);
    }
  }
  if (tunnel_seen && tunnel_min <= other_min) return Ipv6Default::kWins;
  return other_seen ? Ipv6Default::kLoses : Ipv6Default::kNone;
}

// The netsh fallback is always allowed here. If the adapter has no IPv4 address, the index is 0
// and no interface is excluded.
std::optional<Ipv6Gateway> FindPhysicalIpv6Gateway(NetworkTables& tables) {
  const auto rows = ReadIpv6Routes(tables, true);
  if (!rows) return std::nullopt;
  return PickPhysicalIpv6Gateway(*rows, GetTunnelInterfaceIndex(tables));
}

// Uses the IPv4 listing, so a tunnel adapter without an IPv4 address is not listed there. The
// first adapter matching the name wins; a failed listing or no match gives 0.
std::uint32_t GetTunnelInterfaceIndex(NetworkTables& tables) {
  auto adapters = tables.Adapters(AdapterListing::kIpv4);
  if (!adapters) return 0;
  for (const AdapterRow& adapter : *adapters) {
    if (IsTunnelAdapter(adapter)) return adapter.if_index;
  }
  return 0;
}

// The full listing also shows an adapter with no address, so a disconnected tunnel adapter still
// counts as present.
bool IsAdapterPresent(NetworkTables& tables) {
  auto adapters = tables.Adapters(AdapterListing::kAllInterfaces);
  if (!adapters) return false;
  for (const AdapterRow& adapter : *adapters) {
    if (IsTunnelAdapter(adapter)) return true;
  }
  return false;
}

// True when any IPv4 address on any adapter with the tunnel's name equals names::kAdapterAddress.
bool AdapterHasTunnelAddress(NetworkTables& tables) {
  auto adapters = tables.Adapters(AdapterListing::kIpv4);
  if (!adapters) return false;
  const std::uint32_t wanted = *ParseIpv4(names::kAdapterAddress);
  for (const AdapterRow& adapter : *adapters) {
    if (!IsTunnelAdapter(adapter)) continue;
    for (std::uint32_t address : adapter.ipv4_addresses) {
      if (address == wanted) return true;
    }
  }
  return false;
}

// The route table comes first. If the read fails or no row qualifies, the gateway is taken from
// ipconfig text, and a log line is written only when that text gives one. The answer is empty when
// both sources fail.
std::string FindPhysicalGateway(NetworkTables& tables) {
  std::vector<RouteRow> rows;
  if (tables.Ipv4Routes(rows) == TableRead::kOk) {
    // The adapter listing is read only after a successful route read, to learn which interface to
    // exclude.
    if (auto gateway = PickPhysicalGateway(rows, GetTunnelInterfaceIndex(tables))) return Ipv4ToText(*gateway);
  }
  auto output = tables.IpconfigOutput();
  if (!output) return {};
  std::string gateway = GatewayFromIpconfig(*output);
  if (!gateway.empty()) log::WriteTunnelLog("diag: gateway from ipconfig fallback=" + gateway);
  return gateway;
}

// A failed route read answers false, never an error.
bool DefaultRouteMetricWins(NetworkTables& tables) {
  std::uint32_t tunnel_if = GetTunnelInterfaceIndex(tables);
  std::vector<RouteRow> rows;
  if (tables.Ipv4Routes(rows) != TableRead::kOk) return false;
  return TunnelMetricWins(rows, tunnel_if);
}

bool DefaultRouteViaTunnelListed(NetworkTables& tables) {
  std::uint32_t tunnel_if = GetTunnelInterfaceIndex(tables);
  std::vector<RouteRow> rows;
  if (tables.Ipv4Routes(rows) != TableRead::kOk) return false;
  return TunnelDefaultListed(rows, tunnel_if);
}

// Asks the system for its chosen route to the probe address and logs that route before deciding.
// An error is logged and answers false. A route counts as the tunnel's by its interface (only when
// the index is known) or by a next hop equal to the tunnel gateway.
bool BestRouteViaTunnel(NetworkTables& tables) {
  std::uint32_t tunnel_if = GetTunnelInterfaceIndex(tables);
  BestRouteAnswer best = tables.BestRoute(*ParseIpv4(names::kBestRouteProbe));
  if (best.error != 0) {
    log::WriteTunnelLog(kBestRouteFailedLine + std::to_string(best.error) +
                   " (ignored if table metric wins)");
    return false;
  }
  log::WriteTunnelLog(kBestRouteLine + Ipv4ToText(best.row.next_hop) +
                 " if=" + std::to_string(best.row.if_index) + " metric=" + std::to_string(best.row.metric));
  return (tunnel_if != 0 && best.row.if_index == tunnel_if) || best.row.next_hop == TunnelGatewayValue();
}

// A table that cannot be read answers false.
bool HasIPv6DefaultRoute(NetworkTables& tables) { return tables.HasIpv6DefaultRoute().value_or(false); }

// The two kinds of read failure each write one distinct line and nothing else. On success, every
// default row is logged in table order, followed by the count, even when it is zero.
void LogDefaultRoutes(NetworkTables& tables) {
  std::vector<RouteRow> rows;
  switch (tables.Ipv4Routes(rows)) {
    case TableRead::kSizeFailed:
      log::WriteTunnelLog("diag: GetIpForwardTable size failed");
      return;
    case TableRead::kFailed:
      log::WriteTunnelLog("diag: GetIpForwardTable failed");
      return;
    case TableRead::kOk:
      break;
  }
  unsigned count = 0;
  for (const RouteRow& row : rows) {
    if (!IsDefaultRoute(row)) continue;
    log::WriteTunnelLog("diag: IPv4 default via " + Ipv4ToText(row.next_hop) + " if=" + std::to_string(row.if_index) +
                   " metric=" + std::to_string(row.metric));
    ++count;
  }
  log::WriteTunnelLog("diag: IPv4 default route count=" + std::to_string(count));
}

// The report lines come in a fixed order, and each question reads the tables again. The physical
// gateway is taken from the caller rather than looked up, and the server line is written only when
// an address is given.
void LogConnectDiagnostics(NetworkTables& tables, const std::string& physical_gateway,
                           const std::string& server_address) {
  log::WriteTunnelLog("=== connect diagnostics begin ===");
  log::WriteTunnelLog(std::string("diag: adapter_listed=") + YesNo(IsAdapterPresent(tables)));
  log::WriteTunnelLog(std::string(kAdapterAddressLine) + YesNo(AdapterHasTunnelAddress(tables)));
  log::WriteTunnelLog(std::string(kDefaultListedLine) + YesNo(DefaultRouteViaTunnelListed(tables)));
  log::WriteTunnelLog(std::string("diag: default_metric_wins=") + YesNo(DefaultRouteMetricWins(tables)));
  // BestRouteViaTunnel writes its own route or failure line, so that line falls between the metric
  // line and the best_route_via line.
  bool best = BestRouteViaTunnel(tables);
  log::WriteTunnelLog(std::string(kBestRouteViaLine) + YesNo(best));
  log::WriteTunnelLog(std::string("diag: ipv6_default_present=") + YesNo(HasIPv6DefaultRoute(tables)));
  log::WriteTunnelLog("diag: physical_gateway=" + (physical_gateway.empty() ? std::string("(empty)") : physical_gateway));
  if (!server_address.empty()) log::WriteTunnelLog("diag: server_bypass_ip=" + server_address);
  LogDefaultRoutes(tables);
  log::WriteTunnelLog("=== connect diagnostics end ===");
}

}  // namespace norvane::vpn
