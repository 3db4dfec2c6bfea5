/*
 * Turns a parsed JSON configuration into a CoreConfig, and reads and writes the small text formats
 * around it: the host map, the stats query output and the API's wire answer. ReadCoreConfig reads
 * the policy switches first, then lets ReadInbounds fill the listeners, then takes the test
 * controls. It then makes a second pass over the inbounds for tags and counters, and a pass over
 * the outbounds for the upstream, the direct tag and the outbound counters. ApiReply and
 * ParseApiReply write and read the same line format, and FormatStatQuery prints the pairs that
 * ParseApiReply yields.
 */
#include "testing/fake_xray/core_config.h"

#include <cctype>
#include <cstdlib>

namespace norvane::fake_xray {
namespace {

// Accepts only one to five decimal digits, so signs, decimal points, spaces and exponents are
// refused before atoi runs. Both 443 and "443" give 443, while "0" and "70000" pass the digit
// check but fail the range check.
std::optional<int> PortOf(const JsonValue* value) {
  if (value == nullptr) return std::nullopt;
  const std::string text = value->Scalar();
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  const int port = std::atoi(text.c_str());
  if (port < 1 || port > 65535) return std::nullopt;
  return port;
}

// A missing or non-string tag gives the empty string, so an inbound or outbound with a numeric tag
// counts as untagged everywhere below.
std::string TagOf(const JsonValue& bound) {
  const JsonValue* tag = bound.Find("tag");
  return tag != nullptr && tag->type == JsonValue::Type::kString ? tag->text : std::string();
}

// Tries settings.vnext first, then settings.servers, and looks only at entry 0 of each. An entry
// with an empty or non-string address, or with an unusable port, falls through to the next list
// and then to nullopt.
std::optional<Endpoint> ServerOf(const JsonValue& outbound) {
  const JsonValue* settings = outbound.Find("settings");
  if (settings == nullptr) return std::nullopt;
  for (const char* list : {"vnext", "servers"}) {
    const JsonValue* entries = settings->Find(list);
    const JsonValue* first = entries != nullptr ? entries->At(0) : nullptr;
    if (first == nullptr) continue;
    const JsonValue* address = first->Find("address");
    const std::optional<int> port = PortOf(first->Find("port"));
    if (address != nullptr && address->type == JsonValue::Type::kString && !address->text.empty() && port) {
      return Endpoint{address->text, *port};
    }
  }
  return std::nullopt;
}

// A missing policy, system or named member at any level gives false. Only a value IsTrue accepts
// switches a counter on; the tests show that the string "true" does not.
bool Switch(const JsonValue& root, const char* name) {
  const JsonValue* policy = root.Find("policy");
  const JsonValue* system = policy != nullptr ? policy->Find("system") : nullptr;
  const JsonValue* value = system != nullptr ? system->Find(name) : nullptr;
  return value != nullptr && value->IsTrue();
}

// Uses the same digit-only rule as PortOf, but on raw text. The port is written even when the
// range check then fails, so only the return value says whether it can be used.
bool ValidPort(std::string_view text, int& port) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return false;
  }
  port = std::atoi(std::string(text).c_str());
  return port >= 1 && port <= 65535;
}

std::optional<Endpoint> EndpointOf(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  Endpoint out;
  if (colon == std::string_view::npos || colon == 0 || !ValidPort(text.substr(colon + 1), out.port)) {
    return std::nullopt;
  }
  out.host = std::string(text.substr(0, colon));
  return out;
}

