// The probes for real: through our core stand-in's SOCKS5 inbound to the test web
// server, which only the inbound can reach under the name probe.norvane.test.

#include <winsock2.h>
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "engine/proxy/delay_probe.h"
#include "testing/fake_xray/running_core_win.h"
#include "testing/webserver/loopback_web_server_win.h"

namespace norvane::proxy {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using norvane::testing::FreeLoopbackPort;
using norvane::testing::LoopbackWebServer;
using norvane::testing::RunningCore;

class ProbeWin : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new fs::path(fs::temp_directory_path() / ("norvane_probe_" + std::to_string(::GetCurrentProcessId())));
    fs::create_directories(*folder_);
    server_ = new LoopbackWebServer((*folder_ / "web").wstring());
    ASSERT_TRUE(server_->Started()) << server_->failure();
    const std::string hosts = "probe.norvane.test:80=127.0.0.1:" + std::to_string(server_->http_port()) +
                              ",probe.norvane.test:443=127.0.0.1:" + std::to_string(server_->tls_port()) +
                              ",probe.norvane.test:8443=127.0.0.1:" + std::to_string(server_->tls_port());
    ::SetEnvironmentVariableA("NORVANE_FAKE_XRAY_HOSTS", hosts.c_str());
    port_ = FreeLoopbackPort();
    core_ = new RunningCore(NORVANE_FAKE_XRAY, *folder_ / "core",
                            R"({"inbounds": [{"tag": "in_proxy", "port": )" + std::to_string(port_) +
                                R"(, "protocol": "socks"}], "outbounds": [{"protocol": "freedom"}]})",
                            port_);
    ASSERT_TRUE(core_->Started());
  }
  static void TearDownTestSuite() {
    delete core_;
    delete server_;
    ::SetEnvironmentVariableA("NORVANE_FAKE_XRAY_HOSTS", nullptr);
    std::error_code ignored;
    fs::remove_all(*folder_, ignored);
    delete folder_;
  }

  static fs::path* folder_;
  static LoopbackWebServer* server_;
  static RunningCore* core_;
  static int port_;
};

fs::path* ProbeWin::folder_ = nullptr;
LoopbackWebServer* ProbeWin::server_ = nullptr;
RunningCore* ProbeWin::core_ = nullptr;
int ProbeWin::port_ = 0;

TEST_F(ProbeWin, BothSplitsReachTheServerThroughTheInbound) {
  const auto port = static_cast<std::uint16_t>(port_);
  struct Case {
    const char* url;
    bool socks_probe;
    const char* request;  // as the server recorded it; null when none must arrive
  };
  const Case cases[] = {
      {"http://probe.norvane.test/status/404", true, "HEAD /status/404"},
      {"https://probe.norvane.test/status/500", true, "HEAD /status/500"},
      {"probe.norvane.test", true, "HEAD /"},  // a bare host: HTTPS on 443
      {"probe.norvane.test:8443/bare/8443", true, "HEAD /bare/8443"},
      {"http://probe.norvane.test/status/500?from=proxy", false, "HEAD /status/500?from=proxy"},
      {"https://probe.norvane.test/status/404", false, "HEAD /status/404"},
      {"https://probe.norvane.test:8443", false, "HEAD /"},
  };
  for (const Case& c : cases) {
    const int delay = c.socks_probe ? ProbeSocksDelay(port, c.url) : ProbeProxyDelay(port, c.url);
    EXPECT_GT(delay, 0) << c.url;
    EXPECT_THAT(server_->Requests(), HasSubstr(std::string("127.0.0.1 ") + c.request + "\n")) << c.url;
  }
}

TEST_F(ProbeWin, RequestsThatCannotBeMadeGiveMinusOne) {
  const auto port = static_cast<std::uint16_t>(port_);
  EXPECT_EQ(ProbeProxyDelay(port, "probe.norvane.test/no-scheme"), -1);  // no bare hosts here
  EXPECT_EQ(ProbeSocksDelay(port, "http://probe.norvane.test:abc/letters"), -1);
  EXPECT_EQ(ProbeSocksDelay(0, "http://probe.norvane.test/port-zero"), -1);
  EXPECT_EQ(ProbeProxyDelay(0, "http://probe.norvane.test/port-zero"), -1);
  EXPECT_EQ(ProbeProxyDelay(port, "ftp://probe.norvane.test/"), -1);
  // A name only the inbound resolves, asked of a port where nothing listens.
  const auto dead = static_cast<std::uint16_t>(FreeLoopbackPort());
  EXPECT_EQ(ProbeSocksDelay(dead, "http://probe.norvane.test/dead"), -1);
  EXPECT_EQ(ProbeProxyDelay(dead, "https://probe.norvane.test/dead"), -1);
  // A name the inbound cannot reach.
  EXPECT_EQ(ProbeSocksDelay(port, "http://elsewhere.norvane.test/unmapped"), -1);
  const std::string requests = server_->Requests();
  for (const char* path : {"/no-scheme", "/letters", "/port-zero", "/dead", "/unmapped"}) {
    EXPECT_THAT(requests, Not(HasSubstr(path)));
  }
}

TEST_F(ProbeWin, TheDelayIncludesTheServersAnswerAndEachProbeHasItsTimeOut) {
  const auto port = static_cast<std::uint16_t>(port_);
  EXPECT_GE(ProbeSocksDelay(port, "https://probe.norvane.test/delay/300/status/200"), 300);
  // 6 s of silence: beyond the SOCKS probe's 5 s, within the proxy probe's 8 s.
  EXPECT_EQ(ProbeSocksDelay(port, "http://probe.norvane.test/delay/6000/socks"), -1);
  EXPECT_GE(ProbeProxyDelay(port, "http://probe.norvane.test/delay/6000/proxy"), 6000);
}

TEST(CrackProxyProbeUrl, WhatWinHttpCrackUrlGives) {
  struct Case {
    const char* url;
    std::optional<ProbeTarget> target;
  };
  const Case cases[] = {
      {"https://probe.norvane.test/generate_204", ProbeTarget{"probe.norvane.test", 443, "/generate_204", true}},
      {"http://probe.norvane.test:8080", ProbeTarget{"probe.norvane.test", 8080, "/", false}},
      {"http://probe.norvane.test/a?b=c", ProbeTarget{"probe.norvane.test", 80, "/a?b=c", false}},
      {"probe.norvane.test", std::nullopt},
      {"ftp://probe.norvane.test/", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(CrackProxyProbeUrl(c.url), c.target) << c.url;
}

}  // namespace
}  // namespace norvane::proxy
