/*
 * Checks the VPN-mode rewrite of a configuration text: which sections it adds in front of the root
 * object, how routing rules land in an existing or missing rules array, where the API inbound
 * goes, how loopback listen addresses change, and which lines reach the sink. The fixture sends
 * every call through one MemorySink so its error text and tunnel lines can be compared afterwards.
 * Expected texts are built from the same vpn_text constants and rule builders the rewrite uses. A
 * seeded random test compares the one-pass rewrite with a plain step-by-step reference written
 * here.
 */
#include "engine/config/vpn_injection.h"

#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <string>
#include <vector>

#include "engine/config/config_search.h"
#include "engine/log/memory_sink.h"

namespace norvane::config {
namespace {

using Strings = std::vector<std::string>;

class VpnInjection : public ::testing::Test {
 protected:
  // Clears the errors left by earlier calls, so sink_.Errors() afterwards holds only this call's
  // text. Tunnel lines are left for ExpectLog to take.
  std::string Inject(const std::string& config, const std::string& panel = "",
                     const Strings& domains = {}, const Strings& apps = {}) {
    sink_.TakeErrors();
    return InjectVpnConfig(config, panel, domains, apps, sink_);
  }
  // Takes the tunnel lines collected since the last take, so each check sees only the lines
  // written after the previous one.
  void ExpectLog(const std::vector<std::string>& expected) {
    EXPECT_EQ(sink_.TakeTunnelLines(), expected);
  }

  log::MemorySink sink_;
};

// An empty panel becomes the default panel host, and the vless server address gets its own direct
// rule. The new members appear right after the opening brace in the order routing, dns, api,
// policy, stats. The API inbound, comma included, goes in front of the existing inbound.
TEST_F(VpnInjection, MinimalConfigurationGainsEverySectionInOrder) {
  const std::string config =
      R"({"inbounds":[{"port":1080,"protocol":"socks"}],"outbounds":[{"protocol":"vless","settings":{"vnext":[{"address":"1.2.3.4","port":443}]},"tag":"proxy"}]})";
  const std::string expected = R"json({
"routing": {
  "domainStrategy": "IPIfNonMatch",
  "rules": [
    {
      "type": "field",
      "inboundTag": ["api"],
      "outboundTag": "api"
    },
    {
      "type": "field",
      "ip": ["1.2.3.4"],
      "outboundTag": "direct"
    },
    {
      "type": "field",
      "domain": ["panel.norvane.app"],
      "outboundTag": "direct"
    },
    {
      "type": "field",
      "ip": ["8.8.8.8", "1.1.1.1"],
      "outboundTag": "direct"
    },
    {
      "type": "field",
      "network": "tcp,udp",
      "outboundTag": "proxy"
    }
  ]
},
"dns": {
  "servers": [
    "8.8.8.8",
    "1.1.1.1"
  ]
},
"api": { "tag": "api", "services": ["StatsService"] },
"policy": { "system": { "statsOutboundUplink": true, "statsOutboundDownlink": true } },
"stats": {},"inbounds":[
    {
      "tag": "api",
      "port": 10086,
      "listen": "127.0.0.1",
      "protocol": "dokodemo-door",
      "settings": { "address": "127.0.0.1" }
    },{"port":1080,"protocol":"socks"}],"outbounds":[{"protocol":"vless","settings":{"vnext":[{"address":"1.2.3.4","port":443}]},"tag":"proxy"}]})json";
  EXPECT_EQ(Inject(config), expected);
  EXPECT_EQ(sink_.Errors(),
            "VPN Service: Extracted server address: 1.2.3.4\n"
            "VPN Service: Added DNS block (8.8.8.8, 1.1.1.1)\n"
            "VPN Service: Added routing rules - VPN server (1.2.3.4) + app panel -> direct, all other -> proxy\n");
  ExpectLog(Strings{"Xray routing rules injected (api/stats + bypass)"});
}

