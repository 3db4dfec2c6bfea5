/*
 * Tests for the structural reader, the summary and the insertion, written as tables of cases run
 * in one loop each. Each case builds a configuration text, then checks one of these: the chosen
 * SOCKS inbound, the reason none is usable, the chosen server, the parse error, or that an
 * inserted inbound is the one found afterwards. Most cases call SummarizeConfig, which reads and
 * summarizes in one step. The error and insertion tests call ReadConfigStructure and Summarize
 * apart, so they can check the structure between the two calls.
 */
#include "engine/config/config_structure.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace norvane::config {
namespace {

using ::testing::HasSubstr;

// One VLESS outbound whose first vnext server is vpn.example and whose port is 443. WithInbounds
// puts it after every inbounds array it builds.
constexpr char kOutbound[] =
    R"({"tag": "proxy", "protocol": "vless", "settings": {"vnext": [{"address": "vpn.example", "port": 443}]}})";

// Wraps the caller's comma-separated inbound objects in an inbounds array, followed by an
// outbounds array holding only kOutbound.
std::string WithInbounds(const std::string& inbounds) {
  return R"({"inbounds": [)" + inbounds + R"(], "outbounds": [)" + kOutbound + "]}";
}

// Each case gives the expected inbound by its port and whether its tag is a preferred one. Member
// order inside the objects varies, so the choice has to rest on member values rather than
// position. An earlier SOCKS inbound loses to a later one with a preferred tag.
TEST(ConfigStructure, ChoosesTheSocksInboundByItsMembers) {
  const struct {
    const char* what;
    std::string config;
    int port;  // 0: none usable
    bool preferred_tag;
  } cases[] = {
      {"tag first, SOCKS then HTTP",
       WithInbounds(R"({"tag": "socks", "port": 10808, "listen": "127.0.0.1", "protocol": "socks"},
                       {"tag": "http", "port": 10809, "listen": "127.0.0.1", "protocol": "http"})"),
       10808, true},
      {"port first, HTTP then SOCKS (the outbound's port comes next)",
       WithInbounds(R"({"port": 1080, "listen": "127.0.0.1", "protocol": "http"},
                       {"port": 1081, "listen": "127.0.0.1", "protocol": "socks"})"),
       1081, false},
      {"protocol first", WithInbounds(R"({"protocol": "socks", "port": 7890, "tag": "mixed"})"), 7890, false},
      {"a preferred tag wins over an earlier SOCKS inbound",
       WithInbounds(R"({"protocol": "socks", "port": 1}, {"tag": "socks-in", "protocol": "socks", "port": 2})"), 2,
       true},
      {"member names in any case, the protocol too, the last of a name wins",
       WithInbounds(R"({"Port": 1, "PROTOCOL": "SOCKS", "port": 3})"), 3, false},
      {"a port as text, a range, a list",
       WithInbounds(R"({"protocol": "socks", "port": "4000-4010"}, {"tag": "socks", "protocol": "socks", "port": "4020"})"),
       4020, true},
      {"every address and the unspecified IPv6 one",
       WithInbounds(R"({"protocol": "socks", "port": 5000, "listen": "0.0.0.0"}, {"tag": "socks", "protocol": "socks", "port": 5001, "listen": "::"})"),
       5001, true},
      {"a LAN address is out of reach at 127.0.0.1",
       WithInbounds(R"({"tag": "socks", "protocol": "socks", "port": 6000, "listen": "192.168.1.20"},
                       {"protocol": "socks", "port": 6001, "listen": "127.0.0.1"})"),
       6001, false},
      {"explicit noauth", WithInbounds(R"({"protocol": "socks", "port": 6100, "settings": {"auth": "noauth"}})"), 6100,
       false},
      {"inbounds that are not objects are skipped", WithInbounds(R"(null, 5, {"protocol": "socks", "port": 6200})"),
       6200, false},
      {"a later inbounds member replaces the earlier one",
       R"({"inbounds": [{"protocol": "socks", "port": 7000}], "inbounds": [{"protocol": "socks", "port": 7001}]})",
       7001, false},
      {"a password", WithInbounds(R"({"protocol": "socks", "port": 8000, "settings": {"auth": "password"}})"), 0, false},
      {"port 0, above 65535, a fraction",
       WithInbounds(R"({"protocol": "socks", "port": 0}, {"protocol": "socks", "port": 70000}, {"protocol": "socks", "port": 1.5})"),
       0, false},
      {"IPv6 loopback as written", WithInbounds(R"({"protocol": "socks", "port": 8100, "listen": "[::1]"})"), 0, false},
      {"inbounds null after an array",
       R"({"inbounds": [{"protocol": "socks", "port": 7000}], "inbounds": null})", 0, false},
      {"no inbounds", R"({"outbounds": []})", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // SummarizeConfig defaults to kAsWritten here, which is why the "[::1]" case below expects no
    // usable inbound.
    const ConfigSummary summary = SummarizeConfig(c.config);
    ASSERT_TRUE(summary.parsed) << summary.parse_error;
    // When no inbound is expected, the summary must still explain why in no_socks_reason.
    if (c.port == 0) {
      EXPECT_FALSE(summary.socks);
      EXPECT_FALSE(summary.no_socks_reason.empty());
    } else {
      ASSERT_TRUE(summary.socks) << summary.no_socks_reason;
      EXPECT_EQ(summary.socks->port, c.port);
      EXPECT_EQ(summary.socks->preferred_tag, c.preferred_tag);
    }
  }
}

// The reasons are compared as whole texts, so their wording, the port and the listen address they
// quote are all under test. "env:PORT" is a port text without digits: the inbound exists but gives
// no usable port.
TEST(ConfigStructure, SaysWhyNoSocksInboundIsUsable) {
  const struct {
    std::string config;
    const char* reason;
  } cases[] = {
      {R"({"outbounds": []})", "it has no inbounds"},
      {WithInbounds(R"({"protocol": "http", "port": 1})"), "it has no SOCKS inbound"},
      {WithInbounds(R"({"protocol": "socks", "port": 2, "settings": {"auth": "password"}})"),
       "its SOCKS inbound on port 2 asks for a password"},
      {WithInbounds(R"({"protocol": "socks", "port": 3, "listen": "10.1.2.3"})"),
       "its SOCKS inbound on port 3 listens on 10.1.2.3, out of reach at 127.0.0.1"},
      {WithInbounds(R"({"protocol": "socks", "port": "env:PORT"})"), "its SOCKS inbound names no usable port"},
  };
  // These cases have no names, so a failure prints the configuration instead.
  for (const auto& c : cases) EXPECT_EQ(SummarizeConfig(c.config).no_socks_reason, c.reason) << c.config;
}

// The same "[::1]" listen is out of reach as written but reachable under kVpnRewrite. The
// unbracketed "::1" stays unusable even under kVpnRewrite.
TEST(ConfigStructure, VpnModeReachesTheIpv6LoopbackListenItRewrites) {
  const std::string config = WithInbounds(R"({"protocol": "socks", "port": 8100, "listen": "[::1]"})");
  EXPECT_FALSE(SummarizeConfig(config, ListenRules::kAsWritten).socks);
  ASSERT_TRUE(SummarizeConfig(config, ListenRules::kVpnRewrite).socks);
  EXPECT_FALSE(SummarizeConfig(WithInbounds(R"({"protocol": "socks", "port": 8100, "listen": "::1"})"),
                               ListenRules::kVpnRewrite)
                   .socks);
}

// Each case gives the expected server_host and server_tag, both empty when no outbound qualifies.
// The cases cover several rules: the tag "proxy" beats an earlier outbound, and DNS addresses and
// freedom redirects do not count. A loopback server is skipped even when tagged proxy, and ports
// and brackets are removed from the host. Only a list's first entry counts, so a first entry
// without an address yields no host.
TEST(ConfigStructure, ChoosesTheServerOfTheProxyOutbound) {
  const struct {
    const char* what;
    std::string outbounds;
    const char* host;
    const char* tag;
  } cases[] = {
      {"vnext", kOutbound, "vpn.example", "proxy"},
      {"the outbound tagged proxy before an earlier one",
       R"({"tag": "other", "protocol": "trojan", "settings": {"servers": [{"address": "other.example"}]}},
          {"tag": "proxy", "protocol": "vless", "settings": {"vnext": [{"address": "vpn.example"}]}})",
       "vpn.example", "proxy"},
      {"a DNS outbound's address and a freedom redirect are no servers",
       R"({"tag": "dns-out", "protocol": "dns", "settings": {"address": "1.1.1.1"}},
          {"protocol": "freedom", "settings": {"redirect": "1.2.3.4:80"}},
          {"tag": "out", "protocol": "shadowsocks", "settings": {"servers": [{"address": "ss.example:8388"}]}})",
       "ss.example", "out"},
      {"a loopback chain is skipped, also when tagged proxy",
       R"({"tag": "proxy", "protocol": "socks", "settings": {"servers": [{"address": "127.0.0.1", "port": 1}]}},
          {"tag": "b", "protocol": "vmess", "settings": {"vnext": [{"address": "[2001:db8::2]:443"}]}})",
       "2001:db8::2", "b"},
      {"wireguard endpoint", R"({"protocol": "wireguard", "settings": {"peers": [{"endpoint": "wg.example:51820"}]}})",
       "wg.example", ""},
      {"the flat form of newer cores", R"({"tag": "proxy", "protocol": "vless", "settings": {"address": "flat.example", "port": 443}})",
       "flat.example", "proxy"},
      {"only the first server of a list", R"({"protocol": "trojan", "settings": {"servers": [{"port": 1}, {"address": "second.example"}]}})",
       "", ""},
      {"none", R"({"protocol": "freedom"})", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // There are no inbounds here, so only the outbounds decide server_host and server_tag.
    const ConfigSummary summary = SummarizeConfig(R"({"outbounds": [)" + c.outbounds + "]}");
    ASSERT_TRUE(summary.parsed) << summary.parse_error;
    EXPECT_EQ(summary.server_host, c.host);
    EXPECT_EQ(summary.server_tag, c.tag);
  }
}

