#pragma once
// The core's statistics service over one kept HTTP/2 connection: gRPC over plain
// TCP with prior knowledge (the core's API inbound speaks nothing else), the unary
// call QueryStats. The connection is opened on the first call and kept; any
// failed call closes it, and the next call opens a new one. A call on a kept
// connection that the core had already let go (closed, or refused the stream in
// a GOAWAY) is tried once more on a fresh connection within the same deadline.
//
// HTTP/2 framing and HPACK are nghttp2's; the three messages are ours
// (stats_proto.h). Not thread-safe: one owner, the statistics thread.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/xray/byte_stream.h"
#include "engine/xray/stats_proto.h"

namespace norvane::xray {

// The service's full name in Xray; v2ray's is "v2ray.core.app.stats.command.StatsService".
inline constexpr char kXrayStatsService[] = "xray.app.stats.command.StatsService";

class GrpcStatsClient {
 public:
  GrpcStatsClient(StreamConnector& connector, std::string host, std::uint16_t port,
                  std::string service = kXrayStatsService);
  ~GrpcStatsClient();
  GrpcStatsClient(const GrpcStatsClient&) = delete;
  GrpcStatsClient& operator=(const GrpcStatsClient&) = delete;

  // One QueryStats call bounded by `timeout` (connect included). False with a
  // short reason in `error` on any failure: no connection, a broken or garbled
  // one, an error status, an answer that does not decode or is over the limits.
  bool QueryStats(std::string_view pattern, bool reset, std::chrono::milliseconds timeout,
                  std::vector<StatCounter>& counters, std::string* error);

  bool Connected() const;
  void Close();
  // How many connections were opened, for tests of the kept connection.
  int ConnectionsOpened() const { return connections_opened_; }

 private:
  struct Connection;
  enum class Outcome { kDone, kRetry, kFailed };
  Outcome Call(const std::string& body, Deadline deadline, bool reused, std::string& answer, std::string* error);

  StreamConnector& connector_;
  const std::string host_;
  const std::uint16_t port_;
  const std::string path_;
  std::unique_ptr<Connection> connection_;
  int connections_opened_ = 0;
};

}  // namespace norvane::xray
