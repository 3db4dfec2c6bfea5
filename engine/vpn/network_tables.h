#pragma once
// What route inspection reads from the system, as plain tables. The Win32 side
// (IP Helper) fills them; tests hand in their own. Addresses are IPv4 values in
// network byte order, exactly as the IP Helper rows carry them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/recovery/ipv6_address.h"

namespace norvane::vpn {

struct AdapterRow {
  std::wstring friendly_name;
  bool has_friendly_name = true;  // FriendlyName may be null
  std::uint32_t if_index = 0;
  std::vector<std::uint32_t> ipv4_addresses;  // unicast entries of family AF_INET
};

struct RouteRow {
  std::uint32_t dest = 0;
  std::uint32_t mask = 0;
  std::uint32_t next_hop = 0;
  std::uint32_t if_index = 0;
  std::uint32_t metric = 0;  // dwForwardMetric1
};

// One IPv6 route: prefix and length, next hop (all zero when on-link), interface,
// and the metric that decides between routes (route metric plus the interface's
// metric where the system gives both).
struct Route6Row {
  recovery::Ipv6Bytes prefix{};
  int length = 0;
  recovery::Ipv6Bytes next_hop{};
  std::uint32_t if_index = 0;
  std::uint32_t metric = 0;
};

// Which adapter listing is asked for: IPv4 adapters (flags 28) or every
// interface, also those without any address (family AF_UNSPEC, flags 268).
enum class AdapterListing { kIpv4, kAllInterfaces };

enum class TableRead { kOk, kSizeFailed, kFailed };

struct BestRouteAnswer {
  std::uint32_t error = 0;  // 0: `row` is the best route
  RouteRow row;
};

class NetworkTables {
 public:
  virtual ~NetworkTables() = default;
  // Empty optional when either call of the two-call fetch fails.
  virtual std::optional<std::vector<AdapterRow>> Adapters(AdapterListing listing) = 0;
  // The sorted IPv4 route table; `rows` is left empty unless kOk.
  virtual TableRead Ipv4Routes(std::vector<RouteRow>& rows) = 0;
  virtual BestRouteAnswer BestRoute(std::uint32_t destination) = 0;
  // Empty optional when the IPv6 table cannot be read.
  virtual std::optional<bool> HasIpv6DefaultRoute() = 0;
  // The IPv6 route table through IP Helper (GetIpForwardTable2); `rows` is left
  // empty unless kOk. Wine answers with no rows at all.
  virtual TableRead Ipv6Routes(std::vector<Route6Row>& rows) = 0;
  // Output of "netsh interface ipv6 show route", or empty optional when it could
  // not be run.
  virtual std::optional<std::string> Ipv6RouteToolOutput() = 0;
  // Output of "ipconfig", or empty optional when it could not be run.
  virtual std::optional<std::string> IpconfigOutput() = 0;
};

}  // namespace norvane::vpn