TEST(ConfigStructure, ReadsPastTheCommentsTheCoreDrops) {
  const std::string config = "# exported\n{\n"
                             "  // \"inbounds\": [{\"protocol\": \"socks\", \"port\": 1}],\n"
                             "  /* \"inbounds\": [{\"protocol\": \"socks\", \"port\": 2}], */\n"
                             "  \"inbounds\": [{\"protocol\": \"socks\", \"port\": 3, # the one in use\n"
                             "                 \"tag\": \"a#b//c/*d\"}],\n"
                             "  \"outbounds\": [{\"protocol\": \"vless\", /* x */ \"settings\": {\"vnext\": [{\"address\": \"h//x\"}]}}]\n"
                             "} // end";
  const ConfigStructure structure = ReadConfigStructure(config);
  ASSERT_TRUE(structure.parsed) << structure.error;
  ASSERT_EQ(structure.inbounds.size(), 1u);
  EXPECT_EQ(structure.inbounds[0].port, 3);
  EXPECT_EQ(structure.inbounds[0].tag, "a#b//c/*d");  // inside a string nothing is a comment
  EXPECT_EQ(structure.outbounds[0].server, "h//x");
  // The numbers' offsets are those of the text as given.
  ASSERT_EQ(structure.inbound_ports.size(), 1u);
  EXPECT_EQ(config.substr(structure.inbound_ports[0].offset, structure.inbound_ports[0].length), "3");
}

