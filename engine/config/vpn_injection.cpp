#include "engine/config/vpn_injection.h"

#include "engine/config/config_patterns.h"
#include "engine/config/config_search.h"
#include "engine/config/path_text.h"
#include "engine/log/sink.h"

namespace norvane::config {
namespace {

constexpr std::size_t kNone = std::string::npos;

bool IsJsonSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

bool InsertAfterFirstBrace(std::string& text, std::string_view member) {
  const std::size_t brace = text.find('{');
  if (brace == kNone) return false;
  text.insert(brace + 1, member);
  return true;
}

// True when the array opened at `open` holds nothing but whitespace.
bool ArrayIsEmpty(const std::string& text, std::size_t open) {
  std::size_t i = open + 1;
  while (i < text.size() && IsJsonSpace(text[i])) ++i;
  return i < text.size() && text[i] == ']';
}

// One pass builds the working text: every "listen" on the bracketed IPv6 loopback
// becomes 127.0.0.1, `front` goes directly after the first "{", and `room` is kept
// free for the insertions that follow, so a large configuration is copied once
// instead of being moved for every section put in front of it.
std::string CopyWithFrontMembers(const std::string& config, std::string_view front, std::size_t room) {
  std::string out;
  out.reserve(config.size() + front.size() + room);
  const std::size_t brace = config.find('{');
  const std::size_t front_at = brace == kNone ? kNone : brace + 1;
  // A listen match holds no "{", so front_at is never inside one.
  auto append = [&](std::size_t a, std::size_t b) {
    if (front_at != kNone && a <= front_at && front_at <= b) {
      out.append(config, a, front_at - a).append(front).append(config, front_at, b - front_at);
    } else {
      out.append(config, a, b - a);
    }
  };
  std::size_t from = 0;
  while (const auto match = FindFirstMatch(config, patterns::kListenLoopback, from)) {
    append(from, match->begin);
    out.append("\"listen\": \"127.0.0.1\"");
    from = match->end;
  }
  append(from, config.size());
  return out;
}

void AppendRule(std::string& out, std::string_view key, std::string_view value) {
  out.append("    {\n      \"type\": \"field\",\n      \"").append(key).append("\": [\"");
  out.append(value).append("\"],\n      \"outboundTag\": \"direct\"\n    },\n");
}

std::string_view HostKey(std::string_view host) { return IsDottedQuad(host) ? "ip" : "domain"; }

}  // namespace

bool IsDottedQuad(std::string_view host) {
  std::size_t i = 0;
  for (int group = 0; group < 4; ++group) {
    if (group > 0) {
      if (i >= host.size() || host[i] != '.') return false;
      ++i;
    }
    std::size_t digits = 0;
    while (i < host.size() && IsDigit(host[i]) && digits < 3) ++i, ++digits;
    if (digits == 0) return false;
  }
  return i == host.size();
}

std::string BuildHostRules(const std::vector<std::string>& hosts) {
  std::string out;
  for (const std::string& host : hosts) {
    if (!host.empty()) AppendRule(out, HostKey(host), host);
  }
  return out;
}

std::string BuildProcessRules(const std::vector<std::string>& apps) {
  std::string out;
  for (const std::string& app : apps) {
    const std::string name = BasenameExe(app);
    if (!name.empty()) AppendRule(out, "process", name);
  }
  return out;
}

bool InjectRoutingRules(std::string& text, const std::string& server,
                        const std::vector<std::string>& hosts,
                        const std::vector<std::string>& apps) {
  if (server.empty() && hosts.empty() && apps.empty()) return false;
  std::string rules(vpn_text::kApiRule);
  if (!server.empty()) AppendRule(rules, HostKey(server), server);
  rules += BuildHostRules(hosts);
  rules += BuildProcessRules(apps);
  rules += vpn_text::kTailRules;
  std::string last_without_comma = rules;
  last_without_comma.erase(last_without_comma.rfind(','), 1);

  const std::size_t routing = FindLiteral(text, "\"routing\"");
  if (routing == kNone) {
    return InsertAfterFirstBrace(
        text, std::string(vpn_text::kRoutingHead) + last_without_comma + std::string(vpn_text::kRoutingEnd));
  }
  const std::size_t existing_rules = FindLiteral(text, "\"rules\"", routing);
  if (existing_rules != kNone) {
    const std::size_t open = text.find('[', existing_rules);
    if (open == kNone) return false;
    // The new rules go first and their last comma separates them from the existing
    // ones; an empty array gets no trailing comma, which the core would reject.
    text.insert(open + 1, "\n" + (ArrayIsEmpty(text, open) ? last_without_comma : rules));
    return true;
  }
  const std::size_t object = text.find('{', routing);
  if (object == kNone) return false;
  text.insert(object + 1,
              std::string(vpn_text::kRulesHead) + last_without_comma + std::string(vpn_text::kRulesEnd));
  return true;
}

std::string InjectVpnConfig(const std::string& config, const std::string& panel_host,
                            const std::vector<std::string>& direct_domains,
                            const std::vector<std::string>& blocked_apps, log::Sink& log) {
  return InjectVpnConfig(config, SummarizeConfig(config, ListenRules::kVpnRewrite), panel_host, direct_domains,
                         blocked_apps, log);
}

std::string InjectVpnConfig(const std::string& config, const ConfigSummary& summary, const std::string& panel_host,
                            const std::vector<std::string>& direct_domains,
                            const std::vector<std::string>& blocked_apps, log::Sink& log) {
  const std::string server = ServerAddressOf(summary, config, log);

  std::vector<std::string> hosts;
  hosts.reserve(direct_domains.size() + 1);
  hosts.push_back(panel_host.empty() ? std::string(kDefaultPanelHost) : panel_host);
  hosts.insert(hosts.end(), direct_domains.begin(), direct_domains.end());

  // Every insertion below fits in this room (fixed texts, rules of about 80 bytes
  // plus their value), with some left for longer listen values.
  std::size_t room = 2048 + server.size();
  for (const std::string& host : hosts) room += host.size() + 96;
  for (const std::string& app : blocked_apps) room += app.size() + 96;
  // The four members, each put directly after the first brace when its key is absent,
  // so the one inserted last stands first. None of them holds another one's key, and
  // the listen rewrite keeps the quotes at both ends of what it replaces, so testing
  // presence on the input gives the answers the text would give after each insertion.
  const bool add_stats = FindLiteral(config, "\"stats\"") == kNone;
  const bool add_policy = FindLiteral(config, "\"policy\"") == kNone;
  const bool add_api = FindLiteral(config, "\"api\"") == kNone;
  const bool add_dns = FindLiteral(config, "\"dns\"") == kNone;
  std::string front;
  if (add_dns) front += vpn_text::kDnsMember;
  if (add_api) front += vpn_text::kApiMember;
  if (add_policy) front += vpn_text::kPolicyMember;
  if (add_stats) front += vpn_text::kStatsMember;
  std::string text = CopyWithFrontMembers(config, front, room);
  if (add_dns) {
    constexpr char kDnsLine[] = "VPN Service: Added DNS block (8.8.8.8, 1.1.1.1)";
    static_assert(names::Mentions(kDnsLine, names::kPrimaryDnsServer) &&
                  names::Mentions(kDnsLine, names::kSecondDnsServer));
    log.WriteErrorLine(kDnsLine);
  }

  if (InjectRoutingRules(text, server, hosts, blocked_apps)) {
    log.WriteErrorLine("VPN Service: Added routing rules - VPN server (" + server +
                       ") + app panel -> direct, all other -> proxy");
    if (!blocked_apps.empty()) {
      log.WriteTunnelLine("Xray process bypass rules: " + std::to_string(blocked_apps.size()));
    }
    log.WriteTunnelLine("Xray routing rules injected (api/stats + bypass)");
  } else {
    log.WriteTunnelLine("WARNING: failed to inject Xray routing rules (stats will be 0)");
  }

  const std::size_t inbounds = FindLiteral(text, "\"inbounds\"");
  if (inbounds != kNone && FindLiteral(text, "dokodemo-door") == kNone) {
    const std::size_t open = text.find('[', inbounds);
    if (open != kNone) {
      // As the first inbound it needs a comma after it, unless it is the only one.
      std::string_view inbound = vpn_text::kApiInbound;
      if (ArrayIsEmpty(text, open)) inbound.remove_suffix(1);
      text.insert(open + 1, inbound);
    }
  }
  return text;
}

}  // namespace norvane::config
