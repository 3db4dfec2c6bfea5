// The statistics channel on Winsock against our core stand-in, which serves both
// routes: for the same counters, the gRPC channel and the command-line client give
// each mode the same pair; a core that refuses gRPC sends the reader to the
// command line with one line.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "engine/log/memory_sink.h"
#include "engine/vpn/traffic_stats.h"
#include "engine/xray/grpc_stats_client.h"
#include "engine/xray/stats_reader.h"
#include "engine/xray/xray_api_client.h"
#include "engine/xray/xray_core.h"
#include "engine/xray/xray_process.h"
#include "testing/fake_xray/running_core_win.h"

namespace norvane::vpn {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using norvane::testing::FreeLoopbackPort;
using norvane::testing::RunningCore;
using norvane::testing::WinsockScope;

// An echo server on loopback: the target the stand-in relays to.
class Echo {
 public:
  // The port field stays 0 from a{}, so bind takes any free loopback port; getsockname then reads
  // back the port the system chose.
  Echo() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof a;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 4);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &length);
    port_ = ntohs(a.sin_port);
    // Serves one connection at a time: it echoes each received chunk until the peer closes or an
    // error occurs, then accepts the next one.
    thread_ = std::thread([this] {
      for (;;) {
        SOCKET c = ::accept(listener_, nullptr, nullptr);
        // accept fails once the destructor closes the listener, and that failure ends the thread.
        if (c == INVALID_SOCKET) return;
        char buffer[8192];
        for (int n; (n = ::recv(c, buffer, sizeof buffer, 0)) > 0;) ::send(c, buffer, n, 0);
        ::closesocket(c);
      }
    });
  }
  // The listener is closed before the join, because only that close takes the thread out of a
  // blocked accept.
  ~Echo() {
    ::closesocket(listener_);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  // As the first member, winsock_ is constructed before the constructor body's socket calls and
  // destroyed after the other members.
  WinsockScope winsock_;
  SOCKET listener_ = INVALID_SOCKET;
  int port_ = 0;
  std::thread thread_;
};

// Loops until all size bytes have arrived. It returns false on a close, an error or a receive
// timeout, since each of these makes recv return 0 or less.
bool RecvAll(SOCKET s, char* data, int size) {
  for (int got = 0, n; got < size; got += n) {
    if ((n = ::recv(s, data + got, size - got, 0)) <= 0) return false;
  }
  return true;
}

// `bytes` through the SOCKS5 inbound to the echo server and back.
bool MoveBytes(int socks, int echo, int bytes) {
  WinsockScope winsock;
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  // A 10-second receive timeout makes a stalled relay fail RecvAll instead of hanging the test.
  DWORD timeout = 10000;
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<u_short>(socks));
  char reply[16];
  // The SOCKS5 greeting: version 5, one method, no authentication. The two-byte method reply is
  // read and not checked.
  const char hello[] = {5, 1, 0};
  const char request[] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<char>(echo >> 8), static_cast<char>(echo & 0xFF)};
  std::string data(static_cast<std::size_t>(bytes), 'x');
  // The connect reply is read as 10 bytes, the IPv4 bound-address form, and reply[1] == 0 means
  // success. The echoed bytes overwrite data in place, so only their count is checked.
  const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::send(s, hello, 3, 0) == 3 &&
                  RecvAll(s, reply, 2) && ::send(s, request, sizeof request, 0) == sizeof request &&
                  RecvAll(s, reply, 10) && reply[1] == 0 && ::send(s, data.data(), bytes, 0) == bytes &&
                  RecvAll(s, data.data(), bytes);
  ::closesocket(s);
  return ok;
}

// The counters SumVpnCounters reads come from the outbound tagged "proxy", with statistics on for
// every direction. The "api" inbound serves the statistics service.
std::string CoreConfig(int api, int socks) {
  return R"({
  "stats": {},
  "api": {"tag": "api", "services": ["StatsService"]},
  "policy": {"system": {"statsInboundUplink": true, "statsInboundDownlink": true,
                        "statsOutboundUplink": true, "statsOutboundDownlink": true}},
  "inbounds": [
    {"tag": "api", "listen": "127.0.0.1", "port": )" + std::to_string(api) + R"(, "protocol": "dokodemo-door",
     "settings": {"address": "127.0.0.1"}},
    {"tag": "socks-in", "listen": "127.0.0.1", "port": )" + std::to_string(socks) + R"(, "protocol": "socks"}
  ],
  "outbounds": [{"tag": "proxy", "protocol": "freedom"}]
})";
}