// Every section key is present and an inbound already uses dokodemo-door. The only change is
// therefore the new rules, inserted right after the opening bracket of the existing rules array.
TEST_F(VpnInjection, PresentSectionsAreLeftAlone) {
  const std::string config =
      R"({"stats":{},"policy":{},"api":{"tag":"api"},"dns":{},"routing":{"rules":[{"x":1}]},"inbounds":[{"protocol":"dokodemo-door"}]})";
  const std::string out = Inject(config, "p.example");
  // Only the new rules are added, in front of the existing one.
  const std::string rules_start = R"("rules":[)";
  // Nothing else changes, so the inserted text starts just past the bracket and is as long as the
  // output minus the input.
  const std::size_t at = config.find(rules_start) + rules_start.size();
  const std::string added = out.substr(at, out.size() - config.size());
  EXPECT_EQ(out, config.substr(0, at) + added + config.substr(at));
  // No server rule appears because the config has no outbound carrying an address.
  EXPECT_EQ(added, "\n" + std::string(vpn_text::kApiRule) + BuildHostRules({"p.example"}) +
                       std::string(vpn_text::kTailRules));
  // Because a dns member already exists, no DNS block is added or reported.
  EXPECT_EQ(sink_.Errors().find("DNS block"), std::string::npos);

  // A quoted api anywhere counts as present.
  EXPECT_EQ(Inject(R"({"outbounds":[{"tag":"api"}]})").find("StatsService"), std::string::npos);
}

TEST_F(VpnInjection, RoutingSectionShapes) {
  // Here the rules go last in the array, so the comma after the final rule must go; rfind finds
  // that last comma.
  const std::string rules_no_comma = [] {
    std::string r = std::string(vpn_text::kApiRule) + BuildHostRules({kDefaultPanelHost}) +
                    std::string(vpn_text::kTailRules);
    r.erase(r.rfind(','), 1);
    return r;
  }();
  struct Case {
    const char* name;
    std::string routing;   // the routing section of {"stats":1,"policy":1,"api":1,"dns":1,...}
    std::string expected;  // after injection (no server: no outbounds)
  };
  const Case cases[] = {
      {"no rules member: rules array first in the routing object",
       R"("routing":{"domainStrategy":"AsIs"})",
       "\"routing\":{" + std::string(vpn_text::kRulesHead) + rules_no_comma + "  ]," +
           R"("domainStrategy":"AsIs"})"},
      {"empty rules array: no dangling comma", R"("routing":{"rules":[ ]})",
       "\"routing\":{\"rules\":[\n" + rules_no_comma + " ]}"},
  };
  for (const Case& c : cases) {
    const std::string head = R"({"stats":1,"policy":1,"api":1,"dns":1,)";
    // The head names all four other sections, so only the routing section changes.
    EXPECT_EQ(Inject(head + c.routing + "}"), head + c.expected + "}") << c.name;
  }
}

TEST_F(VpnInjection, RulesThatCannotBePlacedAreReported) {
  // A rules member that is not an array leaves no place for the rules. The text comes back
  // unchanged and a warning is logged instead of the usual line.
  const std::string config = R"({"stats":1,"policy":1,"api":1,"dns":1,"routing":{"rules":1}})";
  EXPECT_EQ(Inject(config), config);
  ExpectLog(Strings{"WARNING: failed to inject Xray routing rules (stats will be 0)"});
}

TEST_F(VpnInjection, ApiInbound) {
  const std::string head = R"({"stats":1,"policy":1,"api":1,"dns":1,"routing":{"rules":[{}]},)";
  // kApiInbound ends with the comma that separates it from a following inbound; only drops that
  // comma for an empty array.
  const std::string inbound(vpn_text::kApiInbound);
  const std::string only = inbound.substr(0, inbound.size() - 1);
  struct Case {
    std::string inbounds;
    std::string expected;
  };
  // A non-empty array gets the API inbound first. An existing dokodemo-door inbound, or an
  // inbounds object instead of an array, leaves the text unchanged.
  const Case cases[] = {
      {R"("inbounds":[{"port":1}])", "\"inbounds\":[" + inbound + "{\"port\":1}]"},
      {R"("inbounds":[])", "\"inbounds\":[" + only + "]"},
      {R"("inbounds":[{"protocol":"dokodemo-door"}])", R"("inbounds":[{"protocol":"dokodemo-door"}])"},
      {R"("inbounds":{})", R"("inbounds":{})"},
  };
  for (const Case& c : cases) {
    const std::string out = Inject(head + c.inbounds + "}");
    // Compares from the inbounds key to the end of the output.
    EXPECT_EQ(out.substr(out.find("\"inbounds\"")), c.expected + "}") << c.inbounds;
  }
}

