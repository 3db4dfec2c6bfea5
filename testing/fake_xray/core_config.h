#pragma once
// What our core stand-in takes from a configuration and its environment, kept
// apart from sockets so it can be checked natively.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/fake_xray/json_value.h"

namespace norvane::fake_xray {

struct Endpoint {
  std::string host;
  int port = 0;
  bool operator==(const Endpoint&) const = default;
};

// One listening socket the core opens for an inbound.
struct Listener {
  std::string tag;
  std::string protocol;  // lower case, as the core reads it
  Endpoint at;           // "0.0.0.0" when the inbound names no listen address
  bool api = false;      // the dokodemo-door inbound the "api" member's tag names
};

struct CoreConfig {
  // Why the real core would refuse this file (unknown or missing protocol, a bad
  // port or listen address); empty when it starts.
  std::string error;
  // Every inbound's sockets, in file order (a port range gives one per port).
  std::vector<Listener> listeners;
  // The "api" member's own listen address.
  std::optional<Endpoint> api_listen;
  // Test controls: "fakeExitAfterMs", "fakeExitCode", "fakeCrash" members.
  std::optional<long> exit_after_ms;
  std::optional<int> exit_code;
  bool crash = false;

  // The first outbound that names a server (settings.vnext[0] or settings.servers[0]):
  // every CONNECT is relayed there over plain SOCKS5. Without one, targets are dialled directly.
  std::optional<Endpoint> upstream;
  std::string upstream_tag;
  std::string direct_tag;  // the first "freedom" outbound's tag, for direct traffic
  std::vector<std::pair<int, std::string>> inbound_tags;  // port -> tag of tagged inbounds
  // Counter names the core keeps, in configuration order: "stats" must be present
  // and each direction switched on under policy.system.
  std::vector<std::string> counters;

  std::string InboundTagOf(int port) const;
  std::string OutboundTag() const { return upstream ? upstream_tag : direct_tag; }
};

CoreConfig ReadCoreConfig(const JsonValue& root);

std::string CounterName(std::string_view kind, std::string_view tag, bool uplink);

// NORVANE_FAKE_XRAY_HOSTS: "host:port=127.0.0.1:port" entries separated by commas.
// A CONNECT to a mapped host and port goes straight to the mapped loopback address.
struct HostMapping {
  Endpoint from;
  Endpoint to;
};
std::vector<HostMapping> ParseHostMap(std::string_view text);

// statsquery output: a "stat" array, one member per line, counters whose name
// contains `pattern` (all when it is empty), values printed as given.
std::string FormatStatQuery(const std::vector<std::pair<std::string, std::string>>& counters,
                            std::string_view pattern);

// The API's answer on the wire: "name value" lines, then "end".
std::string ApiReply(const std::vector<std::pair<std::string, std::uint64_t>>& counters);
// Reads such an answer; false when it is cut short or malformed.
bool ParseApiReply(std::string_view text, std::vector<std::pair<std::string, std::string>>& out);

}  // namespace norvane::fake_xray