std::string Lower(std::string text) {
  // The cast to unsigned char keeps bytes above 127 from reaching tolower as negative values.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The inbound protocols the real core knows; an unknown one stops its start.
bool KnownInbound(const std::string& protocol) {
  for (const char* known : {"socks", "http", "dokodemo-door", "vless", "vmess", "trojan", "shadowsocks"}) {
    if (protocol == known) return true;
  }
  return false;
}

// A port member: a number, or a text holding a port or a range "a-b".
bool PortsOf(const JsonValue* value, std::vector<int>& ports) {
  // Only a string can carry a range. For a number the dash search is skipped, and substr(0, npos)
  // takes the whole text. "2000-2001" pushes 2000 and 2001, while "2001-2000" or a span of more
  // than 64 ports is refused.
  if (value == nullptr) return false;
  const std::string text = value->Scalar();
  const std::size_t dash = value->type == JsonValue::Type::kString ? text.find('-') : std::string::npos;
  int first = 0, last = 0;
  if (!ValidPort(text.substr(0, dash), first)) return false;
  last = first;
  if (dash != std::string::npos && !ValidPort(text.substr(dash + 1), last)) return false;
  if (last < first || last - first > 64) return false;  // more sockets than any test needs
  for (int p = first; p <= last; ++p) ports.push_back(p);
  return true;
}

// Stops at the first refused inbound, keeping the listeners already pushed and setting error. The
// inbounds after it and the api listen address are then never read.
void ReadInbounds(const JsonValue& root, CoreConfig& config) {
  const JsonValue* inbounds = root.Find("inbounds");
  if (inbounds == nullptr || inbounds->type != JsonValue::Type::kArray) return;
  const JsonValue* api = root.Find("api");
  const JsonValue* api_tag = api != nullptr ? api->Find("tag") : nullptr;
  for (std::size_t i = 0; i < inbounds->items.size(); ++i) {
    const JsonValue& inbound = inbounds->items[i];
    // Errors name the inbound by its index in the array, for example "inbound 2: invalid port".
    const std::string where = "inbound " + std::to_string(i);
    const JsonValue* protocol = inbound.Find("protocol");
    Listener listener;
    listener.tag = TagOf(inbound);
    // A missing protocol becomes the empty string, which KnownInbound refuses, so an inbound
    // without a protocol is an error rather than a default.
    listener.protocol = protocol != nullptr ? Lower(protocol->text) : std::string();
    if (!KnownInbound(listener.protocol)) {
      config.error = where + ": unknown protocol \"" + listener.protocol + "\"";
      return;
    }
    std::vector<int> ports;
    if (!PortsOf(inbound.Find("port"), ports)) {
      config.error = where + ": invalid port";
      return;
    }
    const JsonValue* listen = inbound.Find("listen");
    listener.at.host = listen != nullptr && listen->type == JsonValue::Type::kString && !listen->text.empty()
                           ? listen->text
                           : "0.0.0.0";
    // Strips the brackets around an IPv6 literal, so "[::1]" becomes "::1". The size check leaves
    // a bare "[]" as it is.
    if (listener.at.host.size() > 2 && listener.at.host.front() == '[' && listener.at.host.back() == ']') {
      listener.at.host = listener.at.host.substr(1, listener.at.host.size() - 2);
    }
    // A listener is the API socket only when it is a dokodemo-door inbound whose non-empty tag
    // equals api.tag.
    listener.api = listener.protocol == "dokodemo-door" && api_tag != nullptr && !listener.tag.empty() &&
                   api_tag->text == listener.tag;
    // Each port gets a copy of the same listener, so a range such as 2000-2001 adds two entries
    // that differ only in port.
    for (int port : ports) {
      listener.at.port = port;
      config.listeners.push_back(listener);
    }
  }
  // api.listen is read only when it is a string. Any other type leaves api_listen empty and sets
  // no error.
  if (api != nullptr) {
    const JsonValue* listen = api->Find("listen");
    if (listen != nullptr && listen->type == JsonValue::Type::kString) {
      config.api_listen = EndpointOf(listen->text);
      if (!config.api_listen) config.error = "api: invalid listen address \"" + listen->text + "\"";
    }
  }
}

}  // namespace

// A linear search in which the first pair with that port wins, so for duplicate ports the earlier
// inbound's tag is returned. An unknown port gives an empty string.
std::string CoreConfig::InboundTagOf(int port) const {
  for (const auto& [p, tag] : inbound_tags) {
    if (p == port) return tag;
  }
  return {};
}

// CounterName("outbound", "proxy", true) gives "outbound>>>proxy>>>traffic>>>uplink".
std::string CounterName(std::string_view kind, std::string_view tag, bool uplink) {
  return std::string(kind) + ">>>" + std::string(tag) + ">>>traffic>>>" + (uplink ? "uplink" : "downlink");
}