// Each case's error only needs to contain the given text. A failed read must leave inbounds empty
// and pass its error unchanged to parse_error. The NUL case is built with an explicit length of 5
// so the NUL at offset 2, just after the first "{}", stays in the text.
TEST(ConfigStructure, RefusesWhatTheCoreRefusesAndWhatPassesItsLimits) {
  const struct {
    const char* what;
    std::string text;
    const char* error;
  } cases[] = {
      {"a trailing comma", R"({"inbounds": [],})", "at offset"},
      {"an array at the root", R"([{"inbounds": []}])", "the root value is not an object"},
      {"a text at the root", R"("inbounds")", "the root value is not an object"},
      {"a NUL after the root", std::string("{}\0{}", 5), "a NUL byte at offset 2"},
      {"an unterminated string", R"({"a": "b)", "at offset"},
      {"nesting past the limit", std::string(300, '[') + std::string(300, ']'), "nested deeper than 256 levels"},
      {"nesting past the limit inside an object",
       "{\"a\": " + std::string(1000, '[') + std::string(1000, ']') + "}", "nested deeper than 256 levels"},
      {"empty", "", "at offset"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ConfigStructure structure = ReadConfigStructure(c.text);
    EXPECT_FALSE(structure.parsed);
    EXPECT_THAT(structure.error, HasSubstr(c.error));
    EXPECT_TRUE(structure.inbounds.empty());
    const ConfigSummary summary = Summarize(structure, ListenRules::kAsWritten);
    EXPECT_FALSE(summary.parsed);
    EXPECT_EQ(summary.parse_error, structure.error);
  }
  // A text one byte over kMaxStructureBytes is refused with the size limit in its error, even
  // though it holds only spaces.
  EXPECT_THAT(ReadConfigStructure(std::string(kMaxStructureBytes + 1, ' ')).error, HasSubstr("larger than 64 MiB"));
  // Nesting up to the limit is fine.
  const std::string deep = "{\"a\": " + std::string(kMaxStructureDepth - 1, '[') +
                           std::string(kMaxStructureDepth - 1, ']') + "}";
  // The root object plus kMaxStructureDepth - 1 arrays make exactly 256 levels, the limit itself,
  // and this still parses. The 300 and 1000 bracket cases above go past it.
  EXPECT_TRUE(ReadConfigStructure(deep).parsed);
}

TEST(ConfigStructure, OurSocksInboundGoesWhereTheCoreReadsIt) {
  const struct {
    const char* what;
    std::string config;
    std::size_t inbounds;  // how many the result has
  } cases[] = {
      {"no inbounds member", R"({"outbounds": []})", 1},
      {"an empty root", "{}", 1},
      {"an empty inbounds array", R"({"inbounds": [ ], "outbounds": []})", 1},
      {"an inbounds array with an HTTP inbound", WithInbounds(R"({"protocol": "http", "port": 1})"), 2},
      {"inbounds null", R"({"inbounds": null, "log": {}})", 1},
      {"comments around", "{ // a\n \"inbounds\": /* b */ [ # c\n ] /* d */ } # e", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ConfigStructure before = ReadConfigStructure(c.config);
    // Every case must parse first, since OwnSocksInsertion offers nothing for text that did not
    // parse.
    ASSERT_TRUE(before.parsed);
    const std::optional<Insertion> insertion = OwnSocksInsertion(before, 20999);
    ASSERT_TRUE(insertion);
    std::string text = c.config;
    // The offset refers to the text as given, so one insertion at it yields the whole new
    // configuration.
    text.insert(insertion->offset, insertion->text);
    const ConfigStructure after = ReadConfigStructure(text);
    ASSERT_TRUE(after.parsed) << after.error << "\n" << text;
    EXPECT_EQ(after.inbounds.size(), c.inbounds) << text;
    const ConfigSummary summary = Summarize(after, ListenRules::kAsWritten);
    ASSERT_TRUE(summary.socks) << text;
    EXPECT_EQ(summary.socks->port, 20999);
    EXPECT_EQ(summary.socks->tag, kOwnSocksTag);
    EXPECT_EQ(summary.socks->listen, "127.0.0.1");
  }
  // A root that never closes does not parse, so no insertion is offered.
  EXPECT_FALSE(OwnSocksInsertion(ReadConfigStructure("{"), 1));
}

}  // namespace
}  // namespace norvane::config
