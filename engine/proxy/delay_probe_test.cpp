#include "engine/proxy/delay_probe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <thread>
#include <vector>

namespace norvane::proxy {
namespace {

using ::testing::ElementsAre;

// A SOCKS5 inbound and the web server behind it, in memory. Its answers are handed
// out `chunk` bytes at a time, so every read of the probe may come up short.
struct FakeInbound {
  std::string method_reply = std::string("\x05\x00", 2);
  std::string connect_reply = std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x30\x39", 10);
  std::string response = "HTTP/1.1 404 Not Found\r\nServer: t\r\nContent-Length: 10\r\n\r\n";
  std::size_t chunk = 1;
  bool refuse_connect = false;
  bool fail_tls = false;
  int delay_connect_ms = 0;

  std::vector<std::string> received;  // what the probe sent, one entry per exchange step
  std::vector<std::string> tls_names;
  int connects = 0;
};

class FakeStream : public ProbeStream {
 public:
  explicit FakeStream(FakeInbound& inbound) : inbound_(inbound) {}
  bool Send(std::string_view data, ProbeClock::time_point) override {
    inbound_.received.emplace_back(data);
    switch (step_++) {
      case 0: pending_ += inbound_.method_reply; break;
      case 1: pending_ += inbound_.connect_reply; break;
      default: pending_ += inbound_.response; break;
    }
    return true;
  }
  bool Receive(std::string& into, std::size_t max, ProbeClock::time_point) override {
    if (pending_.empty()) return false;  // the peer closed, or never answers before the deadline
    const std::size_t n = std::min({max, inbound_.chunk, pending_.size()});
    into.append(pending_, 0, n);
    pending_.erase(0, n);
    return true;
  }

 private:
  FakeInbound& inbound_;
  int step_ = 0;
  std::string pending_;
};

class FakeNetwork : public ProbeNetwork {
 public:
  explicit FakeNetwork(FakeInbound& inbound) : inbound_(inbound) {}
  std::unique_ptr<ProbeStream> ConnectLoopback(std::uint16_t port, ProbeClock::time_point) override {
    ++inbound_.connects;
    ports.push_back(port);
    if (inbound_.refuse_connect) return nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(inbound_.delay_connect_ms));
    return std::make_unique<FakeStream>(inbound_);
  }
  std::unique_ptr<ProbeStream> StartTls(std::unique_ptr<ProbeStream> stream, const std::string& name,
                                        ProbeClock::time_point) override {
    inbound_.tls_names.push_back(name);
    if (inbound_.fail_tls) return nullptr;
    return stream;  // the fake speaks the same bytes in the clear
  }
  std::vector<std::uint16_t> ports;

