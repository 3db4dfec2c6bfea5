#include "engine/config/proxy_injection.h"

#include "engine/config/config_structure.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace norvane::config {
namespace {

using ::testing::ElementsAre;

// Ports held by "other programs"; free ports are handed out from 20001 on.
class FakePorts : public LocalPorts {
 public:
  explicit FakePorts(std::set<std::uint16_t> busy = {}) : busy_(std::move(busy)) {}
  bool IsFree(std::uint16_t port) override {
    asked.push_back(port);
    return busy_.count(port) == 0;
  }
  std::uint16_t FindFree() override { return exhausted ? 0 : next_++; }

  std::vector<std::uint16_t> asked;
  bool exhausted = false;

 private:
  std::set<std::uint16_t> busy_;
  std::uint16_t next_ = 20001;
};

const std::string kApi10085 =
    ",\n  \"api\": {\n    \"tag\": \"api\",\n    \"listen\": \"127.0.0.1:10085\",\n"
    "    \"services\": [\"HandlerService\", \"StatsService\", \"LoggerService\"]\n  }";
const std::string kPolicy = std::string(proxy_text::kPolicyMember);
const std::string kStats = std::string(proxy_text::kStatsMember);
const std::string kSocks = R"({"protocol": "socks", "port": 1080})";

TEST(PrepareProxyConfig, AddsStatsPolicyAndApiAfterTheLogMember) {
  FakePorts ports;
  const std::string config =
      "{\"log\": {\"loglevel\": \"warning\"},\n  \"inbounds\": [{\"port\": 10808, \"protocol\": \"socks\"}],\n"
      "  \"outbounds\": [{\"protocol\": \"vless\", \"settings\": {\"vnext\": [{\"address\": \"1.2.3.4\", \"port\": 443}]}}]}";
  const ProxyPreparation prepared = PrepareProxyConfig(config, ports, PortMoves::kBusyOnly);
  EXPECT_EQ(prepared.text, "{" + kPolicy + kStats + "\"log\": {\"loglevel\": \"warning\"}" + kApi10085 +
                               ",\n  \"inbounds\": [{\"port\": 10808, \"protocol\": \"socks\"}],\n"
                               "  \"outbounds\": [{\"protocol\": \"vless\", \"settings\": {\"vnext\": "
                               "[{\"address\": \"1.2.3.4\", \"port\": 443}]}}]}");
  EXPECT_TRUE(prepared.changed);
  EXPECT_EQ(prepared.api_port, 10085);
  // Only the inbound's port and the API port were tried; the server's 443 never.
  EXPECT_THAT(ports.asked, ElementsAre(10808, 10085));
  EXPECT_EQ(DetectApiAddress(prepared.text), "127.0.0.1:10085");
}

TEST(PrepareProxyConfig, MovesOnlyPortsThisMachineListensOn) {
  // Everything that names a port is "busy"; only the inbounds' own ports and the
  // loopback listen address may move.
  FakePorts ports({1080, 443, 53, 10085, 8443, 9000, 3000});
  const std::string config = R"({"stats": {}, "policy": {},
 "inbounds": [
  {"tag": "in_proxy", "port": 1080, "protocol": "socks", "settings": {"udp": true}},
  {"tag": "dns-in", "protocol": "dokodemo-door", "settings": {"address": "8.8.8.8", "port": 53}, "port": 3000}
 ],
 "outbounds": [
  {"protocol": "vless", "settings": {"vnext": [{"address": "example.com", "port": 443}]}},
  {"protocol": "socks", "settings": {"servers": [{"address": "127.0.0.1", "port": 9000}]}},
  {"protocol": "freedom", "settings": {"redirect": "127.0.0.1:8443"}}
 ],
 "api": {"tag": "api", "listen": "127.0.0.1:10085", "services": ["StatsService"]}})";
  const ProxyPreparation prepared = PrepareProxyConfig(config, ports, PortMoves::kBusyOnly);
  std::string expected = config;
  expected.replace(expected.find("1080"), 4, "20001");
  expected.replace(expected.find("\"port\": 3000"), 12, "\"port\": 20002");
  expected.replace(expected.find("127.0.0.1:10085"), 15, "127.0.0.1:20003");
  EXPECT_EQ(prepared.text, expected);
  EXPECT_TRUE(prepared.changed);
  EXPECT_FALSE(prepared.api_port);  // the configuration keeps its own api member
  EXPECT_EQ(DetectApiAddress(prepared.text), "127.0.0.1:20003");
}

