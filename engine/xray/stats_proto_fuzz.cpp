// The statistics answer decoder on arbitrary bytes: no crash, no read past the
// input, and what it accepts keeps within the limits.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/xray/stats_proto.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<norvane::xray::StatCounter> counters;
  std::string error;
  const bool ok = norvane::xray::DecodeQueryStatsResponse(
      std::string_view(reinterpret_cast<const char*>(data), size), counters, &error);
  if (ok) {
    if (counters.size() > norvane::xray::kMaxCounters) std::abort();
    for (const auto& c : counters) {
      if (c.name.size() > norvane::xray::kMaxCounterNameBytes || c.value < 0) std::abort();
    }
  } else if (error.empty() || !counters.empty()) {
    std::abort();
  }
  return 0;
}
