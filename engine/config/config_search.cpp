#include "engine/config/config_search.h"

#include <algorithm>

#include "engine/config/config_patterns.h"

namespace norvane::config {
namespace {


std::string_view HostOf(std::string_view value) {
  if (value.size() > 2 && value.front() == '[') {
    const std::size_t close = value.find(']');
    if (close != std::string_view::npos) return value.substr(1, close - 1);
  }
  const std::size_t colon = value.find(':');
  if (colon != std::string_view::npos && colon != 0 &&
      value.find(':', colon + 1) == std::string_view::npos) {
    return value.substr(0, colon);
  }
  return value;
}

bool IsLoopbackHost(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

std::optional<std::string_view> FirstCapture(std::string_view text, const MatchPattern& pattern) {
  const auto match = FindFirstMatch(text, pattern);
  if (!match) return std::nullopt;
  return match->capture;
}

}  // namespace

std::optional<std::uint16_t> PortFromDigits(std::string_view digits) {
  std::uint32_t value = 0;
  for (const char c : digits) {
    if (!IsDigit(c)) return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;  // leading zeros keep it small, as stoi would
  }
  if (digits.empty() || value == 0) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::string ExtractServerAddress(std::string_view config, log::Sink& log) {
  for (const MatchPattern& pattern : patterns::kServerAddress) {
    const auto value = FirstCapture(config, pattern);
    if (!value) continue;
    const std::string_view host = HostOf(*value);
    if (IsLoopbackHost(host)) continue;
    log.WriteErrorLine("VPN Service: Extracted server address: " + std::string(host));
    return std::string(host);
  }
  log.WriteErrorLine("VPN Service: Could not extract server address. Dumping first 500 chars of config:");
  log.WriteErrorLine(config.substr(0, std::min<std::size_t>(config.size(), 500)));
  return {};
}

std::optional<SocksPortMatch> DetectSocksPort(std::string_view config) {
  int number = 0;
  for (const MatchPattern& pattern : patterns::kSocksPort) {
    ++number;
    const auto digits = FirstCapture(config, pattern);
    if (!digits) continue;
    const auto port = PortFromDigits(*digits);
    if (!port) return std::nullopt;
    return SocksPortMatch{number, *port};
  }
  return std::nullopt;
}

std::uint16_t ExtractSocksPort(std::string_view config) {
  for (int i = 0; i < 2; ++i) {
    const auto digits = FirstCapture(config, patterns::kSocksPort[i]);
    if (digits) return PortFromDigits(*digits).value_or(kDefaultSocksPort);
  }
  return kDefaultSocksPort;
}

std::uint16_t FindProxySocksPort(std::string_view config) {
  for (const MatchPattern& pattern : patterns::kProxySocksPort) {
    const auto digits = FirstCapture(config, pattern);
    if (digits) return PortFromDigits(*digits).value_or(kDefaultSocksPort);
  }
  return kDefaultSocksPort;
}

}  // namespace norvane::config