TEST(PrepareProxyConfig, ProbeMovesEveryListeningPortAndTakesAFreshApiPort) {
  FakePorts ports;  // all free
  const std::string config =
      R"({"stats": {}, "policy": {}, "inbounds": [{"port": 10808, "protocol": "socks"}, {"port": "10809"}], )"
      R"("outbounds": [{"settings": {"servers": [{"address": "10.0.0.1", "port": 10808}]}}]})";
  const ProxyPreparation prepared = PrepareProxyConfig(config, ports, PortMoves::kAll);
  EXPECT_NE(prepared.text.find(R"("inbounds": [{"port": 20001, "protocol": "socks"}, {"port": "20002"}])"),
            std::string::npos);
  EXPECT_NE(prepared.text.find(R"("address": "10.0.0.1", "port": 10808)"), std::string::npos);
  EXPECT_EQ(prepared.api_port, 20003);
  EXPECT_TRUE(ports.asked.empty());
}

TEST(PrepareProxyConfig, BusyPortStaysWhenNoFreePortIsFound) {
  FakePorts ports({10808, 10085});
  ports.exhausted = true;
  const std::string config = R"({"stats": 1, "policy": 1, "log": {}, "inbounds": [{"port": 10808}]})";
  const ProxyPreparation prepared = PrepareProxyConfig(config, ports, PortMoves::kBusyOnly);
  EXPECT_FALSE(prepared.changed);
  EXPECT_EQ(prepared.api_port, 10085);  // the default stays when no other can be found
  EXPECT_NE(prepared.text.find(R"("inbounds": [{"port": 10808}])"), std::string::npos);
}

TEST(PrepareProxyConfig, ApiMemberPlacement) {
  struct Case {
    const char* name;
    std::string config;
    std::string expected;
  };
  const std::string api_first = kApi10085.substr(1) + ",";
  const std::vector<Case> cases = {
      {"no log member: first member, followed by a comma", R"({"stats":1,"policy":1,"inbounds":[)" + kSocks + "]}",
       "{" + api_first + R"("stats":1,"policy":1,"inbounds":[)" + kSocks + "]}"},
      {"log member last in the object", "{\"stats\":1,\"policy\":1,\"inbounds\":[" + kSocks + "],\"log\": {}\n}",
       "{\"stats\":1,\"policy\":1,\"inbounds\":[" + kSocks + "],\"log\": {}\n" + kApi10085 + "}"},
      {"braces and escaped quotes inside the log member's strings",
       R"({"stats":1,"policy":1,"log": {"access": "C:\\a}\"{b", "x": {"y": "}"}}, "inbounds": [)" + kSocks + "]}",
       R"({"stats":1,"policy":1,"log": {"access": "C:\\a}\"{b", "x": {"y": "}"}})" + kApi10085 +
           R"(, "inbounds": [)" + kSocks + "]}"},
      {"unbalanced log member: first member", R"({"stats":1,"policy":1,"log": {"a": {})",
       "{" + api_first + R"("stats":1,"policy":1,"log": {"a": {})"},
      {"no brace at all: nothing inserted", R"(["stats","policy"])", R"(["stats","policy"])"},
  };
  for (const Case& c : cases) {
    FakePorts ports;
    const ProxyPreparation prepared = PrepareProxyConfig(c.config, ports, PortMoves::kBusyOnly);
    EXPECT_EQ(prepared.text, c.expected) << c.name;
    EXPECT_FALSE(prepared.changed) << c.name;
  }
}