CoreConfig ReadCoreConfig(const JsonValue& root) {
  CoreConfig config;
  // Any "stats" member switches counting on, whatever its content; without it, every switch reads
  // as false.
  const bool stats = root.Find("stats") != nullptr;
  const bool in_up = stats && Switch(root, "statsInboundUplink");
  const bool in_down = stats && Switch(root, "statsInboundDownlink");
  const bool out_up = stats && Switch(root, "statsOutboundUplink");
  const bool out_down = stats && Switch(root, "statsOutboundDownlink");

  // ReadInbounds may set error, but reading goes on, so the test controls, tags, upstream and
  // counters are filled even for a refused file.
  ReadInbounds(root, config);
  // strtol gives 0 for text that is not a number, so a non-numeric value sets 0 instead of leaving
  // the control empty.
  if (const JsonValue* after = root.Find("fakeExitAfterMs")) config.exit_after_ms = std::strtol(after->Scalar().c_str(), nullptr, 10);
  if (const JsonValue* code = root.Find("fakeExitCode")) config.exit_code = static_cast<int>(std::strtol(code->Scalar().c_str(), nullptr, 10));
  if (const JsonValue* crash = root.Find("fakeCrash")) config.crash = crash->IsTrue();

  // This second pass uses PortOf, so an inbound whose port is a range string gets no inbound_tags
  // entry, though ReadInbounds gave it listeners. Untagged inbounds get neither a tag entry nor
  // counters.
  const JsonValue* inbounds = root.Find("inbounds");
  if (inbounds != nullptr && inbounds->type == JsonValue::Type::kArray) {
    for (const JsonValue& inbound : inbounds->items) {
      const std::string tag = TagOf(inbound);
      if (tag.empty()) continue;
      if (const std::optional<int> port = PortOf(inbound.Find("port"))) config.inbound_tags.emplace_back(*port, tag);
      if (in_up) config.counters.push_back(CounterName("inbound", tag, true));
      if (in_down) config.counters.push_back(CounterName("inbound", tag, false));
    }
  }
  const JsonValue* outbounds = root.Find("outbounds");
  if (outbounds != nullptr && outbounds->type == JsonValue::Type::kArray) {
    for (const JsonValue& outbound : outbounds->items) {
      const std::string tag = TagOf(outbound);
      const JsonValue* protocol = outbound.Find("protocol");
      // The upstream comes from the first outbound that yields a server and is never replaced. Its
      // tag may be empty.
      if (!config.upstream) {
        if (std::optional<Endpoint> server = ServerOf(outbound)) {
          config.upstream = std::move(server);
          config.upstream_tag = tag;
        }
      }
      // Because the test is on direct_tag being empty, an untagged freedom outbound leaves room
      // for a later one, so the result is the first tagged freedom outbound.
      if (config.direct_tag.empty() && protocol != nullptr && protocol->text == "freedom") config.direct_tag = tag;
      // An untagged outbound can still supply the upstream or take part in the direct-tag search,
      // but it adds no counters.
      if (tag.empty()) continue;
      if (out_up) config.counters.push_back(CounterName("outbound", tag, true));
      if (out_down) config.counters.push_back(CounterName("outbound", tag, false));
    }
  }
  return config;
}

std::vector<HostMapping> ParseHostMap(std::string_view text) {
  std::vector<HostMapping> out;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::string_view entry = text.substr(0, comma);
    // The text is advanced before the entry is checked, so the continue for a bad entry still
    // moves on to the next one.
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    const std::size_t equals = entry.find('=');
    if (equals == std::string_view::npos) continue;
    std::optional<Endpoint> from = EndpointOf(entry.substr(0, equals));
    std::optional<Endpoint> to = EndpointOf(entry.substr(equals + 1));
    if (from && to) out.push_back({std::move(*from), std::move(*to)});
  }
  return out;
}

// Matches with a plain substring search, so an empty pattern selects every name. Values are copied
// into the output as they are, without being parsed.
std::string FormatStatQuery(const std::vector<std::pair<std::string, std::string>>& counters,
                            std::string_view pattern) {
  std::string out = "{\n    \"stat\": [";
  bool first = true;
  for (const auto& [name, value] : counters) {
    if (name.find(pattern) == std::string::npos) continue;
    // The first flag puts ",\n" before every member except the first. When nothing matches, the
    // closing line below gives "[]".
    out += first ? "\n" : ",\n";
    first = false;
    out += "        {\n            \"name\": \"" + name + "\",\n            \"value\": " + value + "\n        }";
  }
  out += first ? "]\n}\n" : "\n    ]\n}\n";
  return out;
}

// Values are printed in full decimal, so 1 << 40 appears as 1099511627776.
std::string ApiReply(const std::vector<std::pair<std::string, std::uint64_t>>& counters) {
  std::string out;
  for (const auto& [name, value] : counters) out += name + " " + std::to_string(value) + "\n";
  return out + "end\n";
}

// out is cleared first, so after a false return it may hold the lines read before the failure.
bool ParseApiReply(std::string_view text, std::vector<std::pair<std::string, std::string>>& out) {
  out.clear();
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    // Every line must end in '\n', so an answer cut mid-line is refused.
    if (end == std::string_view::npos) return false;
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    // "end" must be the final line; anything after it makes the answer invalid.
    if (line == "end") return text.empty();
    // Splitting at the last space lets a name contain spaces. A line with no space, or one
    // starting with a space, is refused.
    const std::size_t space = line.rfind(' ');
    if (space == std::string_view::npos || space == 0) return false;
    out.emplace_back(std::string(line.substr(0, space)), std::string(line.substr(space + 1)));
  }
  // Running out of text without meeting "end" is refused; this also covers empty input.
  return false;
}

}  // namespace norvane::fake_xray
