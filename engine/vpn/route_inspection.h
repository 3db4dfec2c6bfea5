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

std::uint32_t GetTunnelInterfaceIndex(NetworkTables& tables);
bool IsAdapterPresent(NetworkTables& tables);
bool AdapterHasTunnelAddress(NetworkTables& tables);
std::string FindPhysicalGateway(NetworkTables& tables);
bool DefaultRouteMetricWins(NetworkTables& tables);
bool DefaultRouteViaTunnelListed(NetworkTables& tables);
bool BestRouteViaTunnel(NetworkTables& tables);
bool HasIPv6DefaultRoute(NetworkTables& tables);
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
