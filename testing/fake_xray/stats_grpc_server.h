#pragma once
// The stand-in core's statistics service over gRPC (HTTP/2 with prior knowledge on
// the API listener, as the real core serves it): the unary
// "/xray.app.stats.command.StatsService/QueryStats" answers every counter (its
// pattern and reset are ignored); any other path answers UNIMPLEMENTED. Written
// from the gRPC wire format and the service's .proto, on nghttp2; shares nothing
// with the engine's client.
//
// Honours, beside the API's own counters:
//   NORVANE_FAKE_XRAY_STATS=<file>        the same "name value" lines statsquery prints
//                                         (values that are no integer are left out)
//   NORVANE_FAKE_XRAY_STATS_DELAY_MS=<n>  each answer only after n ms
//   NORVANE_FAKE_XRAY_NO_GRPC=1           the connection is closed at once: a core
//                                         without the service, for the fallback

#include <winsock2.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace norvane::fake_xray {

using CounterSnapshot = std::function<std::vector<std::pair<std::string, std::uint64_t>>()>;

// Whether a connection's first line is the HTTP/2 client preface's.
bool IsHttp2Preface(std::string_view first_line);

// Serves `client` until it closes; `already_read` is what was read of it before.
void ServeStatsGrpc(SOCKET client, const std::string& already_read, const CounterSnapshot& counters);

}  // namespace norvane::fake_xray
