#pragma once
// Proxy mode's client for the running core's API: the statistics query through the
// core's own command-line client, its line-by-line reading, and the core's version.
// Portable; the one-shot runs of the core come in as a function (on Windows, the
// bounded capture of engine/process).

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/names.h"
#include "engine/xray/stats_proto.h"

namespace norvane::xray {

// Upper bound of one run of the core's client in proxy mode.
inline constexpr std::uint32_t kApiCommandTimeoutMs = 3000;

enum class CoreRun { kDone, kNotStarted, kTimedOut };

// Runs the core once with `arguments` after its quoted path and collects what it
// writes to standard output and standard error. `output` is set only on kDone.
using CoreRunner = std::function<CoreRun(const std::string& arguments, std::string& output)>;

class XrayApiClient {
 public:
  explicit XrayApiClient(CoreRunner runner) : runner_(std::move(runner)) {}

  // Takes the API address "host:port": host is the text before the first ":", port
  // the number after it as the C library reads it (no range check); without a ":",
  // or without a number after it, the port is 10085.
  void SetAddress(std::string_view api_address);
  const std::string& host() const { return host_; }
  int port() const { return port_; }

  // True when the core ran to its end; `output` then holds what it wrote. A run that
  // overruns kApiCommandTimeoutMs has been ended; it writes
  // "RunXrayApiCommand: Timeout waiting for command: <arguments>" to standard error
  // and returns false: an answer cut off midway could hold some counters and not
  // others, and stored as totals it would show traffic going backwards.
  bool RunXrayApiCommand(const std::string& arguments, std::string& output);

  // "api statsquery -s host:port -pattern \"\"", read with ParseStatsLines.
  bool QueryStats(std::map<std::string, std::int64_t>& stats);

  // The first line of "version" output; empty when the core could not be run.
  std::string GetVersion();

 private:
  CoreRunner runner_;
  std::string host_;
  int port_ = names::kProxyApiPort;
};

// The statsquery output, one member per line: "name" starts a counter, "value" sets
// its value (a quoted value, a missing number or an overflow count as 0), a line
// holding "}" ends it. A later entry of a name replaces an earlier one.
std::map<std::string, std::int64_t> ParseStatsLines(std::string_view output);

struct TrafficTotals {
  std::int64_t uplink = 0;
  std::int64_t downlink = 0;
};

// The statistics service's counters as ParseStatsLines keeps them: by name, a
// later one replacing an earlier one, unnamed ones left out.
std::map<std::string, std::int64_t> CountersByName(const std::vector<StatCounter>& counters);

// Every counter whose name contains "uplink" is added to the uplink, else every one
// containing "downlink" to the downlink, in name order.
TrafficTotals SumTraffic(const std::map<std::string, std::int64_t>& stats);

// The text up to the first line feed (all of it when it has none).
std::string FirstLine(std::string_view output);

// The dotted three-part number after the first "Xray" followed by white space in
// the "-version" output; nothing when there is none.
std::optional<std::string> FindVersionNumber(std::string_view output);

}  // namespace norvane::xray
