#pragma once
// The two facts about a configuration needed outside the core: the proxy server's
// address and the local SOCKS port. Both come from the configuration's structure
// (config_structure.h); a text that does not parse falls back to the text searches
// below, so whatever they found before is still found. None of these changes its input.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/config/config_structure.h"
#include "engine/log/sink.h"
#include "engine/names.h"

namespace norvane::config {

using names::kDefaultSocksPort;

// The server host: the summary's when the text parsed, else that of the first text
// pattern that yields a non-loopback host; empty when there is none. Writes
// "VPN Service: Extracted server address: <host>", or the not-found line and the
// first 500 bytes of the text, to `log`'s standard error.
std::string ExtractServerAddress(std::string_view config, log::Sink& log);
// The same with the configuration's summary at hand (no second parse).
std::string ServerAddressOf(const ConfigSummary& summary, std::string_view config, log::Sink& log);
// The text patterns alone (the fallback), with the same lines.
std::string SearchServerAddress(std::string_view config, log::Sink& log);

struct SocksPortMatch {
  int pattern = 0;  // 1, 2 or 3
  std::uint16_t port = 0;
};

// The text searches of the SOCKS port (the fallback for a text that does not parse,
// and VPN mode's choice of its log line where they agree with the structure).
// The VPN connect sequence's search. A matching pattern whose number lies outside
// 1..65535 (or has too many digits) gives no match, so the caller falls back to the
// default port instead of handing tun2socks a wrapped or zero port.
std::optional<SocksPortMatch> DetectSocksPort(std::string_view config);

// Proxy mode's text search: kDefaultSocksPort when nothing matched or the first
// matching pattern holds a number outside 1..65535 (same reasoning as DetectSocksPort).
std::uint16_t FindProxySocksPort(std::string_view config);

// The plugin's text search: the first two patterns of DetectSocksPort, never 0,
// kDefaultSocksPort when nothing usable was found.
std::uint16_t SearchSessionSocksPort(std::string_view config);

// The plugin's search for a VPN session: the usable SOCKS inbound of the structure,
// else (parsed, none usable, so VPN mode serves one of its own) kDefaultSocksPort;
// the text search when the text does not parse. Never 0.
std::uint16_t ExtractSocksPort(std::string_view config);
// The same, but nothing where the session's port cannot be known from the text
// (VPN mode added an inbound of its own): a probe must not guess a port.
std::optional<std::uint16_t> SessionSocksPort(std::string_view config);

// The port proxy mode points the system proxy at: the usable SOCKS inbound of the
// structure; the text search when the text does not parse, but never its default,
// which no inbound was given. Nothing when there is no such port.
std::optional<std::uint16_t> ProxySocksPort(std::string_view config);

// The decimal digits as a port, or nothing when outside 1..65535.
std::optional<std::uint16_t> PortFromDigits(std::string_view digits);

}  // namespace norvane::config
