#pragma once
// The VPN-mode rewrite of a configuration: statistics API, fixed DNS servers and
// the routing rules that keep the server, the panel, direct domains, DNS servers
// and blocked applications outside the tunnel. Sections are inserted as fixed
// texts and only when the configuration does not mention them already.

#include <string>
#include <string_view>
#include <vector>

#include "engine/config/config_structure.h"
#include "engine/log/sink.h"
#include "engine/names.h"

namespace norvane::config {

// The application's panel server, routed around the tunnel when the metadata names
// no panel host. The VPN connect sequence routes the same host (one constant, so
// the two cannot drift apart).
inline constexpr char kDefaultPanelHost[] = "panel.norvane.app";

// Returns the rewritten configuration; the input is unchanged. Progress lines go to
// `log`'s standard error, milestones and the failure warning to its tunnel log.
std::string InjectVpnConfig(const std::string& config, const std::string& panel_host,
                            const std::vector<std::string>& direct_domains,
                            const std::vector<std::string>& blocked_apps, log::Sink& log);
// The same with the configuration's summary at hand, so it is not read again.
std::string InjectVpnConfig(const std::string& config, const ConfigSummary& summary, const std::string& panel_host,
                            const std::vector<std::string>& direct_domains,
                            const std::vector<std::string>& blocked_apps, log::Sink& log);

// Inserts the api rule, the server rule, the host and process rules and the tail
// rules; true when they were placed.
bool InjectRoutingRules(std::string& text, const std::string& server,
                        const std::vector<std::string>& hosts,
                        const std::vector<std::string>& apps);

std::string BuildHostRules(const std::vector<std::string>& hosts);
std::string BuildProcessRules(const std::vector<std::string>& apps);

// Four dot-separated groups of one to three digits, no range check.
bool IsDottedQuad(std::string_view host);

namespace vpn_text {
inline constexpr std::string_view kStatsMember = "\n\"stats\": {},";
inline constexpr std::string_view kPolicyMember =
    "\n\"policy\": { \"system\": { \"statsOutboundUplink\": true, \"statsOutboundDownlink\": true } },";
inline constexpr std::string_view kApiMember =
    "\n\"api\": { \"tag\": \"api\", \"services\": [\"StatsService\"] },";
inline constexpr std::string_view kDnsMember =
    "\n\"dns\": {\n  \"servers\": [\n    \"8.8.8.8\",\n    \"1.1.1.1\"\n  ]\n},";
inline constexpr std::string_view kApiInbound =
    "\n    {\n      \"tag\": \"api\",\n      \"port\": 10086,\n      \"listen\": \"127.0.0.1\",\n"
    "      \"protocol\": \"dokodemo-door\",\n      \"settings\": { \"address\": \"127.0.0.1\" }\n    },";
inline constexpr std::string_view kApiRule =
    "    {\n      \"type\": \"field\",\n      \"inboundTag\": [\"api\"],\n      \"outboundTag\": \"api\"\n    },\n";
inline constexpr std::string_view kTailRules =
    "    {\n      \"type\": \"field\",\n      \"ip\": [\"8.8.8.8\", \"1.1.1.1\"],\n      \"outboundTag\": \"direct\"\n    },\n"
    "    {\n      \"type\": \"field\",\n      \"network\": \"tcp,udp\",\n      \"outboundTag\": \"proxy\"\n    },\n";
inline constexpr std::string_view kRoutingHead =
    "\n\"routing\": {\n  \"domainStrategy\": \"IPIfNonMatch\",\n  \"rules\": [\n";
inline constexpr std::string_view kRoutingEnd = "  ]\n},";
inline constexpr std::string_view kRulesHead = "\n  \"rules\": [\n";
inline constexpr std::string_view kRulesEnd = "  ],";

static_assert(kStatsMember.size() == 13 && kPolicyMember.size() == 88 && kApiMember.size() == 55 &&
              kDnsMember.size() == 60 && kApiInbound.size() == 163 && kApiRule.size() == 92 &&
              kTailRules.size() == 195 && kRoutingHead.size() == 63 && kRoutingEnd.size() == 6 &&
              kRulesHead.size() == 14 && kRulesEnd.size() == 4);
static_assert(names::Mentions(kDnsMember, names::kPrimaryDnsServer) &&
              names::Mentions(kDnsMember, names::kSecondDnsServer) &&
              names::Mentions(kTailRules, names::kPrimaryDnsServer) &&
              names::Mentions(kTailRules, names::kSecondDnsServer) &&
              names::Mentions(kApiInbound, "\"port\": 10086") && names::kVpnApiPort == 10086);
}  // namespace vpn_text

}  // namespace norvane::config
