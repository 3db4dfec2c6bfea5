// What the core stand-in reads from a configuration decides where traffic goes
// and which counters the engine sees, so a wrong reading would hide engine faults.
#include "testing/fake_xray/core_config.h"
#include "testing/fake_xray/json_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace norvane::fake_xray {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A parse failure is reported but still returns a default CoreConfig, so the calling test runs on
// with empty fields instead of stopping.
CoreConfig Read(const std::string& text) {
  const std::optional<JsonValue> tree = ParseJson(text);
  EXPECT_TRUE(tree.has_value()) << text;
  return tree ? ReadCoreConfig(*tree) : CoreConfig{};
}

TEST(CoreConfig, UpstreamIsTheFirstOutboundThatNamesAServer) {
  struct Case {
    const char* outbounds;
    std::optional<Endpoint> upstream;
    const char* tag;
  };
  // Each case gives an outbounds array, the upstream expected from it and the tag expected with
  // that upstream.
  const Case cases[] = {
      {R"([{"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"198.51.100.1","port":443}]}}])",
       Endpoint{"198.51.100.1", 443}, "proxy"},
      {R"([{"tag":"direct","protocol":"freedom"},{"tag":"t","protocol":"trojan","settings":{"servers":[{"address":"s.example","port":"8443"}]}}])",
       Endpoint{"s.example", 8443}, "t"},
      // A server without a usable port is no server; the next one is taken.
      {R"([{"protocol":"vmess","settings":{"vnext":[{"address":"a","port":0}]}},{"protocol":"socks","settings":{"servers":[{"address":"b","port":1080}]}}])",
       Endpoint{"b", 1080}, ""},
      {R"([{"tag":"direct","protocol":"freedom"}])", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    // Each outbounds array is wrapped in a root object, because ReadCoreConfig reads from the
    // root.
    const CoreConfig config = Read(std::string(R"({"outbounds":)") + c.outbounds + "}");
    EXPECT_EQ(config.upstream, c.upstream) << c.outbounds;
    EXPECT_EQ(config.upstream_tag, c.tag) << c.outbounds;
  }
  // With no server-naming outbound, OutboundTag falls back to the freedom outbound's tag.
  EXPECT_EQ(Read(R"({"outbounds":[{"tag":"direct","protocol":"freedom"}]})").OutboundTag(), "direct");
}

TEST(CoreConfig, CountersNeedStatsAndTheirPolicySwitch) {
  // The third inbound and the freedom outbound are untagged, so neither may ever add a counter.
  // The tagged api inbound counts like any other.
  const std::string bounds =
      R"("inbounds":[{"tag":"api","port":10086,"protocol":"dokodemo-door"},{"tag":"socks-in","port":10808,"protocol":"socks"},{"port":1,"protocol":"http"}],)"
      R"("outbounds":[{"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"x","port":1}]}},{"protocol":"freedom"}])";
  // The VPN rewrite switches on outbound counters only.
  EXPECT_THAT(Read("{" + bounds + R"(,"stats":{},"policy":{"system":{"statsOutboundUplink":true,"statsOutboundDownlink":true}}})").counters,
              ElementsAre("outbound>>>proxy>>>traffic>>>uplink", "outbound>>>proxy>>>traffic>>>downlink"));
  // With only inbound downlink switched on, each tagged inbound gives one counter, in file order.
  EXPECT_THAT(Read("{" + bounds + R"(,"stats":{},"policy":{"system":{"statsInboundDownlink":true}}})").counters,
              ElementsAre("inbound>>>api>>>traffic>>>downlink", "inbound>>>socks-in>>>traffic>>>downlink"));
  // Without "stats", or with a switch that is not true, there is nothing to count.
  EXPECT_THAT(Read("{" + bounds + R"(,"policy":{"system":{"statsOutboundUplink":true}}})").counters, IsEmpty());
  // A string "true" is not a true switch.
  EXPECT_THAT(Read("{" + bounds + R"(,"stats":{},"policy":{"system":{"statsOutboundUplink":"true"}}})").counters, IsEmpty());
  // inbound_tags is filled even without "stats", so tag lookup by port works apart from counting.
  EXPECT_EQ(Read("{" + bounds + "}").InboundTagOf(10808), "socks-in");
}

