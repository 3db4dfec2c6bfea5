/*
 * Table-driven checks of the text fallbacks. They pin which pattern answers, in what order, what
 * each search returns on a bad or missing match, and the exact lines written to the error log. A
 * MemorySink per case captures those lines so the whole output is compared. The last test puts
 * megabytes between anchor and value to show that every search still returns its answer.
 */
#include "engine/config/config_search.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/log/memory_sink.h"

namespace norvane::config {
namespace {

// One input text and the host it must yield; an empty host means the not-found lines are expected
// instead.
struct AddressCase {
  const char* name;
  std::string config;
  std::string host;
};

// The text patterns, which answer for a text that does not parse.
TEST(SearchServerAddress, FindsTheHostOfTheFirstUsablePattern) {
  // The 2001 spaces put the outbound's address beyond the reach of the outbounds pattern, so the
  // case named for it expects a later, protocol-anchored pattern to answer.
  const std::string far(2001, ' ');
  // The cases cover port stripping by ServerHostOf (":8443" dropped, a bracketed IPv6 unwrapped, a
  // bare IPv6 or a leading colon left whole) and the loopback skip. That skip moves on to the next
  // pattern but never to a later address under the same pattern.
  const AddressCase cases[] = {
      {"vless outbound", R"({"outbounds":[{"protocol":"vless","settings":{"vnext":[{"address":"srv.example","port":443}]}}]})",
       "srv.example"},
      {"ipv4 with port", R"({"outbounds":[{"address" : "10.1.2.3:8443"}]})", "10.1.2.3"},
      {"bracketed ipv6 with port", R"({"outbounds":[{"address":"[2001:db8::1]:443"}]})", "2001:db8::1"},
      {"bare ipv6 stays whole", R"({"outbounds":[{"address":"2001:db8::1"}]})", "2001:db8::1"},
      {"leading colon stays whole", R"({"outbounds":[{"address":":443"}]})", ":443"},
      {"loopback chain skipped, next pattern",
       R"({"outbounds":[{"address":"127.0.0.1"}],"x":{"vnext":[{"address":"real.example"}]}})",
       "real.example"},
      {"wireguard endpoint",
       R"({"outbounds":[{"protocol":"wireguard","settings":{"peers":[{"endpoint":"wg.example:51820"}]}}]})",
       "wg.example"},
      {"outbounds too far, protocol pattern",
       "{\"outbounds\":[" + far + "{\"protocol\": \"trojan\",\"settings\":{\"servers\":[{\"address\":\"t.example\"}]}}]}",
       "t.example"},
      {"first address of a pattern only, never a later one",
       R"({"outbounds":[{"address":"localhost"},{"address":"b.example"}]})", ""},
  };
  for (const AddressCase& c : cases) {
    // A fresh sink per case, so each comparison sees only that case's lines.
    log::MemorySink progress;
    EXPECT_EQ(SearchServerAddress(c.config, progress), c.host) << c.name;
    // The not-found configs here are all under 500 bytes, so the dump is the whole text.
    if (c.host.empty()) {
      EXPECT_EQ(progress.Errors(),
                "VPN Service: Could not extract server address. Dumping first 500 chars of config:\n" +
                    c.config + "\n")
          << c.name;
    } else {
      EXPECT_EQ(progress.Errors(), "VPN Service: Extracted server address: " + c.host + "\n") << c.name;
    }
  }
}

// A text that does not parse goes to the patterns, with their lines.
TEST(ExtractServerAddress, DumpsOnlyTheFirst500Bytes) {
  // 700 bytes of 'z' are no JSON, so the summary is unparsed and the pattern search dumps only the
  // first 500.
  const std::string config = std::string(700, 'z');
  log::MemorySink progress;
  EXPECT_EQ(ExtractServerAddress(config, progress), "");
  EXPECT_EQ(progress.Errors(),
            "VPN Service: Could not extract server address. Dumping first 500 chars of config:\n" +
                std::string(500, 'z') + "\n");
}

// Expected results of three searches for one text. The value 10807 in the last two columns is the
// fallback, which kDefaultSocksPort must equal for these cases to pass.
struct SocksCase {
  const char* name;
  const char* config;
  int detect_pattern;  // 0: no match
  int detect_port;
  // Checked against SearchSessionSocksPort, not ExtractSocksPort.
  int extract_port;
  // Checked against FindProxySocksPort.
  int proxy_port;
};

// The text searches of the SOCKS port.
TEST(SocksPort, ThePatternsInOrderAndTheFallbacks) {
  // In "port first", only pattern 3 matches, and SearchSessionSocksPort does not try it, so 10807
  // results. In "bad first match", DetectSocksPort stops at 70000 from pattern 1 while the proxy
  // patterns still find 1085. Leading zeros convert to 1080.
  const SocksCase cases[] = {
      {"tagged socks inbound",
       R"({"inbounds":[{"tag":"socks-in","port":10808,"protocol":"socks"}]})", 1, 10808, 10808, 10808},
      {"in_proxy tag wins for proxy mode",
       R"({"inbounds":[{"port":1,"protocol":"http"},{"tag":"in_proxy","port":2080,"protocol":"socks"}]})",
       1, 2080, 2080, 2080},
      {"socks protocol, port after it",
       R"({"inbounds":[{"protocol":"socks","listen":"127.0.0.1","port":1081}]})", 2, 1081, 1081, 1081},
      {"port first: pattern 3 only",
       R"({"inbounds":[{"port":1082,"listen":"127.0.0.1","protocol":"socks"}]})", 3, 1082, 10807, 1082},
      {"port before tag runs on to the next port",
       R"({"inbounds":[{"port":1083,"tag":"socks","protocol":"socks"},{"port":1084}]})", 1, 1084, 1084, 1084},
      {"no socks at all: first inbound for proxy mode",
       R"({"inbounds":[{"port":8080,"protocol":"http"}]})", 0, 0, 10807, 8080},
      {"nothing", R"({"outbounds":[]})", 0, 0, 10807, 10807},
      {"port zero", R"({"inbounds":[{"tag":"socks","port":0}]})", 0, 0, 10807, 10807},
      {"port above 65535", R"({"inbounds":[{"tag":"socks","port":65536}]})", 0, 0, 10807, 10807},
      {"too long to convert", R"({"inbounds":[{"tag":"socks","port":99999999999999999999}]})", 0, 0, 10807,
       10807},
      {"leading zeros", R"({"inbounds":[{"tag":"in_proxy","port":0001080}]})", 1, 1080, 1080, 1080},
      {"bad first match is not passed over",
       R"({"inbounds":[{"tag":"socks","port":70000},{"protocol":"socks","port":1085}]})", 0, 0, 10807, 1085},
  };
  for (const SocksCase& c : cases) {
    const auto detected = DetectSocksPort(c.config);
    // No match is compared as pattern 0 and port 0.
    EXPECT_EQ(detected ? detected->pattern : 0, c.detect_pattern) << c.name;
    EXPECT_EQ(detected ? detected->port : 0, c.detect_port) << c.name;
    EXPECT_EQ(SearchSessionSocksPort(c.config), c.extract_port) << c.name;
    EXPECT_EQ(FindProxySocksPort(c.config), c.proxy_port) << c.name;
  }
}

TEST(SocksPort, ProtocolPatternReachesOnly500Bytes) {
  // 480 spaces keep "port" within 500 bytes of the protocol anchor; 501 spaces put it past, so
  // pattern 2 no longer matches.
  const std::string near = R"({"protocol":"socks",)" + std::string(480, ' ') + R"("port":1090})";
  const std::string far = R"({"protocol":"socks",)" + std::string(501, ' ') + R"("port":1090})";
  EXPECT_EQ(DetectSocksPort(near)->pattern, 2);
  EXPECT_FALSE(DetectSocksPort(far));
  EXPECT_EQ(FindProxySocksPort(far), 1090);  // proxy mode's gap has no limit
}

TEST(ConfigSearch, HundredsOfKilobytesBetweenAnchorAndValue) {
  // std::regex overflows the stack on this; the searches must simply answer.
  const std::string gap(4 << 20, '\n');
  const std::string config = R"({"inbounds":[{"tag":"socks","protocol":"socks",)" + gap + R"("port":1086}],)" +
                             R"("outbounds":[)" + gap + R"({"address":"x.example"}]})";
  EXPECT_EQ(DetectSocksPort(config)->port, 1086);
  // ExtractSocksPort must agree with the pure text searches on 1086.
  EXPECT_EQ(ExtractSocksPort(config), 1086);
  EXPECT_EQ(SearchSessionSocksPort(config), 1086);
  EXPECT_EQ(FindProxySocksPort(config), 1086);
  log::MemorySink progress;
  // The outbound names its address directly, outside any settings, and the expected result is
  // empty.
  EXPECT_EQ(ExtractServerAddress(config, progress), "");
}

}  // namespace
}  // namespace norvane::config