TEST(PrepareProxyConfig, NothingChangesWhenEverythingIsThereAndFree) {
  FakePorts ports;
  const std::string config =
      R"({"stats": {}, "policy": {}, "api": {"listen": "127.0.0.1:7000"}, "inbounds": [{"port": 1, "protocol": "socks"}]})";
  const ProxyPreparation prepared = PrepareProxyConfig(config, ports, PortMoves::kBusyOnly);
  EXPECT_EQ(prepared.text, config);
  EXPECT_FALSE(prepared.changed);
  EXPECT_FALSE(prepared.api_port);
}

// The system proxy and the probes need a SOCKS inbound at 127.0.0.1 without a
// password: a configuration without one gets ours, first in its inbounds.
TEST(PrepareProxyConfig, GainsASocksInboundWhenItHasNoUsableOne) {
  const std::string config = R"({"stats": 1, "policy": 1, "api": {}, "inbounds": [{"port": 8080, "protocol": "http"}]})";
  FakePorts ports;
  const ProxyPreparation prepared = PrepareProxyConfig(config, ports, PortMoves::kBusyOnly);
  EXPECT_EQ(prepared.socks_added, 20001);
  EXPECT_TRUE(prepared.changed);
  EXPECT_EQ(prepared.text, R"({"stats": 1, "policy": 1, "api": {}, "inbounds": [)"
                           "\n    " + OwnSocksInbound(20001) + R"(,{"port": 8080, "protocol": "http"}]})");
  EXPECT_THAT(ports.asked, ElementsAre(8080));  // ours is free, it was just found

  // No free port: nothing added, and no port for the system proxy.
  FakePorts none;
  none.exhausted = true;
  const ProxyPreparation without = PrepareProxyConfig(config, none, PortMoves::kBusyOnly);
  EXPECT_FALSE(without.socks_added);
  EXPECT_EQ(without.text, config);
}

TEST(DetectApiAddress, FromListenOrAddressAndPort) {
  struct Case {
    std::string config;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {R"({"API" : {"listen": "127.0.0.1:7001", "port": 9}})", "127.0.0.1:7001"},
      {R"({"api": {"address": "10.1.1.1", "port": 7002}})", "10.1.1.1:7002"},
      {R"({"api": {"address": "10.1.1.1:7003", "port": 1}})", "10.1.1.1:7003"},
      {R"({"api": {"address": "host"}})", "host"},
      {R"({"api": {"port": 7004}})", "127.0.0.1:7004"},
      {R"({"api": {"tag": "api"}})", std::nullopt},
      // The body ends at the first closing brace: a nested object hides what follows.
      {R"({"api": {"x": {}, "listen": "127.0.0.1:1"}})", std::nullopt},
      {R"({"api": "x", "api2": {"listen": "a:1"}})", std::nullopt},
      {R"({"api": {"listen": "a:1")", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(DetectApiAddress(c.config), c.expected) << c.config;
}

TEST(InboundMemberKeys, OnlyMembersOfTheTopLevelInboundsElements) {
  const std::string config =
      R"({"x": {"inbounds": [{"port": 1}]}, "inbounds": [{"port": 2, "s": {"port": 3}, "l": ["port", {"port": 4}]},)"
      R"( {"tag": "}\"{", "port": 5}], "outbounds": [{"port": 6}], "port": 7})";
  std::vector<std::string> found;
  for (std::size_t at : InboundMemberKeys(config, "port")) found.push_back(config.substr(at, 9));
  EXPECT_THAT(found, ElementsAre("\"port\": 2", "\"port\": 5"));
  // Deep nesting costs nothing and does not confuse the levels that matter.
  const std::string deep = R"({"inbounds": [{"a": )" + std::string(100000, '[') + std::string(100000, ']') +
                           R"(, "port": 9}]})";
  EXPECT_EQ(InboundMemberKeys(deep, "port").size(), 1u);
}

}  // namespace
}  // namespace norvane::config