// The sockets are the file's own: every inbound on its listen address and port,
// the API where the file puts it; what the real core refuses is refused.
TEST(CoreConfig, ListensExactlyWhereTheInboundsSay) {
  // The test expects member names to match whatever their case ("PORT", "Protocol"), and protocol
  // values to be lower-cased ("HTTP").
  const CoreConfig config = Read(R"({
    "api": {"tag": "stats-api"},
    "inbounds": [
      {"port": 1080, "listen": "127.0.0.1", "protocol": "HTTP"},
      {"PORT": "1081", "Protocol": "socks", "tag": "s"},
      {"tag": "stats-api", "port": 10086, "listen": "[::1]", "protocol": "dokodemo-door"},
      {"port": "2000-2001", "protocol": "vless"}
    ],
    "outbounds": [{"protocol": "vless", "settings": {"vnext": [{"address": "1.2.3.4", "port": 443}]}}]})");
  ASSERT_EQ(config.error, "");
  // Five listeners: three inbounds with one port each, plus two from the range "2000-2001".
  ASSERT_EQ(config.listeners.size(), 5u);
  EXPECT_EQ(config.listeners[0].protocol, "http");
  EXPECT_EQ(config.listeners[0].at, (Endpoint{"127.0.0.1", 1080}));
  EXPECT_EQ(config.listeners[1].at, (Endpoint{"0.0.0.0", 1081}));
  EXPECT_EQ(config.listeners[1].tag, "s");
  EXPECT_TRUE(config.listeners[2].api);
  EXPECT_EQ(config.listeners[2].at, (Endpoint{"::1", 10086}));
  // The last listener is the second port of the range.
  EXPECT_EQ(config.listeners[4].at.port, 2001);
  // The api member has a tag but no listen address, so there is no separate API endpoint.
  EXPECT_FALSE(config.api_listen);

  EXPECT_EQ(Read(R"({"api": {"listen": "127.0.0.1:10085"}, "inbounds": []})").api_listen,
            (Endpoint{"127.0.0.1", 10085}));
  // Refused in turn: no protocol, an unknown protocol, no port, port 0, and a non-numeric port.
  for (const char* refused : {R"({"inbounds": [{"port": 1}]})", R"({"inbounds": [{"port": 1, "protocol": "nope"}]})",
                              R"({"inbounds": [{"protocol": "socks"}]})", R"({"inbounds": [{"port": 0, "protocol": "socks"}]})",
                              R"({"inbounds": [{"port": "x", "protocol": "socks"}]})"}) {
    EXPECT_NE(Read(refused).error, "") << refused;
  }
}

TEST(JsonCheck, CommentsGoAsTheCoreDropsThem) {
  // The expected text keeps the newlines of dropped comments, and leaves comment marks inside
  // strings untouched.
  EXPECT_EQ(DropComments("# a\n{\"a#\": \"//x/*y*/\", // b\n /* c\n d */ \"e\": 1}"),
            "\n{\"a#\": \"//x/*y*/\", \n \n \"e\": 1}");
  // An unterminated block comment drops everything to the end of the text.
  EXPECT_TRUE(IsWellFormedJson(DropComments("{\"a\": 1} /* unterminated")));
}

TEST(CoreConfig, HostMapKeepsWellFormedEntries) {
  // Only two entries survive: "bad" has no '=', "x:0" has port 0, and the last target has no port.
  const auto map = ParseHostMap("probe.norvane.test:80=127.0.0.1:18080,bad,x:0=127.0.0.1:1,"
                                "probe.norvane.test:443=127.0.0.1:18443,y:1=127.0.0.1");
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map[0].from, (Endpoint{"probe.norvane.test", 80}));
  EXPECT_EQ(map[0].to, (Endpoint{"127.0.0.1", 18080}));
  EXPECT_EQ(map[1].to, (Endpoint{"127.0.0.1", 18443}));
}

TEST(CoreConfig, ApiAnswerRoundTripsAndACutAnswerIsRefused) {
  // A value of 1 << 40 checks that counts beyond 32 bits survive the round trip.
  const std::string wire = ApiReply({{"outbound>>>proxy>>>traffic>>>uplink", 5}, {"inbound>>>in>>>traffic>>>downlink", 1ull << 40}});
  std::vector<std::pair<std::string, std::string>> counters;
  ASSERT_TRUE(ParseApiReply(wire, counters));
  EXPECT_EQ(FormatStatQuery(counters, "outbound"),
            "{\n    \"stat\": [\n        {\n            \"name\": \"outbound>>>proxy>>>traffic>>>uplink\",\n"
            "            \"value\": 5\n        }\n    ]\n}\n");
  EXPECT_NE(FormatStatQuery(counters, "").find("\"value\": 1099511627776\n"), std::string::npos);
  EXPECT_EQ(FormatStatQuery({}, ""), "{\n    \"stat\": []\n}\n");
  // Dropping the last four bytes removes "end\n", so the answer must be refused.
  EXPECT_FALSE(ParseApiReply(wire.substr(0, wire.size() - 4), counters));  // no "end"
  EXPECT_FALSE(ParseApiReply("", counters));
}

TEST(JsonValue, DecodesStringsAndRefusesTooDeepNesting) {
  const auto tree = ParseJson(R"({"a":"x\"\\\/\u00e9\n","n":-1.5e3,"b":[true,null]})");
  ASSERT_TRUE(tree);
  EXPECT_EQ(tree->Find("a")->text, "x\"\\/\xC3\xA9\n");
  EXPECT_EQ(tree->Find("n")->Scalar(), "-1.5e3");
  EXPECT_TRUE(tree->Find("b")->At(0)->IsTrue());
  EXPECT_EQ(tree->Find("b")->At(2), nullptr);
  EXPECT_FALSE(ParseJson("{\"a\":1,}"));
  // kMaxJsonDepth + 1 nested arrays must be refused, and one level less must be accepted.
  const std::string deep = std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']');
  EXPECT_FALSE(ParseJson(deep));
  EXPECT_TRUE(ParseJson(deep.substr(1, deep.size() - 2)));
}

}  // namespace
}  // namespace norvane::fake_xray
