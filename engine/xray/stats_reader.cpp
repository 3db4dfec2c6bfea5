/*
 * Reads the core's counters through a gRPC client and calls fallback whenever they cannot be had.
 * After a failed query the reader stays in fallback mode and retries only once a backoff delay has
 * passed, doubling the delay on each further failure; a success clears both. Log lines mark only
 * the switches between modes.
 */
#include "engine/xray/stats_reader.h"

#include <algorithm>

#include "engine/log/tunnel_log.h"

namespace norvane::xray {

CoreStatsReader::CoreStatsReader(StreamConnector* connector, std::string host, std::uint16_t port,
                                 StatsReaderOptions options, Clock clock)
    : options_(std::move(options)), clock_(std::move(clock)) {
  if (connector != nullptr) {
    client_ = std::make_unique<GrpcStatsClient>(*connector, std::move(host), port, options_.service);
  }
}

std::chrono::steady_clock::time_point CoreStatsReader::Now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

void CoreStatsReader::Read(const std::function<void(const std::vector<StatCounter>&)>& on_counters,
                           const std::function<void()>& fallback) {
  if (!client_) {
    fallback();
    return;
  }
  if (on_fallback_ && Now() < next_attempt_) {
    fallback();
    return;
  }
  std::vector<StatCounter> counters;
  std::string error;
  if (client_->QueryStats("", false, options_.call_timeout, counters, &error)) {
    if (on_fallback_) log::WriteTunnelLog(kStatsChannelLine);
    on_fallback_ = false;
    backoff_ = std::chrono::milliseconds(0);
    on_counters(counters);
    return;
  }
  if (!on_fallback_) log::WriteTunnelLog(std::string(kStatsFallbackLine) + error + ")");
  on_fallback_ = true;
  // The first failure waits first_backoff and later ones double it up to max_backoff; with a
  // first_backoff of 1 s the waits run 1, 2, 4 s until the cap.
  backoff_ = backoff_.count() == 0 ? options_.first_backoff : std::min(backoff_ * 2, options_.max_backoff);
  next_attempt_ = Now() + backoff_;
  fallback();
}

bool SplitApiAddress(const std::string& address, std::string& host, std::uint16_t& port) {
  const std::size_t colon = address.rfind(':');
  // rfind takes the last colon, so "[::1]:10085" keeps "[::1]" as host; an empty host or port is
  // refused.
  if (colon == std::string::npos || colon == 0 || colon + 1 == address.size()) return false;
  unsigned value = 0;
  for (std::size_t i = colon + 1; i < address.size(); ++i) {
    const char c = address[i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so a long digit string stops before the unsigned can wrap; port 0
    // is refused below.
    if (value > 65535) return false;
  }
  if (value == 0) return false;
  host = address.substr(0, colon);
  port = static_cast<std::uint16_t>(value);
  return true;
}

}  // namespace norvane::xray
