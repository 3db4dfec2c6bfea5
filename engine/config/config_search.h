#pragma once
// The two facts about a configuration needed outside the core: the proxy server's
// address and the local SOCKS port. None of these changes its input.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/log/sink.h"
#include "engine/names.h"

namespace norvane::config {

using names::kDefaultSocksPort;

// The server host of the first pattern that yields a non-loopback host; empty when
// none does. Writes "VPN Service: Extracted server address: <host>", or the
// not-found line and the first 500 bytes of the text, to `log`'s standard error.
std::string ExtractServerAddress(std::string_view config, log::Sink& log);

struct SocksPortMatch {
  int pattern = 0;  // 1, 2 or 3
  std::uint16_t port = 0;
};

// The VPN connect sequence's search. A matching pattern whose number lies outside
// 1..65535 (or has too many digits) gives no match, so the caller falls back to the
// default port instead of handing tun2socks a wrapped or zero port.
std::optional<SocksPortMatch> DetectSocksPort(std::string_view config);

// The plugin's search: never 0, kDefaultSocksPort when nothing usable was found.
std::uint16_t ExtractSocksPort(std::string_view config);

// Proxy mode's search: kDefaultSocksPort when nothing matched or the first matching
// pattern holds a number outside 1..65535 (same reasoning as DetectSocksPort).
std::uint16_t FindProxySocksPort(std::string_view config);

// The decimal digits as a port, or nothing when outside 1..65535.
std::optional<std::uint16_t> PortFromDigits(std::string_view digits);

}  // namespace norvane::config
