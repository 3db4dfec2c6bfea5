/*
 * Sums the proxy outbound's uplink and downlink bytes, either from the counters of the core's
 * statistics service or from the JSON text its command line prints. Both routes end in Count,
 * which matches a counter by substring of its name and adds with saturation at the signed 64-bit
 * maximum. The text route first cuts the answer into brace-delimited objects, then reads each
 * object's name and value with the text-match patterns.
 */
#include "engine/vpn/traffic_stats.h"

#include <cstddef>
#include <limits>

#include "engine/config/text_match.h"

namespace norvane::vpn {
namespace {

using config::Colon;
using config::Digits;
using config::Literal;
using config::MatchPattern;
using config::MatchStep;
using config::Quoted;

constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// "name"\s*:\s*"([^"]+)"
constexpr MatchStep kNameSteps[] = {Literal("\"name\""), Colon(), Quoted()};
constexpr MatchPattern kName{kNameSteps, {}};
// "value"\s*:\s*(\d+)
constexpr MatchStep kValueSteps[] = {Literal("\"value\""), Colon(), Digits()};
constexpr MatchPattern kValue{kValueSteps, {}};

// Callers never pass b above kMax, so kMax - b cannot wrap.
std::uint64_t SaturatingAdd(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }

std::uint64_t DecimalValue(std::string_view digits) {
  std::uint64_t value = 0;
  for (const char c : digits) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // The test runs before the multiply. For value 922337203685477580 and digit 8, (kMax - 8) / 10
    // is 922337203685477579, so the result is kMax rather than 9223372036854775808.
    if (value > (kMax - digit) / 10) return kMax;
    value = value * 10 + digit;
  }
  return value;
}

void Count(TrafficTotals& totals, std::string_view name, std::uint64_t amount) {
  if (name.find("outbound>>>proxy>>>traffic>>>uplink") != std::string_view::npos) {
    totals.uplink = SaturatingAdd(totals.uplink, amount);
  } else if (name.find("outbound>>>proxy>>>traffic>>>downlink") != std::string_view::npos) {
    totals.downlink = SaturatingAdd(totals.downlink, amount);
  }
}

}  // namespace

TrafficTotals SumVpnCounters(const std::vector<xray::StatCounter>& counters) {
  TrafficTotals totals;
  for (const auto& counter : counters) {
    // The decoder refuses negative values; the name rule is the text route's.
    Count(totals, counter.name, counter.value < 0 ? 0 : static_cast<std::uint64_t>(counter.value));
  }
  return totals;
}

TrafficTotals ParseVpnTrafficStats(std::string_view output) {
  TrafficTotals totals;
  // Fewer than 6 characters cannot hold "\"stat\"", so such output gives 0 and 0.
  if (output.size() < 6) return totals;
  const std::size_t stat = config::FindLiteral(output, "\"stat\"");
  if (stat == std::string_view::npos) return totals;
  const std::size_t open = output.find('[', stat);
  if (open == std::string_view::npos) return totals;
  for (std::size_t pos = open + 1;;) {
    const std::size_t begin = output.find('{', pos);
    if (begin == std::string_view::npos) break;
    const std::size_t end = output.find('}', begin + 1);
    if (end == std::string_view::npos) break;
    const std::string_view object = output.substr(begin, end - begin + 1);
    pos = end + 1;
    const auto name = config::FindFirstMatch(object, kName);
    if (!name) continue;
    const auto value = config::FindFirstMatch(object, kValue);
    // An object with a name but no value adds 0.
    const std::uint64_t amount = value ? DecimalValue(value->capture) : 0;
    Count(totals, name->capture, amount);
  }
  return totals;
}

}  // namespace norvane::vpn