std::filesystem::path Folder(const char* name) {
  wchar_t temp[MAX_PATH] = {};
  ::GetTempPathW(MAX_PATH, temp);
  // The process id in the folder name keeps concurrent runs from sharing a folder.
  return std::filesystem::path(temp) / (std::string("norvane_stats_") + name + std::to_string(::GetCurrentProcessId()));
}

TEST(StatsChannelWin, BothRoutesGiveEachModeTheSamePair) {
  Echo echo;
  const int api = FreeLoopbackPort(), socks = FreeLoopbackPort();
  RunningCore core(NORVANE_FAKE_XRAY, Folder("routes"), CoreConfig(api, socks), socks);
  ASSERT_TRUE(core.Started());
  // The two transfers move 50000 + 777 = 50777 bytes in each direction.
  ASSERT_TRUE(MoveBytes(socks, echo.port(), 50000));
  ASSERT_TRUE(MoveBytes(socks, echo.port(), 777));
  ::Sleep(200);  // the relay's last bytes are counted when its connection closes

  xray::GrpcStatsClient client(xray::SystemTcpConnector(), "127.0.0.1", static_cast<std::uint16_t>(api));
  std::vector<xray::StatCounter> counters;
  std::string error;
  ASSERT_TRUE(client.QueryStats("", false, std::chrono::milliseconds(1000), counters, &error)) << error;
  ASSERT_TRUE(client.QueryStats("", false, std::chrono::milliseconds(1000), counters, &error)) << error;
  // Two queries on a single connection show that the client keeps its connection between queries.
  EXPECT_EQ(client.ConnectionsOpened(), 1);

  const std::wstring xray = std::filesystem::path(NORVANE_FAKE_XRAY).wstring();
  const std::string address = "127.0.0.1:" + std::to_string(api);
  std::string vpn_output, proxy_output;
  log::ScopedMemorySink sink;
  ASSERT_TRUE(xray::RunXrayAndCapture(xray, xray::StatsQueryServerArguments(address), vpn_output, 5000, *sink.shared()));
  ASSERT_TRUE(xray::RunXrayAndCapture(xray, xray::StatsQueryPatternArguments("127.0.0.1", api), proxy_output, 5000,
                                      *sink.shared()));

  const TrafficTotals vpn_channel = SumVpnCounters(counters);
  const TrafficTotals vpn_text = ParseVpnTrafficStats(vpn_output);
  EXPECT_EQ(vpn_channel.uplink, vpn_text.uplink) << vpn_output;
  EXPECT_EQ(vpn_channel.downlink, vpn_text.downlink) << vpn_output;
  // Uplink equals downlink at 50777 because the echo server returns every byte it receives.
  EXPECT_EQ(vpn_channel.uplink, 50777u);
  EXPECT_EQ(vpn_channel.downlink, 50777u);

  const xray::TrafficTotals proxy_channel = xray::SumTraffic(xray::CountersByName(counters));
  const xray::TrafficTotals proxy_text = xray::SumTraffic(xray::ParseStatsLines(proxy_output));
  EXPECT_EQ(proxy_channel.uplink, proxy_text.uplink) << proxy_output;
  EXPECT_EQ(proxy_channel.downlink, proxy_text.downlink) << proxy_output;
  // The proxy-mode sum over all counters comes to 2 × 50777 = 101554.
  EXPECT_EQ(proxy_channel.uplink, 2 * 50777);
}

TEST(StatsChannelWin, ACoreThatRefusesTheChannelIsReadOnTheCommandLineWithOneLine) {
  const int api = FreeLoopbackPort(), socks = FreeLoopbackPort();
  ::SetEnvironmentVariableA("NORVANE_FAKE_XRAY_NO_GRPC", "1");
  RunningCore core(NORVANE_FAKE_XRAY, Folder("refuse"), CoreConfig(api, socks), socks);
  ::SetEnvironmentVariableA("NORVANE_FAKE_XRAY_NO_GRPC", nullptr);
  ASSERT_TRUE(core.Started());
  log::ScopedMemorySink sink;
  xray::CoreStatsReader reader(&xray::SystemTcpConnector(), "127.0.0.1", static_cast<std::uint16_t>(api));
  int channel = 0, fallback = 0;
  for (int i = 0; i < 3; ++i) {
    // Each of the three reads takes the fallback, but the sink holds a single line: the fallback
    // is announced once, not once per read.
    reader.Read([&](const std::vector<xray::StatCounter>&) { ++channel; }, [&] { ++fallback; });
  }
  EXPECT_EQ(channel, 0);
  EXPECT_EQ(fallback, 3);
  const std::vector<std::string> lines = sink->TakeTunnelLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr(xray::kStatsFallbackLine));
}

}  // namespace
}  // namespace norvane::vpn
