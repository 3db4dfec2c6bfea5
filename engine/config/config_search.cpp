/*
 * Answers two questions about a configuration text, the proxy server's host and the local SOCKS
 * port. Each answer comes from the parsed summary of config_structure when the text parses, and
 * otherwise from the ordered patterns of config_patterns. Each pattern is asked only for its first
 * capture. For the address, a loopback first hit moves on to the next pattern; for a port, the
 * first matching pattern decides, valid or not. PortFromDigits is the shared check that turns a
 * capture into a port in 1..65535, and the address searches report their outcome to the log sink.
 */
#include "engine/config/config_search.h"

#include <algorithm>

#include "engine/config/config_patterns.h"

namespace norvane::config {
namespace {

void WriteNotFound(std::string_view config, log::Sink& log) {
  log.WriteErrorLine("VPN Service: Could not extract server address. Dumping first 500 chars of config:");
  // substr alone would clamp as well; the dump is capped at 500 bytes, so a 700-byte text logs
  // bytes 0..499.
  log.WriteErrorLine(config.substr(0, std::min<std::size_t>(config.size(), 500)));
}

std::optional<std::string_view> FirstCapture(std::string_view text, const MatchPattern& pattern) {
  const auto match = FindFirstMatch(text, pattern);
  if (!match) return std::nullopt;
  return match->capture;
}

}  // namespace

// The check after each digit stops long inputs before the 32-bit value can wrap:
// "99999999999999999999" is rejected at its sixth digit, while "0001080" gives 1080.
std::optional<std::uint16_t> PortFromDigits(std::string_view digits) {
  std::uint32_t value = 0;
  for (const char c : digits) {
    if (!IsDigit(c)) return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;  // leading zeros keep it small, as stoi would
  }
  // Empty text and all-zero digits end as nothing, so a caller's fallback never sees port 0.
  if (digits.empty() || value == 0) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::string SearchServerAddress(std::string_view config, log::Sink& log) {
  for (const MatchPattern& pattern : patterns::kServerAddress) {
    const auto value = FirstCapture(config, pattern);
    if (!value) continue;
    const std::string_view host = ServerHostOf(*value);
    // A loopback first capture skips the whole pattern, not just that hit; a later match of the
    // same pattern is never tried.
    if (IsLoopbackHost(host)) continue;
    log.WriteErrorLine("VPN Service: Extracted server address: " + std::string(host));
    return std::string(host);
  }
  WriteNotFound(config, log);
  return {};
}

std::string ServerAddressOf(const ConfigSummary& summary, std::string_view config, log::Sink& log) {
  if (!summary.parsed) return SearchServerAddress(config, log);
  // A parsed text without a server gets the dump too, and the patterns are not asked.
  if (summary.server_host.empty()) {
    WriteNotFound(config, log);
    return {};
  }
  log.WriteErrorLine("VPN Service: Extracted server address: " + summary.server_host);
  return summary.server_host;
}

std::string ExtractServerAddress(std::string_view config, log::Sink& log) {
  return ServerAddressOf(SummarizeConfig(config), config, log);
}

std::optional<SocksPortMatch> DetectSocksPort(std::string_view config) {
  int number = 0;
  for (const MatchPattern& pattern : patterns::kSocksPort) {
    // Counts from 1, so a hit of the first pattern reports 1.
    ++number;
    const auto digits = FirstCapture(config, pattern);
    if (!digits) continue;
    const auto port = PortFromDigits(*digits);
    // An out-of-range first hit ends the search instead of trying the later patterns.
    if (!port) return std::nullopt;
    return SocksPortMatch{number, *port};
  }
  return std::nullopt;
}

std::uint16_t SearchSessionSocksPort(std::string_view config) {
  // Only the first two patterns: a port written before the protocol (the third pattern) falls to
  // the default here.
  for (int i = 0; i < 2; ++i) {
    const auto digits = FirstCapture(config, patterns::kSocksPort[i]);
    if (digits) return PortFromDigits(*digits).value_or(kDefaultSocksPort);
  }
  return kDefaultSocksPort;
}

std::optional<std::uint16_t> SessionSocksPort(std::string_view config) {
  const ConfigSummary summary = SummarizeConfig(config, ListenRules::kVpnRewrite);
  if (!summary.parsed) return SearchSessionSocksPort(config);
  // Parsed with no usable SOCKS inbound: VPN mode adds its own, whose port this text does not
  // show.
  if (!summary.socks) return std::nullopt;
  return summary.socks->port;
}

std::uint16_t ExtractSocksPort(std::string_view config) {
  return SessionSocksPort(config).value_or(kDefaultSocksPort);
}

std::optional<std::uint16_t> ProxySocksPort(std::string_view config) {
  const ConfigSummary summary = SummarizeConfig(config, ListenRules::kAsWritten);
  if (summary.parsed) {
    if (!summary.socks) return std::nullopt;
    return summary.socks->port;
  }
  for (const MatchPattern& pattern : patterns::kProxySocksPort) {
    // Unlike FindProxySocksPort, an out-of-range capture gives nothing rather than the default.
    if (const auto digits = FirstCapture(config, pattern)) return PortFromDigits(*digits);
  }
  return std::nullopt;
}

std::uint16_t FindProxySocksPort(std::string_view config) {
  for (const MatchPattern& pattern : patterns::kProxySocksPort) {
    const auto digits = FirstCapture(config, pattern);
    if (digits) return PortFromDigits(*digits).value_or(kDefaultSocksPort);
  }
  return kDefaultSocksPort;
}

}  // namespace norvane::config
