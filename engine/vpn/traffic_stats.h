#pragma once
// The VPN-mode reading of the core's "api statsquery" answer: uplink and downlink
// totals of the "proxy" outbound.

#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/xray/stats_proto.h"

namespace norvane::vpn {

struct TrafficTotals {
  std::uint64_t uplink = 0;
  std::uint64_t downlink = 0;
};

// Counter objects are the texts from each "{" to the next "}" after the first "["
// that follows "\"stat\"". A name containing "outbound>>>proxy>>>traffic>>>uplink"
// adds its value to the uplink, else one containing the downlink name to the
// downlink. A value beyond the signed 64-bit range counts as that range's maximum,
// and the totals saturate there too, so a wrapped or undefined sum can never reach
// the status reply (whose counters are signed 64-bit). No counters: 0 and 0.
TrafficTotals ParseVpnTrafficStats(std::string_view output);

// The same rule over the counters of the core's statistics service.
TrafficTotals SumVpnCounters(const std::vector<xray::StatCounter>& counters);

}  // namespace norvane::vpn
