#include "engine/xray/xray_api_client.h"

#include "engine/config/number_text.h"
#include "engine/config/text_match.h"
#include "engine/log/tunnel_log.h"
#include "engine/xray/xray_core.h"

namespace norvane::xray {
namespace {

constexpr std::size_t kNone = std::string_view::npos;

// The text between the first two double quotes after the colon that follows the
// "name" key at `key`; nothing when one of the three is missing.
std::optional<std::string_view> NameOnLine(std::string_view line, std::size_t key) {
  const std::size_t colon = line.find(':', key + 6);
  if (colon == kNone) return std::nullopt;
  const std::size_t open = line.find('"', colon + 1);
  if (open == kNone) return std::nullopt;
  const std::size_t close = line.find('"', open + 1);
  if (close == kNone) return std::nullopt;
  return line.substr(open + 1, close - open - 1);
}

}  // namespace

void XrayApiClient::SetAddress(std::string_view api_address) {
  const std::size_t colon = api_address.find(':');
  host_ = std::string(api_address.substr(0, colon));
  port_ = names::kProxyApiPort;
  if (colon == kNone) return;
  if (const auto port = config::LeadingInt32(api_address.substr(colon + 1))) port_ = *port;
}

bool XrayApiClient::RunXrayApiCommand(const std::string& arguments, std::string& output) {
  if (!runner_) return false;
  switch (runner_(arguments, output)) {
    case CoreRun::kDone:
      return true;
    case CoreRun::kTimedOut:
      log::WriteErrorLine("RunXrayApiCommand: Timeout waiting for command: " + arguments);
      return false;
    case CoreRun::kNotStarted:
      break;
  }
  return false;
}

bool XrayApiClient::QueryStats(std::map<std::string, std::int64_t>& stats) {
  std::string output;
  if (!RunXrayApiCommand(StatsQueryPatternArguments(host_, port_), output)) return false;
  stats = ParseStatsLines(output);
  return true;
}

std::string XrayApiClient::GetVersion() {
  std::string output;
  if (!RunXrayApiCommand(kVersionArguments, output)) return {};
  return FirstLine(output);
}

std::map<std::string, std::int64_t> ParseStatsLines(std::string_view output) {
  std::map<std::string, std::int64_t> stats;
  std::string name;
  std::int64_t value = 0;
  while (!output.empty()) {
    const std::size_t end = output.find('\n');
    const std::string_view line = output.substr(0, end);
    output.remove_prefix(end == kNone ? output.size() : end + 1);

    if (const std::size_t key = line.find("\"name\""); line.size() > 5 && key != kNone) {
      if (const auto found = NameOnLine(line, key)) {
        name = std::string(*found);
        value = 0;
      }
    }
    if (const std::size_t key = line.find("\"value\""); line.size() > 6 && key != kNone) {
      const std::size_t colon = line.find(':', key + 7);
      if (colon != kNone) {
        std::string_view number = line.substr(colon + 1);
        number = number.substr(0, number.find(','));
        value = config::LeadingInt64(number).value_or(0);
      }
    }
    if (line.find('}') != kNone && !name.empty()) {
      stats[name] = value;
      name.clear();
      value = 0;
    }
  }
  return stats;
}

std::map<std::string, std::int64_t> CountersByName(const std::vector<StatCounter>& counters) {
  std::map<std::string, std::int64_t> stats;
  for (const auto& counter : counters) {
    if (!counter.name.empty()) stats[counter.name] = counter.value;
  }
  return stats;
}

TrafficTotals SumTraffic(const std::map<std::string, std::int64_t>& stats) {
  TrafficTotals totals;
  for (const auto& [name, value] : stats) {
    if (name.find("uplink") != std::string::npos) {
      totals.uplink += value;
    } else if (name.find("downlink") != std::string::npos) {
      totals.downlink += value;
    }
  }
  return totals;
}

std::string FirstLine(std::string_view output) { return std::string(output.substr(0, output.find('\n'))); }

std::optional<std::string> FindVersionNumber(std::string_view output) {
  // Xray\s+(\d+\.\d+\.\d+): greedy runs give the same first match as the regular
  // expression, since none of them can give back a character the next step needs.
  for (std::size_t at = output.find("Xray"); at != kNone; at = output.find("Xray", at + 1)) {
    std::size_t i = at + 4;
    const std::size_t space = i;
    while (i < output.size() && config::IsRegexSpace(output[i])) ++i;
    if (i == space) continue;
    const std::size_t begin = i;
    bool ok = true;
    for (int part = 0; part < 3 && ok; ++part) {
      if (part > 0) {
        ok = i < output.size() && output[i] == '.';
        ++i;
      }
      const std::size_t digits = i;
      while (ok && i < output.size() && config::IsDigit(output[i])) ++i;
      ok = ok && i > digits;
    }
    if (ok) return std::string(output.substr(begin, i - begin));
  }
  return std::nullopt;
}

}  // namespace norvane::xray
