#pragma once
// The three messages of the core's statistics service, encoded and decoded by
// hand (proto3 wire format): QueryStatsRequest{string pattern = 1; bool reset = 2},
// QueryStatsResponse{repeated Stat stat = 1}, Stat{string name = 1; int64 value = 2}.
// The decoder trusts nothing: every length is checked against what is left and
// against hard limits, so a hostile or broken core costs bounded memory.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace norvane::xray {

// A response larger than this is refused before it is read (10,000 counters with
// long names take well under 1 MiB).
inline constexpr std::size_t kMaxStatsMessageBytes = 4u << 20;
// Counter names are "inbound>>>TAG>>>traffic>>>uplink" or a user's e-mail in that
// shape; a name past this is not a counter.
inline constexpr std::size_t kMaxCounterNameBytes = 1024;
inline constexpr std::size_t kMaxCounters = 100000;

struct StatCounter {
  std::string name;
  std::int64_t value = 0;
  bool operator==(const StatCounter& other) const { return name == other.name && value == other.value; }
};

// proto3 leaves out defaults: pattern "" and reset false encode as no bytes.
std::string EncodeQueryStatsRequest(std::string_view pattern, bool reset);

// Decodes a QueryStatsResponse. Unknown fields are skipped; a missing name or
// value is the empty text or 0. Fails (with a short reason in `error`) on a
// malformed message, one beyond the limits above, or a negative counter (the
// core's counters only grow; a negative one is a broken answer, not traffic).
bool DecodeQueryStatsResponse(std::string_view message, std::vector<StatCounter>& counters, std::string* error);

// Appends the protobuf encoding of `value` (a base-128 varint).
void AppendVarint(std::string& out, std::uint64_t value);

}  // namespace norvane::xray
