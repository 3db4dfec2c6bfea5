#pragma once
// The proxy-mode rewrite of a configuration: local ports that are taken move to
// free ones, statistics and policy are switched on, and an "api" member with a
// loopback listen address is added when the configuration has none. Handled as
// text like every configuration edit; the file around it lives in engine/proxy.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/names.h"

namespace norvane::config {

// What the rewrite asks of the machine about its TCP ports on 127.0.0.1.
class LocalPorts {
 public:
  virtual ~LocalPorts() = default;
  // Whether a socket can be bound to 127.0.0.1 and `port` right now.
  virtual bool IsFree(std::uint16_t port) = 0;
  // A port the system assigns on 127.0.0.1 (released again at once); 0 on failure.
  virtual std::uint16_t FindFree() = 0;
};

// Which of the ports this machine will listen on are moved.
enum class PortMoves {
  // Those that another program holds: a session keeps the ports the user chose
  // (other applications may be set up for them) unless they cannot be had.
  kBusyOnly,
  // Every one: a delay probe runs a core of its own next to the session and next to
  // other probes of configurations that name the same ports, so it takes ports that
  // nobody else expects; the user never sees them.
  kAll,
};

struct ProxyPreparation {
  std::string text;
  // Ports, statistics or policy changed (the file must be written, and a failed
  // write is a failed preparation).
  bool changed = false;
  // Set when the api member was added: the port it listens on at 127.0.0.1.
  std::optional<std::uint16_t> api_port;
  // Set when the configuration had no SOCKS inbound usable at 127.0.0.1 and got
  // ours (kOwnSocksTag) on this port.
  std::optional<std::uint16_t> socks_added;
};

// The rewrite. Ports this machine will listen on are the "port" members of the
// inbounds themselves (found by the structure, or by InboundMemberKeys when the
// text does not parse) and the port of every loopback "listen" address; a server
// port in an outbound, or a port inside an inbound's settings (a dokodemo-door
// destination), is never touched: it names a port on another machine. A
// configuration without a usable SOCKS inbound gets ours (see socks_added).
ProxyPreparation PrepareProxyConfig(std::string_view config, LocalPorts& ports, PortMoves moves);

// The API address named by the configuration's "api" member, or nothing: its
// "listen" value, else one built from its "address" and "port".
std::optional<std::string> DetectApiAddress(std::string_view config);

// Offsets of the opening quote of every `key` that is a member of an inbound
// object itself (an element of the top-level "inbounds" array), in text order.
std::vector<std::size_t> InboundMemberKeys(std::string_view config, std::string_view key);

namespace proxy_text {
inline constexpr std::string_view kStatsMember = "\n  \"stats\": {},";
inline constexpr std::string_view kPolicyMember =
    "\n  \"policy\": {\n    \"system\": {\n      \"statsInboundUplink\": true,\n"
    "      \"statsInboundDownlink\": true,\n      \"statsOutboundUplink\": true,\n"
    "      \"statsOutboundDownlink\": true\n    }\n  },";
// The api member: kApiOpen, kApiTag, kApiListenHead + port + kApiListenTail,
// kApiServices, kApiClose.
inline constexpr std::string_view kApiOpen = ",\n  \"api\": {\n";
inline constexpr std::string_view kApiTag = "    \"tag\": \"api\",\n";
inline constexpr std::string_view kApiListenHead = "    \"listen\": \"127.0.0.1:";
inline constexpr std::string_view kApiListenTail = "\",\n";
inline constexpr std::string_view kApiServices =
    "    \"services\": [\"HandlerService\", \"StatsService\", \"LoggerService\"]\n";
inline constexpr std::string_view kApiClose = "  }";

static_assert(kStatsMember.size() == 15 && kPolicyMember.size() == 182 && kApiOpen.size() == 13 &&
              kApiTag.size() == 18 && kApiListenHead.size() == 25 && kApiListenTail.size() == 3 &&
              kApiServices.size() == 68 && kApiClose.size() == 3);
static_assert(names::kProxyApiPort == 10085);
}  // namespace proxy_text

}  // namespace norvane::config