 private:
  FakeInbound& inbound_;
};

std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

TEST(SplitSocksProbeUrl, SchemesHostsPortsAndPaths) {
  struct Case {
    const char* url;
    std::optional<ProbeTarget> target;
  };
  const Case cases[] = {
      {"https://probe.norvane.test/generate_204?x=1", ProbeTarget{"probe.norvane.test", 443, "/generate_204?x=1", true}},
      {"http://probe.norvane.test", ProbeTarget{"probe.norvane.test", 80, "/", false}},
      {"probe.norvane.test", ProbeTarget{"probe.norvane.test", 443, "/", true}},  // a bare host is HTTPS
      {"probe.norvane.test:8443/a/b", ProbeTarget{"probe.norvane.test", 8443, "/a/b", true}},
      {"http://10.1.2.3: +81x/p", ProbeTarget{"10.1.2.3", 81, "/p", false}},
      {"http://h:abc/", std::nullopt},  // letters after the colon
      {"http://h:/", std::nullopt},
      {"http://h:0/", std::nullopt},
      {"h:70000", std::nullopt},
      {"h:-443", std::nullopt},
      {"http:///p", std::nullopt},
      {"http://:80/", std::nullopt},
      {"", std::nullopt},
      {"HTTP://h/", std::nullopt},  // schemes are matched as written: host "HTTP", no port
      {"http://h/a b", std::nullopt},
      {"http://h/\r\nX-Injected: 1", std::nullopt},
      {"http://h\x7f/", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitSocksProbeUrl(c.url), c.target) << c.url;
}

TEST(TargetFromCrackedUrl, DefaultsAndChecks) {
  EXPECT_EQ(TargetFromCrackedUrl(true, "h", 0, ""), (ProbeTarget{"h", 443, "/", true}));
  EXPECT_EQ(TargetFromCrackedUrl(false, "[::1]", 0, "/x?y"), (ProbeTarget{"::1", 80, "/x?y", false}));
  EXPECT_EQ(TargetFromCrackedUrl(false, "h", 8080, "/"), (ProbeTarget{"h", 8080, "/", false}));
  EXPECT_EQ(TargetFromCrackedUrl(false, "", 80, "/"), std::nullopt);
  EXPECT_EQ(TargetFromCrackedUrl(false, "h", 80, "/a\tb"), std::nullopt);
}

TEST(HeadRequest, HostCarriesTheOnlyNonDefaultPort) {
  EXPECT_EQ(HeadRequest({"probe.norvane.test", 443, "/generate_204", true}),
            "HEAD /generate_204 HTTP/1.1\r\nHost: probe.norvane.test\r\nUser-Agent: Norvane/1.0\r\n"
            "Connection: close\r\n\r\n");
  EXPECT_EQ(HeadRequest({"h", 443, "/", false}),
            "HEAD / HTTP/1.1\r\nHost: h:443\r\nUser-Agent: Norvane/1.0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(HeadRequest({"::1", 8080, "/", false}).substr(0, 35), "HEAD / HTTP/1.1\r\nHost: [::1]:8080\r\n");
}

TEST(TimeHeadThroughSocks, SpeaksSocks5ThenHttpOverTheSameConnection) {
  FakeInbound inbound;
  FakeNetwork network(inbound);
  ASSERT_TRUE(TimeHeadThroughSocks(network, 10808, {"probe.norvane.test", 8443, "/status/404", true}, 5000));
  EXPECT_THAT(network.ports, ElementsAre(10808));
  const std::string name = "probe.norvane.test";
  EXPECT_THAT(inbound.received,
              ElementsAre(Bytes({5, 1, 0}), Bytes({5, 1, 0, 3, 18}) + name + Bytes({0x20, 0xfb}),
                          HeadRequest({name, 8443, "/status/404", true})));
  EXPECT_THAT(inbound.tls_names, ElementsAre(name));

  // An IPv4 address goes as one; plain HTTP starts no TLS.
  FakeInbound plain;
  FakeNetwork plain_network(plain);
  ASSERT_TRUE(TimeHeadThroughSocks(plain_network, 1, {"127.0.0.1", 80, "/", false}, 5000));
  EXPECT_EQ(plain.received[1], Bytes({5, 1, 0, 1, 127, 0, 0, 1, 0, 80}));
  EXPECT_TRUE(plain.tls_names.empty());
}

TEST(TimeHeadThroughSocks, AnyHttpResponseCountsAndNothingElseDoes) {
  struct Case {
    const char* name;
    void (*arrange)(FakeInbound&);
    bool answered;
  };
  const Case cases[] = {
      {"404 one byte at a time", [](FakeInbound&) {}, true},
      {"500 in one piece",
       [](FakeInbound& i) {
         i.response = "HTTP/1.0 500 Internal Server Error\r\n\r\n";
         i.chunk = 4096;
       },
       true},
      {"bare line feeds", [](FakeInbound& i) { i.response = "HTTP/1.1 204 No Content\nA: b\n\n"; }, true},
      {"bound address given as a name",
       [](FakeInbound& i) { i.connect_reply = Bytes({5, 0, 0, 3, 4}) + "host" + Bytes({1, 187}); }, true},
      {"bound IPv6 address", [](FakeInbound& i) { i.connect_reply = Bytes({5, 0, 0, 4}) + std::string(18, '\0'); },
       true},
      {"bytes after the SOCKS reply in the same read belong to the response",
       [](FakeInbound& i) {
         i.connect_reply += "HTTP/1.1 200 OK\r\n\r\n";
         i.response.clear();
         i.chunk = 4096;
       },
       true},
      {"inbound refuses the connection", [](FakeInbound& i) { i.refuse_connect = true; }, false},
      {"inbound wants authentication", [](FakeInbound& i) { i.method_reply = Bytes({5, 0xff}); }, false},
      {"target unreachable", [](FakeInbound& i) { i.connect_reply = Bytes({5, 4, 0, 1, 0, 0, 0, 0, 0, 0}); },
       false},
      {"unknown address type", [](FakeInbound& i) { i.connect_reply = Bytes({5, 0, 0, 9, 0, 0}); }, false},
      {"TLS handshake fails", [](FakeInbound& i) { i.fail_tls = true; }, false},
      {"not HTTP", [](FakeInbound& i) { i.response = "SSH-2.0-OpenSSH_9.2\r\n\r\n"; }, false},
      {"headers never end", [](FakeInbound& i) { i.response = "HTTP/1.1 200 OK\r\nA: b\r\n"; }, false},
      {"headers without end",
       [](FakeInbound& i) {
         i.response = "HTTP/1.1 200 OK\r\n" + std::string(kMaxResponseHeaderBytes, 'x');
         i.chunk = 8192;
       },
       false},
  };
  for (const Case& c : cases) {
    FakeInbound inbound;
    c.arrange(inbound);
    FakeNetwork network(inbound);
    const bool https = std::string(c.name) == "TLS handshake fails";
    EXPECT_EQ(TimeHeadThroughSocks(network, 10808, {"probe.norvane.test", 443, "/", https}, 5000).has_value(),
              c.answered)
        << c.name;
  }
}

TEST(DelayResults, ZeroRulesDiffer) {
  EXPECT_EQ(SocksDelayResult(0), 1);
  EXPECT_EQ(SocksDelayResult(-3), 1);
  EXPECT_EQ(SocksDelayResult(37), 37);
  EXPECT_EQ(SocksDelayResult(std::nullopt), -1);
  EXPECT_EQ(ProxyDelayResult(0), -1);
  EXPECT_EQ(ProxyDelayResult(37), 37);
  EXPECT_EQ(ProxyDelayResult(std::nullopt), -1);
}

TEST(ProbeDelay, TimedProbesAndThoseThatOpenNothing) {
  FakeInbound inbound;
  inbound.chunk = 4096;
  inbound.delay_connect_ms = 3;
  FakeNetwork network(inbound);
  EXPECT_GE(ProbeSocksDelay(network, 10808, "http://probe.norvane.test/"), 3);
  const UrlCracker crack = [](std::string_view) {
    return std::optional<ProbeTarget>(ProbeTarget{"probe.norvane.test", 80, "/", false});
  };
  EXPECT_GE(ProbeProxyDelay(network, 10808, "http://probe.norvane.test/", crack), 3);
  EXPECT_EQ(inbound.connects, 2);

  // Port 0, or a URL that cannot be split: -1 without opening anything.
  EXPECT_EQ(ProbeSocksDelay(network, 0, "http://probe.norvane.test/"), -1);
  EXPECT_EQ(ProbeSocksDelay(network, 10808, "http://h:abc/"), -1);
  EXPECT_EQ(ProbeProxyDelay(network, 10808, "probe.norvane.test", [](std::string_view) {
              return std::optional<ProbeTarget>();
            }),
            -1);
  EXPECT_EQ(inbound.connects, 2);
}

}  // namespace
}  // namespace norvane::proxy