TEST_F(VpnInjection, LoopbackListenBecomesIpv4) {
  // Only the exact [::1] value is rewritten, whatever the spacing around its colon. The result
  // always has one space after the colon, and [::2] is kept.
  const std::string config =
      R"({"stats":1,"policy":1,"api":1,"dns":1,"routing":{"rules":[{}]},"a":{"listen" : "[::1]"},"b":{"listen":"[::2]"},"c":{"listen":"[::1]"}})";
  const std::string out = Inject(config);
  EXPECT_NE(out.find(R"("a":{"listen": "127.0.0.1"},"b":{"listen":"[::2]"},"c":{"listen": "127.0.0.1"}})"),
            std::string::npos);
}

TEST_F(VpnInjection, HostAndProcessRules) {
  // The host rules list the default panel host, then the direct domains. The process rules keep
  // only the part after the last backslash.
  const std::string out = Inject(R"({"stats":1,"policy":1,"api":1,"dns":1})", "",
                                 {"10.0.0.1", "a.example"}, {"C:\\x\\one.exe", "dir/", "two.exe"});
  const std::string expected_hosts = BuildHostRules({kDefaultPanelHost, "10.0.0.1", "a.example"});
  EXPECT_NE(out.find(expected_hosts + BuildProcessRules({"one.exe", "two.exe"})), std::string::npos);
  ExpectLog((Strings{"Xray process bypass rules: 3", "Xray routing rules injected (api/stats + bypass)"}));
  // These entries produce no rule at all, so the result is empty.
  EXPECT_EQ(BuildProcessRules({"dir/", ""}), "");
  // The empty host is skipped, and each rule text ends with a comma and newline, ready for the
  // next rule.
  EXPECT_EQ(BuildHostRules({"", "h"}),
            "    {\n      \"type\": \"field\",\n      \"domain\": [\"h\"],\n      \"outboundTag\": \"direct\"\n    },\n");
  EXPECT_EQ(BuildProcessRules({"a\\b.exe"}),
            "    {\n      \"type\": \"field\",\n      \"process\": [\"b.exe\"],\n      \"outboundTag\": \"direct\"\n    },\n");
}

// The rewrite step by step, as plainly as it can be written: each member inserted
// on its own after re-testing the text, std::regex for the listen values.
std::string StepByStepRewrite(const std::string& config, const Strings& hosts, const Strings& apps) {
  log::NullSink ignored;
  // The server address is taken from the unedited input.
  const std::string server = ExtractServerAddress(config, ignored);
  // The pattern allows any whitespace around the colon, matching the spacing-tolerant rewrite
  // tested above.
  std::string text = std::regex_replace(config, std::regex(R"re("listen"\s*:\s*"\[::1\]")re"),
                                        "\"listen\": \"127.0.0.1\"");
  // Inserts right after the first brace, so each later member lands before the earlier ones.
  // stats, inserted first, ends up last, giving dns, api, policy, stats.
  auto front = [&](std::string_view member) {
    const std::size_t brace = text.find('{');
    if (brace != std::string::npos) text.insert(brace + 1, member);
  };
  // Each test searches the text as edited so far, so a key inside a member inserted earlier counts
  // as present.
  if (text.find("\"stats\"") == std::string::npos) front(vpn_text::kStatsMember);
  if (text.find("\"policy\"") == std::string::npos) front(vpn_text::kPolicyMember);
  if (text.find("\"api\"") == std::string::npos) front(vpn_text::kApiMember);
  if (text.find("\"dns\"") == std::string::npos) front(vpn_text::kDnsMember);
  InjectRoutingRules(text, server, hosts, apps);
  const std::size_t inbounds = text.find("\"inbounds\"");
  // Any occurrence of dokodemo-door, quoted or not and anywhere in the text, suppresses the API
  // inbound.
  if (inbounds != std::string::npos && text.find("dokodemo-door") == std::string::npos) {
    const std::size_t open = text.find('[', inbounds);
    if (open != std::string::npos) {
      // Skips the whitespace after the bracket. If the array turns out empty, the inbound's
      // trailing comma is dropped, as in the ApiInbound cases.
      std::size_t next = open + 1;
      while (next < text.size() && std::string_view(" \t\r\n").find(text[next]) != std::string_view::npos) ++next;
      std::string inbound(vpn_text::kApiInbound);
      if (next < text.size() && text[next] == ']') inbound.pop_back();
      text.insert(open + 1, inbound);
    }
  }
  return text;
}

