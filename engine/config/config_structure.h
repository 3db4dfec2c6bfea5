#pragma once
// A configuration read by its structure, as the core reads it: JSON after the
// comments the core's own reader drops ("//", "/* */" and "#"), member names matched
// without regard to case and the last of repeated members winning (as Go's decoder
// does). Only what the engine needs is kept: each inbound's tag, protocol, listen
// address, port and SOCKS authentication, each outbound's tag, protocol and first
// server, and where the inbounds array and the root object lie in the text, so a
// textual edit can go exactly there. Iterative and bounded (size and depth), so any
// outside text is safe to read.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvane::config {

inline constexpr std::size_t kNoOffset = std::string_view::npos;

// Past these the text counts as not parsed: the callers then fall back to the text
// searches, which are linear and need no memory per nesting level. The pipe accepts
// 16 MiB; no configuration a person writes nests more than a dozen levels.
inline constexpr std::size_t kMaxStructureBytes = 64u << 20;
inline constexpr std::size_t kMaxStructureDepth = 256;

// The tag of the SOCKS inbound we add to a configuration that has no usable one.
inline constexpr char kOwnSocksTag[] = "norvane-socks";

struct InboundEntry {
  std::string tag;
  std::string protocol;               // lower case: the core lower-cases it
  std::optional<std::string> listen;  // absent: every address of the machine
  std::optional<std::uint16_t> port;  // its port, or the first of a range or list, in 1..65535
  std::optional<std::string> auth;    // settings.auth
};

struct OutboundEntry {
  std::string tag;
  std::string protocol;  // lower case
  // The first server as written: settings.vnext[0].address, settings.servers[0].address,
  // settings.address or settings.peers[0].endpoint, the first present in that order.
  std::string server;
};

// A number as written in the text.
struct NumberSpan {
  std::size_t offset = 0;
  std::size_t length = 0;
};

struct ConfigStructure {
  bool parsed = false;
  std::string error;  // why not: "<reason> at offset N", or a limit that was passed
  std::vector<InboundEntry> inbounds;
  std::vector<OutboundEntry> outbounds;
  // Every "port" member of an inbound object written as a number or as a text of
  // digits (its digits then), in text order: the ports this machine will listen on.
  std::vector<NumberSpan> inbound_ports;
  // Just after the "[" of the inbounds array the core reads; kNoOffset when there is none.
  std::size_t inbounds_open = kNoOffset;
  bool inbounds_empty = true;
  // The root object's closing "}" and whether it has members.
  std::size_t root_close = kNoOffset;
  bool root_empty = true;
};

ConfigStructure ReadConfigStructure(std::string_view text);

// Which listen addresses let a client on this machine reach an inbound at
// 127.0.0.1 (tun2socks, the system proxy and the delay probes all dial that).
enum class ListenRules {
  kAsWritten,
  // VPN mode rewrites every "[::1]" listen to 127.0.0.1 before the core sees it.
  kVpnRewrite,
};

struct LocalSocksInbound {
  std::string tag;
  std::string listen;  // as written; empty when absent
  std::uint16_t port = 0;
  bool preferred_tag = false;  // tagged "in_proxy", "socks-in" or "socks"
};

// What the engine needs of a configuration, in one call: whether it parsed, the
// server VPN mode must route around the tunnel, and the local SOCKS inbound that the
// clients on this machine use (or why there is none).
struct ConfigSummary {
  bool parsed = false;
  std::string parse_error;
  std::string server_host;  // empty when no outbound names a server other than loopback
  std::string server_tag;   // the tag of that outbound
  std::optional<LocalSocksInbound> socks;
  std::string no_socks_reason;  // set when socks is empty
};

ConfigSummary Summarize(const ConfigStructure& structure, ListenRules rules);
ConfigSummary SummarizeConfig(std::string_view text, ListenRules rules = ListenRules::kAsWritten);

// The host of a server value: a bracketed IPv6 address without brackets and port,
// a host without its ":port", or the value unchanged (an unbracketed IPv6 address).
std::string_view ServerHostOf(std::string_view value);
bool IsLoopbackHost(std::string_view host);

// Our SOCKS inbound on 127.0.0.1:port, without authentication.
std::string OwnSocksInbound(std::uint16_t port);

struct Insertion {
  std::size_t offset = 0;
  std::string text;
};

// Where and what to insert so that the configuration gains our SOCKS inbound: first
// in its inbounds array, or an inbounds member at the end of the root object (after
// any other, so it is the one the core reads). Nothing when the text did not parse.
std::optional<Insertion> OwnSocksInsertion(const ConfigStructure& structure, std::uint16_t port);

}  // namespace norvane::config
