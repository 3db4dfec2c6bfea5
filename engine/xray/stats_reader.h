#pragma once
// How a running session reads the core's counters: through one kept gRPC
// connection to the core's API inbound (grpc_stats_client.h), and while that
// cannot be had, through the core's command-line client ("api statsquery", one
// process per query) as before. A failed call closes the connection; it is opened
// again after a back-off that doubles from 1 s up to 30 s, and the passes in
// between take the command-line route. Each change of route writes one tunnel-log
// line (kStatsFallbackLine + the reason, kStatsChannelLine); nothing is logged
// while the route stays the same, so a core that keeps answering garbage costs one
// line, not one a second. A failed call never stores anything itself.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/xray/byte_stream.h"
#include "engine/xray/grpc_stats_client.h"

namespace norvane::xray {

inline constexpr char kStatsFallbackLine[] =
    "statistics: reading the core's counters with \"api statsquery\" (API connection unavailable: ";
inline constexpr char kStatsChannelLine[] = "statistics: reading the core's counters over the API connection";

struct StatsReaderOptions {
  std::string service = kXrayStatsService;
  std::chrono::milliseconds call_timeout{1000};
  std::chrono::milliseconds first_backoff{1000};
  std::chrono::milliseconds max_backoff{30000};
};

class CoreStatsReader {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // Without a connector every pass takes the command-line route, silently (hosts
  // that have no sockets, and tests of the old route).
  CoreStatsReader(StreamConnector* connector, std::string host, std::uint16_t port, StatsReaderOptions options = {},
                  Clock clock = {});

  // One pass: `on_counters` with the channel's answer, or `fallback` when the
  // channel cannot be had this pass (its own runner stores or not).
  void Read(const std::function<void(const std::vector<StatCounter>&)>& on_counters,
            const std::function<void()>& fallback);

  bool OnChannel() const { return !on_fallback_; }
  GrpcStatsClient* client() { return client_.get(); }

 private:
  std::chrono::steady_clock::time_point Now() const;

  std::unique_ptr<GrpcStatsClient> client_;
  StatsReaderOptions options_;
  Clock clock_;
  bool on_fallback_ = false;
  std::chrono::milliseconds backoff_{0};
  std::chrono::steady_clock::time_point next_attempt_{};
};

// "host:port" split as the API addresses are written; nothing for another shape.
bool SplitApiAddress(const std::string& address, std::string& host, std::uint16_t& port);

}  // namespace norvane::xray