TEST_F(VpnInjection, OneCopyRewriteEqualsTheStepByStepOne) {
  // The tokens include near-misses such as "statsX" and a lone quote, so unbalanced and malformed
  // texts are compared too.
  const char* tokens[] = {"{", "}", "[", "]", ",", " ", "\n", ":", "\"stats\"", "\"policy\"", "\"api\"",
                          "\"dns\"", "\"listen\"", "\"[::1]\"", " : ", "\"routing\"", "\"rules\"",
                          "\"inbounds\"", "\"outbounds\"", "\"address\"", "\"1.2.3.4\"", "dokodemo-door",
                          "\"statsX\"", "\"", "x"};
  // A fixed seed yields the same 600 texts on every run, so a failure can be reproduced from the
  // printed config.
  std::mt19937 rng(4242);
  for (int round = 0; round < 600; ++round) {
    std::string config;
    const int count = 1 + static_cast<int>(rng() % 30);
    for (int i = 0; i < count; ++i) config += tokens[rng() % std::size(tokens)];
    // Direct domains are used on odd rounds, and the app on every third round, starting with round
    // 0.
    const Strings domains = round % 2 ? Strings{"d.example"} : Strings{};
    const Strings apps = round % 3 ? Strings{} : Strings{"a.exe"};
    // The reference gets the host list that Inject is expected to build for an empty panel: the
    // default panel host followed by the domains.
    Strings hosts = {kDefaultPanelHost};
    hosts.insert(hosts.end(), domains.begin(), domains.end());
    ASSERT_EQ(Inject(config, "", domains, apps), StepByStepRewrite(config, hosts, apps))
        << ::testing::PrintToString(config);
    // Drains the tunnel lines so they do not pile up across rounds.
    sink_.TakeTunnelLines();
  }
}

TEST(IsDottedQuad, FourGroupsOfOneToThreeDigits) {
  // Only the shape is checked: values above 255 and leading zeros pass, while any extra character,
  // including surrounding whitespace, fails.
  const std::pair<const char*, bool> cases[] = {
      {"1.2.3.4", true},     {"999.999.999.999", true}, {"1.2.3", false},      {"1.2.3.4.5", false},
      {"1.2.3.1234", false}, {"a.b.c.d", false},        {"1.2.3.4\n", false},  {"", false},
      {"1..3.4", false},     {"01.002.3.4", true},      {" 1.2.3.4", false},   {"example.com", false},
  };
  for (const auto& [host, ip] : cases) EXPECT_EQ(IsDottedQuad(host), ip) << host;
}

TEST(InjectRoutingRules, NothingToRoute) {
  // With no server, hosts or apps there is nothing to insert. A text with no opening brace cannot
  // take rules even when a server is given. Both calls return false and leave the text as it was.
  std::string text = "{}";
  EXPECT_FALSE(InjectRoutingRules(text, "", {}, {}));
  EXPECT_EQ(text, "{}");
  std::string no_brace = "[]";
  EXPECT_FALSE(InjectRoutingRules(no_brace, "s", {}, {}));
  EXPECT_EQ(no_brace, "[]");
}

}  // namespace
}  // namespace norvane::config
