#pragma once
// Read-only questions about the "Norvane" adapter and the IPv4 route table, and the
// connect diagnostics report. The connect sequence trusts these answers, never the
// exit codes of netsh or route.
//
// Each question exists twice: with a NetworkTables (portable, tested against table
// fakes) and without arguments, reading the system's tables through the IP Helper
// API (Windows only). Every call reads fresh tables and keeps no state.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/vpn/network_tables.h"

namespace norvane::vpn {

// Dotted text <-> 32-bit value in network byte order (inet_pton / inet_ntop rules:
// four decimal numbers of at most 0..255, nothing else).
std::optional<std::uint32_t> ParseIpv4(const std::string& text);
std::string Ipv4ToText(std::uint32_t address);

// The first "Default Gateway ... : a.b.c.d" of English ipconfig output, or empty.
std::string GatewayFromIpconfig(const std::string& output);

// Decisions over a route table; `tunnel_if` is the tunnel's interface index (0 when
// unknown). A default route goes via the tunnel when its next hop is 10.0.85.1 or
// its interface is the tunnel's.
bool IsDefaultRoute(const RouteRow& row);
bool GoesViaTunnel(const RouteRow& row, std::uint32_t tunnel_if);
// Next hop of the physical default route with the lowest metric (earlier row wins a
// tie), or empty optional when no row qualifies.
std::optional<std::uint32_t> PickPhysicalGateway(const std::vector<RouteRow>& rows, std::uint32_t tunnel_if);
bool TunnelMetricWins(const std::vector<RouteRow>& rows, std::uint32_t tunnel_if);
bool TunnelDefaultListed(const std::vector<RouteRow>& rows, std::uint32_t tunnel_if);

// IPv6. The rows of "netsh interface ipv6 show route" (columns Publish, Type,
// Met, Prefix, Idx, Gateway/Interface Name; headers and other lines skipped).
std::vector<Route6Row> ParseNetshIpv6Routes(const std::string& output);
// The IPv6 route table where the system shows it: IP Helper's rows, or, only
// with `tool_fallback` and when IP Helper shows no row at all, netsh's. Empty
// optional when neither shows a row (Wine shows none through IP Helper).
std::optional<std::vector<Route6Row>> ReadIpv6Routes(NetworkTables& tables, bool tool_fallback);
bool IsIpv6DefaultRoute(const Route6Row& row);
struct Ipv6Gateway {
  std::string next_hop;  // canonical text, possibly link-local
  std::uint32_t if_index = 0;
};
// The physical IPv6 default route with the lowest metric (earlier row wins a
// tie): not on the tunnel's interface and with a next hop.
std::optional<Ipv6Gateway> PickPhysicalIpv6Gateway(const std::vector<Route6Row>& rows, std::uint32_t tunnel_if);
// Whether the IPv6 default route on the tunnel's interface wins: kWins when it
// is listed with a metric no other IPv6 default route beats, kLoses when another
// one is listed and ours is missing or beaten, kNone when there is no IPv6
// default route at all.
enum class Ipv6Default { kWins, kLoses, kNone };
Ipv6Default Ipv6TunnelDefault(const std::vector<Route6Row>& rows, std::uint32_t tunnel_if);

std::uint32_t GetTunnelInterfaceIndex(NetworkTables& tables);
bool IsAdapterPresent(NetworkTables& tables);
bool AdapterHasTunnelAddress(NetworkTables& tables);
std::string FindPhysicalGateway(NetworkTables& tables);
bool DefaultRouteMetricWins(NetworkTables& tables);
bool DefaultRouteViaTunnelListed(NetworkTables& tables);
bool BestRouteViaTunnel(NetworkTables& tables);
bool HasIPv6DefaultRoute(NetworkTables& tables);
// The physical IPv6 gateway from the table where the system shows it (netsh
// where IP Helper shows nothing); empty optional when there is none to see.
std::optional<Ipv6Gateway> FindPhysicalIpv6Gateway(NetworkTables& tables);
void LogDefaultRoutes(NetworkTables& tables);
void LogConnectDiagnostics(NetworkTables& tables, const std::string& physical_gateway,
                           const std::string& server_address);

#ifdef _WIN32
// The system's tables through the IP Helper API.
NetworkTables& SystemNetworkTables();

std::wstring Utf8ToWide(const std::string& text);
std::uint32_t GetTunnelInterfaceIndex();
bool IsAdapterPresent();
bool AdapterHasTunnelAddress();
std::string FindPhysicalGateway();
bool DefaultRouteMetricWins();
bool DefaultRouteViaTunnelListed();
bool BestRouteViaTunnel();
bool HasIPv6DefaultRoute();
void LogDefaultRoutes();
void LogConnectDiagnostics(const std::string& physical_gateway, const std::string& server_address);
#endif

}  // namespace norvane::vpn
