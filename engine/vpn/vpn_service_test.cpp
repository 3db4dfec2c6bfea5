// VpnService against an in-memory host (testing/fakes/fake_vpn_host.h): the
// connect sequence with its commands, lines and aborts, supervision, the
// disconnect, and stops arriving at every step of the sequence (run under
// ThreadSanitizer in the host-tsan preset).
#include "engine/vpn/vpn_service.h"

#include "engine/config/config_structure.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/log/memory_sink.h"
#include "engine/vpn/bypass_routes.h"
#include "engine/vpn/traffic_stats.h"
#include "testing/fakes/fake_vpn_host.h"
#include "testing/wait/wait.h"

namespace norvane::vpn {
namespace {

using norvane::testing::FakeVpnHost;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::IsSupersetOf;
using ::testing::Not;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAreArray;
using Strings = std::vector<std::string>;

// ---- the statistics answer

TEST(ParseVpnTrafficStats, ProxyCountersOnly) {
  const std::string big = "9223372036854775807";  // the signed 64-bit maximum
  const std::uint64_t max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const struct {
    const char* what;
    std::string output;
    std::uint64_t up;
    std::uint64_t down;
  } cases[] = {
      {"proxy counters; an inbound counter is not counted",
       R"({"stat": [{"name": "outbound>>>proxy>>>traffic>>>uplink", "value": 100},
                    {"name": "outbound>>>proxy>>>traffic>>>downlink", "value": 200},
                    {"name": "inbound>>>socks>>>traffic>>>downlink", "value": 999}]})",
       100, 200},
      {"a value written as a string counts 0",
       R"({"stat":[{"name":"outbound>>>proxy>>>traffic>>>uplink","value":"7"}]})", 0, 0},
      {"no stat member: an error text", "failed to dial 127.0.0.1:10086: connection refused", 0, 0},
      {"too short", "{}", 0, 0},
      {"no array after stat", R"({"stat": {"name": "outbound>>>proxy>>>traffic>>>uplink", "value": 5}})", 0, 0},
      {"objects past the array still count",
       R"({"stat": []} {"name": "outbound>>>proxy>>>traffic>>>downlink", "value": 3})", 0, 3},
      {"a value beyond the signed range saturates",
       R"({"stat":[{"name":"outbound>>>proxy>>>traffic>>>uplink","value":18446744073709551616000}]})", max, 0},
      {"the sum saturates too",
       R"({"stat":[{"name":"outbound>>>proxy>>>traffic>>>downlink","value":)" + big +
           R"(},{"name":"outbound>>>proxy>>>traffic>>>downlink","value":5}]})",
       0, max},
      {"the largest value is exact",
       R"({"stat":[{"name":"outbound>>>proxy>>>traffic>>>uplink","value":)" + big + "}]}", max, 0},
  };
  for (const auto& c : cases) {
    const TrafficTotals totals = ParseVpnTrafficStats(c.output);
    EXPECT_EQ(totals.uplink, c.up) << c.what;
    EXPECT_EQ(totals.downlink, c.down) << c.what;
  }
}

// ---- the service

constexpr char kConfig[] = R"({
  "norvaneMeta": {"panelHost": "panel.example", "bypassSubnets": ["10.20.0.0/16"],
                  "directDomains": ["domain:direct.example"], "shareProxyPorts": [1080]},
  "inbounds": [{"tag": "socks", "port": 10808, "listen": "127.0.0.1", "protocol": "socks"}],
  "outbounds": [
    {"tag": "proxy", "protocol": "vless",
     "settings": {"vnext": [{"address": "vpn.example", "port": 443, "users": [{"id": "u"}]}]}},
    {"tag": "direct", "protocol": "freedom"}]
})";

const Strings kIdleCleanup = {
    kDeleteDefaultRouteCommand,
    "netsh advfirewall firewall delete rule name=\"Norvane Proxy Sharing\"",
    "route DELETE 8.8.8.8",
    "route DELETE 1.1.1.1",
    kDeleteDnsCommand,
    kDeleteDefaultRoute6Command,
};

using norvane::testing::Eventually;

// `expected` appears in `lines` in this order, other lines between them allowed.
::testing::AssertionResult InOrder(const Strings& lines, const Strings& expected) {
  std::size_t at = 0;
  for (const std::string& line : lines) {
    if (at < expected.size() && line == expected[at]) ++at;
  }
  if (at == expected.size()) return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure() << "missing in order: \"" << expected[at] << "\"; lines:";
  for (const std::string& line : lines) failure << "\n  " << line;
  return failure;
}

Strings SplitLines(const std::string& text) {
  Strings lines;
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

class VpnServiceTest : public ::testing::Test {
 protected:
  VpnServiceTest() { Fresh(); }

  // A new host (the names of kConfig resolvable) and no service yet.
  void Fresh() {
    service.reset();
    host = std::make_unique<FakeVpnHost>();
    host->names["vpn.example"] = {"198.51.100.1"};
    host->names["panel.example"] = {"203.0.113.5"};
    host->names["direct.example"] = {"203.0.113.6", "198.51.100.1"};
    exits = 0;
  }

  // A service with an exit callback that counts its calls.
  VpnService& Service() {
    if (!service) {
      service = std::make_unique<VpnService>(*host);
      service->SetExitCallback([this] { ++exits; });
    }
    return *service;
  }
  void StartAndWaitReady(const std::string& config = kConfig) {
    ASSERT_EQ(Service().Start(config), "");
    ASSERT_TRUE(Eventually("the tunnel ready or the session ended",
                           [&] { return service->IsTunnelReady() || exits > 0; }));
    ASSERT_TRUE(service->IsTunnelReady()) << sink->Errors();
    // The ready line follows the flag.
    ASSERT_TRUE(Eventually("the tunnel-log line \"Norvane tunnel ready (default route verified)\"", [&] {
      const Strings lines = sink->TunnelLines();
      return std::find(lines.begin(), lines.end(), "Norvane tunnel ready (default route verified)") != lines.end();
    }));
  }
  // The connect sequence has run to its end (its last line follows the adapter's
  // DNS commands), so everything it does is in the commands and the logs.
  ::testing::AssertionResult WaitForConnectEnd() {
    return Eventually("the connect sequence's last line", [&] {
      return sink->Errors().find("VPN Service: TUN interface configured and default route added\n") !=
             std::string::npos;
    });
  }
  // The session ended by itself: the exit callback ran and the worker is done.
  void WaitForEnd() {
    ASSERT_TRUE(Eventually("the exit callback", [&] { return exits > 0; })) << sink->Errors();
    Service().Stop();  // joins the finished worker
  }
  Strings Errors() { return SplitLines(sink->Errors()); }

  // Everything a finished session must leave behind.
  void ExpectCleanEnd(const Strings& lasting_routes = {}) {
    EXPECT_EQ(exits.load(), 1);
    EXPECT_FALSE(Service().IsRunning());
    EXPECT_FALSE(Service().IsTunnelReady());
    EXPECT_EQ(host->LiveChildren(), 0);
    Strings table = host->InitialTable();
    table.insert(table.end(), lasting_routes.begin(), lasting_routes.end());
    EXPECT_THAT(host->RouteTable(), UnorderedElementsAreArray(table));
    EXPECT_EQ(host->RouteTable6(), host->InitialTable6());
    EXPECT_TRUE(host->AdapterDns().empty());
    EXPECT_FALSE(host->FirewallRule());
    EXPECT_TRUE(host->HolderHasAdapter());
    // Such a route would take the machine's default routes with it.
    EXPECT_THAT(host->Commands(), Not(Contains(StartsWith("route DELETE 0.0.0.0"))));
    EXPECT_THAT(host->Commands(), Not(Contains(StartsWith("route ADD 0.0.0.0"))));
  }

  log::ScopedMemorySink sink;
  std::atomic<int> exits{0};
  std::unique_ptr<FakeVpnHost> host;
  std::unique_ptr<VpnService> service;  // after the host: destroyed first
};

TEST_F(VpnServiceTest, ConnectRoutesTheTunnelAndDisconnectRestoresTheTable) {
  Service();
  EXPECT_THAT(Errors(), ElementsAreArray(Strings{
                            "VpnService: Found Xray executable at: \"C:\\\\App\\\\xray\\\\xray.exe\"",
                            "VpnService: Found Tun2Socks executable at: \"C:\\\\App\\\\xray\\\\tun2socks.exe\""}));
  host->stats_output = R"({"stat": [{"name": "outbound>>>proxy>>>traffic>>>uplink", "value": 1500},
                                   {"name": "outbound>>>proxy>>>traffic>>>downlink", "value": 3000000}]})";
  // While connecting the SOCKS port is known, but there is no tunnel to measure yet.
  std::atomic<int> delay_while_connecting{0};
  // The stages the status answer shows, as the worker goes through them.
  std::mutex stages_mutex;
  std::vector<ConnectStage> stages;
  host->on_step = [&](int, const std::string& what) {
    if (what == std::string("RunCommand ") + kAddDefaultRouteCommand) {
      delay_while_connecting = service->MeasureDelay("http://example.test/");
    }
    const ConnectStage now = service->Progress().stage;
    std::lock_guard<std::mutex> lock(stages_mutex);
    if (stages.empty() || stages.back() != now) stages.push_back(now);
  };
  StartAndWaitReady();
  EXPECT_FALSE(host->HolderHasAdapter());  // released for the session
  EXPECT_THAT(host->Launches(), ElementsAreArray(Strings{"xray -config C:\\Temp\\tandril_vpn\\vpn_config_1.json",
                                                        "tun2socks socks5://127.0.0.1:10808"}));
  // The metadata is gone from what the core runs; the rewrite is in.
  EXPECT_THAT(host->WrittenConfig(), Not(HasSubstr("norvaneMeta")));
  EXPECT_THAT(host->WrittenConfig(), HasSubstr("\"domain\": [\"panel.example\"]"));

  ASSERT_TRUE(WaitForConnectEnd());
  Strings expected = kIdleCleanup;  // Start stops the (idle) service first
  const Strings connect = {
      kEnableAdapterCommand,
      kSetAdapterAddressCommand,
      kDeleteAdapterAddress6Command,
      kAddAdapterAddress6Command,
      "route DELETE 198.51.100.1",
      "route ADD 198.51.100.1 MASK 255.255.255.255 192.168.50.1 METRIC 1",
      "route DELETE 8.8.8.8",
      "route DELETE 1.1.1.1",
      "route ADD 8.8.8.8 MASK 255.255.255.255 192.168.50.1 METRIC 1",
      "route ADD 1.1.1.1 MASK 255.255.255.255 192.168.50.1 METRIC 1",
      "route DELETE 203.0.113.5",
      "route ADD 203.0.113.5 MASK 255.255.255.255 192.168.50.1 METRIC 1",
      "route DELETE 203.0.113.6",  // 198.51.100.1 of the same name is the server's route
      "route ADD 203.0.113.6 MASK 255.255.255.255 192.168.50.1 METRIC 1",
      "route DELETE 10.20.0.0",
      "route ADD 10.20.0.0 MASK 255.255.0.0 192.168.50.1 METRIC 1",
      "netsh advfirewall firewall delete rule name=\"Norvane Proxy Sharing\"",
      "netsh advfirewall firewall add rule name=\"Norvane Proxy Sharing\" dir=in action=allow protocol=TCP "
      "localport=1080 profile=private,domain remoteip=LocalSubnet",
      kInterfaceMetricCommand,
      kAddDefaultRouteCommand,
      kInterfaceMetric6Command,
      kAddDefaultRoute6Command,
      kSetPrimaryDnsCommand,
      kAddSecondDnsCommand,
  };
  expected.insert(expected.end(), connect.begin(), connect.end());
  EXPECT_THAT(host->TakeCommands(), ElementsAreArray(expected));
  EXPECT_THAT(host->RouteTable(), ElementsAreArray(Strings{
                                     "0.0.0.0/0 via 10.0.85.1 Norvane 1",
                                     "0.0.0.0/0 via 192.168.50.1 eth0 25",
                                     "1.1.1.1/32 via 192.168.50.1 eth0 1",
                                     "8.8.8.8/32 via 192.168.50.1 eth0 1",
                                     "10.20.0.0/16 via 192.168.50.1 eth0 1",
                                     "192.168.50.0/24 via 0.0.0.0 eth0 256",
                                     "198.51.100.1/32 via 192.168.50.1 eth0 1",
                                     "203.0.113.5/32 via 192.168.50.1 eth0 1",
                                     "203.0.113.6/32 via 192.168.50.1 eth0 1",
                                 }));

  EXPECT_TRUE(InOrder(Errors(), {
                                    "VPN Service: Xray started successfully",
                                    "VPN Service: Analyzing config to find SOCKS port...",
                                    "VPN Service: Found tagged SOCKS inbound on port 10808",
                                    "VPN Service: Xray SOCKS port detected as 10808",
                                    "VPN Service: Waiting for Norvane adapter...",
                                    "VPN Service: Configuring TUN interface...",
                                    std::string("VPN Service: Executing: ") + kSetAdapterAddressCommand,
                                    "VPN Service: Extracting server address: vpn.example",
                                    "VPN Service: Resolved server to IP: 198.51.100.1",
                                    "VPN Service: Default gateway: 192.168.50.1",
                                    "VPN Service: Adding bypass route: route ADD 198.51.100.1 MASK "
                                    "255.255.255.255 192.168.50.1 METRIC 1",
                                    "VPN Service: Adding DNS bypass routes...",
                                    "VPN Service: Adding LAN bypass route: route ADD 10.20.0.0 MASK 255.255.0.0 "
                                    "192.168.50.1 METRIC 1",
                                    std::string("VPN Service: Adding default route: ") + kAddDefaultRouteCommand,
                                    "VPN Service: Configuring DNS servers for TUN interface...",
                                    "VPN Service: DNS servers configured (8.8.8.8, 1.1.1.1)",
                                    "VPN Service: TUN interface configured and default route added",
                                }));
  EXPECT_TRUE(InOrder(sink->TunnelLines(), {
                                               "Physical gateway: 192.168.50.1",
                                               "bypass: panel.example -> 203.0.113.5",
                                               "bypass: direct.example -> 203.0.113.6",
                                               "proxy-share: opening firewall for ports 1080",
                                               "Norvane tunnel ready (default route verified)",
                                               "=== connect diagnostics begin ===",
                                               "diag: default_metric_wins=yes",
                                               "diag: server_bypass_ip=198.51.100.1",
                                           }));

  // The poller queries the API inbound once a (virtual) second.
  ASSERT_TRUE(Eventually("the counters 1500 and 3000000", [&] {
    std::uint64_t up = 0, down = 0;
    service->GetTrafficStats(up, down);
    return up == 1500 && down == 3000000;
  }));
  EXPECT_THAT(host->Queries(), Contains("api statsquery -server=127.0.0.1:10086"));
  EXPECT_EQ(delay_while_connecting.load(), -1);
  EXPECT_EQ(service->MeasureDelay("http://example.test/"), 42);
  EXPECT_THAT(host->Probes(), ElementsAre("10808 http://example.test/"));  // the session's SOCKS port

  {
    std::lock_guard<std::mutex> lock(stages_mutex);
    EXPECT_THAT(stages, ElementsAre(ConnectStage::kStarting, ConnectStage::kCore, ConnectStage::kAdapter,
                                    ConnectStage::kRoutes, ConnectStage::kReady));
  }
  service->Stop();
  EXPECT_EQ(service->Progress().stage, ConnectStage::kStopped);
  EXPECT_EQ(service->MeasureDelay("http://example.test/"), -1);
  EXPECT_EQ(host->Probes().size(), 1u);
  // Stop's pass only: the worker's own teardown after it has nothing to undo.
  EXPECT_THAT(host->TakeCommands(), ElementsAreArray(Strings{
                                        kDeleteDefaultRouteCommand,
                                        "route DELETE 198.51.100.1",
                                        "route DELETE 203.0.113.5",
                                        "route DELETE 203.0.113.6",
                                        "netsh advfirewall firewall delete rule name=\"Norvane Proxy Sharing\"",
                                        "route DELETE 8.8.8.8",
                                        "route DELETE 1.1.1.1",
                                        kDeleteDnsCommand,
                                        kDeleteDefaultRoute6Command,
                                    }));
  ExpectCleanEnd({"10.20.0.0/16 via 192.168.50.1 eth0 1"});  // LAN routes stay
  EXPECT_THAT(host->RemovedFiles(), ElementsAreArray(std::vector<std::wstring>{
                                       L"C:\\Temp\\tandril_vpn\\vpn_config_1.json"}));
  // The counters keep the ended session's values.
  std::uint64_t up = 0, down = 0;
  service->GetTrafficStats(up, down);
  EXPECT_EQ(down, 3000000u);

  // Nor has a second Stop, or a forced cleanup.
  service->Stop();
  service->ForceCleanup();
  EXPECT_THAT(host->TakeCommands(), IsEmpty());
}

struct AbortCase {
  const char* what;
  std::function<void(FakeVpnHost&)> arrange;
  std::string config;
  Strings errors;         // in this order
  Strings tunnel_lines;   // in this order
  bool torn_down;         // the abort runs the teardown
  Strings lasting = {};   // routes that stay: LAN routes once made
};

// What cannot make a session is refused before the start is accepted, with its
// reason: nothing is launched and no network command runs.
TEST_F(VpnServiceTest, AConfigurationThatCannotMakeASessionIsRefusedAtTheStart) {
  const auto with_server = [](const std::string& server) {
    std::string config = kConfig;
    config.replace(config.find("vpn.example"), 11, server);
    return config;
  };
  std::string no_server = kConfig;
  no_server.replace(no_server.find("\"address\": \"vpn.example\""), 24, "\"addr\": \"x\"");
  const std::string deep = "{\"a\": " + std::string(100000, '[') + std::string(100000, ']') + "}";
  const struct {
    std::string config;
    std::string refusal;
  } cases[] = {
      {"{\"outbounds\": [", "Invalid VPN configuration: Invalid value at offset 15."},
      {deep, "Invalid VPN configuration: nested deeper than 256 levels."},
      {no_server, kNoServerError},
      {with_server("127.0.0.1"), kNoServerError},
      {with_server("0.0.0.0"), "Invalid VPN configuration: the server address 0.0.0.0 names no machine."},
      {with_server("[::]"), "Invalid VPN configuration: the server address :: names no machine."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refusal);
    Fresh();
    EXPECT_EQ(Service().Start(c.config), c.refusal);
    EXPECT_FALSE(service->IsRunning());
    EXPECT_TRUE(host->Launches().empty());
    EXPECT_EQ(exits.load(), 0);
    EXPECT_TRUE(host->HolderHasAdapter());
  }
}

TEST_F(VpnServiceTest, EveryAbortEndsWithOneCallbackAndTheTableRestored) {
  const std::string gate = "ERROR: server bypass incomplete \xE2\x80\x94 aborting connect";
  const AbortCase cases[] = {
      {"file not written", [](FakeVpnHost& h) { h.write_ok = false; }, kConfig,
       {"Failed to write Xray config for VPN"}, {}, false},
      {"validation failed", [](FakeVpnHost& h) { h.validate_ok = false; }, kConfig,
       {"Injected Xray config failed validation"}, {"Injected Xray config failed validation"}, false},
      {"core not started", [](FakeVpnHost& h) { h.xray_starts = false; }, kConfig,
       {"Failed to start Xray for VPN"}, {}, false},
      {"tun2socks not started", [](FakeVpnHost& h) { h.tun2socks_starts = false; }, kConfig,
       {"Failed to start Tun2Socks", "VPN Service: Cleaning up network configuration..."}, {}, true},
      {"adapter never appears", [](FakeVpnHost& h) { h.adapter_appears = false; }, kConfig,
       {"VPN Service: Waiting for Norvane adapter...", "VPN Service: Norvane adapter did not appear in time"},
       {"Norvane adapter did not appear within 20s"}, true},
      {"core exits during the adapter wait",
       [](FakeVpnHost& h) {
         h.adapter_appears = false;
         h.on_step = [&h](int, const std::string& what) {
           if (what == "Adapters") h.Kill("xray");
         };
       },
       kConfig,
       {"VPN Service: Xray exited before Norvane adapter appeared",
        "VPN Service: Norvane adapter did not appear in time"},
       {"Norvane adapter did not appear within 20s"}, true},
      {"address missing twice", [](FakeVpnHost& h) { h.address_ignored = 2; }, kConfig, {},
       {"ERROR: Norvane adapter missing 10.0.85.2 after set address", "=== connect diagnostics begin ===",
        "diag: adapter_ip_10.0.85.2=no", "diag: physical_gateway=(empty)", "=== connect diagnostics end ==="},
       true},
      {"no physical gateway", [](FakeVpnHost& h) { h.physical_default = false; h.Reset(); }, kConfig,
       {"VPN Service: ERROR - Could not find default gateway for bypass route"},
       {"ERROR: could not detect physical gateway (bypass routes skipped)", gate, "diag: physical_gateway=(empty)",
        "diag: server_bypass_ip=198.51.100.1"},
       true},
      {"server does not resolve", [](FakeVpnHost& h) { h.names.erase("vpn.example"); }, kConfig,
       {"VPN Service: Extracting server address: vpn.example", "VPN Service: ERROR - Could not resolve server address"},
       {"ERROR: could not resolve VPN server address: vpn.example", gate}, true},
      {"server resolves to 0.0.0.0 (a DNS filter's answer)",
       [](FakeVpnHost& h) { h.names["vpn.example"] = {"0.0.0.0"}; }, kConfig,
       {"VPN Service: ERROR - Could not resolve server address"},
       {"ERROR: could not resolve VPN server address: vpn.example", gate}, true},
      {"default route loses twice", [](FakeVpnHost& h) { h.default_route_ignored = 2; }, kConfig, {},
       {"WARNING: default route missing/losing after first netsh add \xE2\x80\x94 retrying",
        "ERROR: IPv4 default via Norvane not winning \xE2\x80\x94 aborting connect", "diag: default_metric_wins=no"},
       true, {"10.20.0.0/16 via 192.168.50.1 eth0 1"}},
  };
  // The reason the status answer gives: the first the session met.
  const std::map<std::string, std::string> failures = {
      {"file not written", "Failed to write Xray config for VPN"},
      {"validation failed", "Injected Xray config failed validation"},
      {"core not started", "Failed to start Xray for VPN"},
      {"tun2socks not started", "Failed to start Tun2Socks"},
      {"adapter never appears", "Norvane adapter did not appear within 20s"},
      {"core exits during the adapter wait", "Xray exited before Norvane adapter appeared"},
      {"address missing twice", "Norvane adapter missing 10.0.85.2 after set address"},
      {"no physical gateway", "could not detect physical gateway (bypass routes skipped)"},
      {"server does not resolve", "could not resolve VPN server address: vpn.example"},
      {"server resolves to 0.0.0.0 (a DNS filter's answer)", "could not resolve VPN server address: vpn.example"},
      {"default route loses twice", "IPv4 default via Norvane not winning \xE2\x80\x94 aborting connect"},
  };
  for (const AbortCase& c : cases) {
    SCOPED_TRACE(c.what);
    Fresh();
    sink->TakeErrors();
    sink->TakeTunnelLines();
    c.arrange(*host);
    ASSERT_EQ(Service().Start(c.config), "");
    const auto cleanups = [&] {
      const Strings errors = Errors();
      return std::count(errors.begin(), errors.end(), "VPN Service: Cleaning up network configuration...");
    };
    ASSERT_TRUE(Eventually("the exit callback", [&] { return exits > 0; }));
    EXPECT_EQ(service->Progress().stage, ConnectStage::kFailed);
    EXPECT_EQ(service->Progress().failure, failures.at(c.what));
    // Start's stop cleans up, and the run ends with one more full pass: the
    // teardown's, or else the next Stop's. A pass after that has nothing to undo.
    EXPECT_EQ(cleanups(), c.torn_down ? 2 : 1);
    Service().Stop();
    EXPECT_EQ(cleanups(), 2);
    EXPECT_EQ(service->Progress().stage, ConnectStage::kFailed);  // a stop after it keeps the reason
    EXPECT_TRUE(InOrder(Errors(), c.errors));
    EXPECT_TRUE(InOrder(sink->TunnelLines(), c.tunnel_lines));
    EXPECT_THAT(sink->TunnelLines(), Not(Contains("Norvane tunnel ready (default route verified)")));
    EXPECT_THAT(host->Commands(), Not(Contains(kSetPrimaryDnsCommand)));
    // Without the server's own route the default route never moves.
    const std::string what = c.what;
    if (what.find("server") != std::string::npos || what.find("gateway") != std::string::npos) {
      EXPECT_THAT(host->Commands(), Not(Contains(kAddDefaultRouteCommand)));
      EXPECT_THAT(host->Commands(), Not(Contains(StartsWith("route ADD 198.51.100.1"))));
    }
    ExpectCleanEnd(c.lasting);
  }
}

TEST_F(VpnServiceTest, OneRetryEachForTheAddressAndTheDefaultRoute) {
  host->address_ignored = 1;
  host->default_route_ignored = 1;
  StartAndWaitReady();
  const Strings commands = host->Commands();
  EXPECT_EQ(std::count(commands.begin(), commands.end(), kSetAdapterAddressCommand), 2);
  EXPECT_EQ(std::count(commands.begin(), commands.end(), kAddDefaultRouteCommand), 2);
  EXPECT_EQ(std::count(commands.begin(), commands.end(), kInterfaceMetricCommand), 2);
  EXPECT_TRUE(InOrder(sink->TunnelLines(), {"ERROR: Norvane adapter missing 10.0.85.2 after set address",
                                            "WARNING: default route missing/losing after first netsh add "
                                            "\xE2\x80\x94 retrying",
                                            "Norvane tunnel ready (default route verified)"}));
}

TEST_F(VpnServiceTest, ADeadChildEndsTheReadySession) {
  const struct {
    Strings kill;
    const char* line;
  } cases[] = {
      {{"tun2socks"}, "Tun2Socks process exited unexpectedly"},
      {{"xray"}, "Xray process exited unexpectedly"},
      {{"tun2socks", "xray"}, "Xray process exited unexpectedly"},  // both: the core's line only
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Fresh();
    // The children go while the worker sleeps between two supervision polls: a
    // poll that saw one gone and the other not yet would rightly name the first.
    std::atomic<bool> armed{false};
    host->on_step = [&](int, const std::string& what) {
      if (what != "SleepFor 500" || !armed.exchange(false)) return;
      for (const std::string& kind : c.kill) host->Kill(kind);
    };
    StartAndWaitReady();
    sink->TakeErrors();
    sink->TakeTunnelLines();
    armed = true;
    WaitForEnd();
    EXPECT_THAT(Errors(), Contains(c.line));
    EXPECT_THAT(Errors(), Not(Contains(std::string(c.line).find("Xray") == 0 ? "Tun2Socks process exited unexpectedly"
                                                                            : "Xray process exited unexpectedly")));
    EXPECT_EQ(service->Progress().failure, c.line);
    EXPECT_THAT(sink->TunnelLines(), Contains(c.line));
    ExpectCleanEnd({"10.20.0.0/16 via 192.168.50.1 eth0 1"});
  }
}

TEST_F(VpnServiceTest, PreflightFailureStillEndsTheEarlierSession) {
  StartAndWaitReady();
  host->preflight_error = "wintun.dll missing in the xray folder next to norvane.exe.";
  EXPECT_EQ(service->Start(kConfig), host->preflight_error);
  EXPECT_FALSE(service->IsRunning());
  ExpectCleanEnd({"10.20.0.0/16 via 192.168.50.1 eth0 1"});  // one callback: the earlier session's
  EXPECT_EQ(host->Launches().size(), 2u);                     // nothing new launched
}

// The port comes from the inbounds' members; the text search's line where it finds
// the same port. Without a usable SOCKS inbound the core gets one of ours.
TEST_F(VpnServiceTest, SocksPortOfTheStructureWithTheSearchesLinesAndOurOwnInbound) {
  const std::string own = "VPN Service: WARNING - No usable SOCKS inbound in config (";
  const struct {
    std::string inbound;
    std::string line;
    const char* proxy;
  } cases[] = {
      {R"({"protocol": "socks", "port": 2080})", "VPN Service: Found SOCKS protocol on port 2080", "127.0.0.1:2080"},
      // The outbound's "port" lies beyond the second search's 500 characters.
      {R"({"port": 3080, "protocol": "socks", "settings": {"padding": ")" + std::string(600, 'p') + "\"}}",
       "VPN Service: Found SOCKS port (reverse search) 3080", "127.0.0.1:3080"},
      // Written port first, the text search would take the outbound's 443.
      {R"({"port": 5080, "listen": "127.0.0.1", "protocol": "socks"})", "VPN Service: Found SOCKS protocol on port 5080",
       "127.0.0.1:5080"},
      {R"({"tag": "http", "port": 6080, "protocol": "http"}, {"tag": "socks", "port": 6081, "protocol": "socks"})",
       "VPN Service: Found tagged SOCKS inbound on port 6081", "127.0.0.1:6081"},
      {R"({"protocol": "http", "port": 4080})", own + "it has no SOCKS inbound), added one on 127.0.0.1:20999",
       "127.0.0.1:20999"},
      {R"({"tag": "socks", "port": 70000, "protocol": "socks"})",
       own + "its SOCKS inbound names no usable port), added one on 127.0.0.1:20999", "127.0.0.1:20999"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.inbound);
    std::string config = kConfig;
    const std::size_t begin = config.find("[{\"tag\": \"socks\"");
    const std::size_t end = config.find("]", begin);
    config.replace(begin, end - begin + 1, "[" + c.inbound + "]");
    Fresh();
    sink->TakeErrors();
    StartAndWaitReady(config);
    EXPECT_THAT(Errors(), Contains(c.line));
    EXPECT_THAT(Errors(), Contains(std::string("VPN Service: Xray SOCKS port detected as ") + (c.proxy + 10)));
    EXPECT_THAT(host->Launches(), Contains(std::string("tun2socks socks5://") + c.proxy));
    // The core serves the port tun2socks is given.
    const config::ConfigSummary written = config::SummarizeConfig(host->WrittenConfig(), config::ListenRules::kVpnRewrite);
    ASSERT_TRUE(written.socks);
    EXPECT_EQ("127.0.0.1:" + std::to_string(written.socks->port), c.proxy);
    service->Stop();
  }
}

// No free port for an inbound of ours: the connect ends before the core starts.
TEST_F(VpnServiceTest, NoFreePortForOurInboundEndsTheConnect) {
  std::string config = kConfig;
  config.replace(config.find("\"protocol\": \"socks\""), 19, "\"protocol\": \"http\"");
  host->free_port = 0;
  ASSERT_EQ(Service().Start(config), "");
  ASSERT_TRUE(Eventually("the exit callback", [&] { return exits.load() == 1; }));
  EXPECT_THAT(Errors(), Contains("VPN Service: ERROR - Could not add a SOCKS inbound for tun2socks (no free local port)"));
  EXPECT_THAT(sink->TunnelLines(), Contains("ERROR: no usable SOCKS inbound in config and no free local port for one"));
  EXPECT_TRUE(host->Launches().empty());
  Service().Stop();
}

TEST_F(VpnServiceTest, StopAndStartFromTheExitCallbackAreRefusedNotThrown) {
  std::string start_answer;
  Service().SetExitCallback([&] {
    service->Stop();
    start_answer = service->Start(kConfig);
    ++exits;
  });
  host->write_ok = false;
  ASSERT_EQ(service->Start(kConfig), "");
  ASSERT_TRUE(Eventually("the exit callback", [&] { return exits > 0; }));
  EXPECT_EQ(start_answer, kStartOnWorkerError);
  EXPECT_THAT(sink->TunnelLines(), Contains(kStopOnWorkerLine));
  service->Stop();  // from outside, the worker is joined as usual
  EXPECT_FALSE(service->IsRunning());
}

TEST_F(VpnServiceTest, ExceptionsStayInsideTheirThreads) {
  // The poller survives a failing query; the worker ends as after an abort.
  int queries = 0;
  host->on_step = [&](int, const std::string& what) {
    if (what == "QueryXray" && ++queries <= 2) throw std::runtime_error("query broke");
  };
  host->stats_output = R"({"stat":[{"name":"outbound>>>proxy>>>traffic>>>uplink","value":9}]})";
  StartAndWaitReady();
  ASSERT_TRUE(Eventually("the uplink counter 9", [&] {
    std::uint64_t up = 0, down = 0;
    service->GetTrafficStats(up, down);
    return up == 9;
  }));
  service->Stop();

  host->on_step = [](int, const std::string& what) {
    if (what == "ValidateConfig") throw std::runtime_error("validation broke");
  };
  exits = 0;
  ASSERT_EQ(service->Start(kConfig), "");
  WaitForEnd();
  EXPECT_THAT(sink->TunnelLines(), Contains("ERROR: VPN connect thread failed: validation broke"));
  EXPECT_EQ(exits.load(), 1);
  EXPECT_EQ(host->LiveChildren(), 0);
}

// ---- crash recovery

// The process dies after any command of a session: replayed on a fresh host with
// the journal as it stood then, recovery must bring the table back (LAN routes
// excepted), with no adapter DNS, no firewall rule and no journal left. The
// journal snapshot is the one taken before the last command that ran, the
// least it can hold at that moment.
TEST_F(VpnServiceTest, RecoveryUndoesADeadSessionAfterAnyOfItsCommands) {
  struct Moment {
    std::string command;
    std::optional<std::string> journal;  // before the command ran
  };
  std::mutex mutex;
  std::vector<Moment> timeline;
  host->on_step = [&](int, const std::string& what) {
    if (what.rfind("RunCommand ", 0) != 0) return;
    std::lock_guard<std::mutex> lock(mutex);
    timeline.push_back({what.substr(11), host->journal.Read()});
  };
  StartAndWaitReady();
  ASSERT_TRUE(WaitForConnectEnd());
  std::vector<Moment> session;
  {
    std::lock_guard<std::mutex> lock(mutex);
    session = timeline;
  }
  ASSERT_TRUE(host->journal.Parsed());
  EXPECT_TRUE(host->journal.Parsed()->adapter_dns);
  service->Stop();
  EXPECT_FALSE(host->journal.Read());  // a clean teardown removes it

  // Every add of the session was journaled before it ran.
  for (const Moment& m : session) {
    if (m.command.rfind("route ADD ", 0) != 0 && m.command != kAddDefaultRouteCommand &&
        m.command != kSetPrimaryDnsCommand && m.command.find("firewall add rule") == std::string::npos) {
      continue;
    }
    SCOPED_TRACE(m.command);
    ASSERT_TRUE(m.journal);
    const auto j = recovery::ParseJournal(*m.journal).journal;
    ASSERT_TRUE(j);
    if (m.command == kAddDefaultRouteCommand) {
      EXPECT_TRUE(j->default_route);
    }
    if (m.command == kSetPrimaryDnsCommand) {
      EXPECT_TRUE(j->adapter_dns);
    }
    if (m.command.find("firewall") != std::string::npos) {
      EXPECT_TRUE(j->firewall_rule);
    }
    if (m.command.rfind("route ADD 8.8.8.8", 0) == 0) {
      EXPECT_TRUE(j->dns_routes);
    }
    if (m.command.rfind("route ADD 203.0.113.", 0) == 0) {
      EXPECT_THAT(j->host_routes, Contains(m.command.substr(10, m.command.find(' ', 10) - 10)));
    }
    if (m.command.rfind("route ADD 198.51.100.1 ", 0) == 0) {
      EXPECT_EQ(j->server_route, "198.51.100.1");
    }
  }
  for (const Moment& m : session) {
    if (m.command == kAddDefaultRoute6Command) {
      ASSERT_TRUE(m.journal);
      EXPECT_TRUE(recovery::ParseJournal(*m.journal).journal->ipv6_default_route);
    }
  }

  const std::string lan_route = "10.20.0.0/16 via 192.168.50.1 eth0 1";
  for (std::size_t ran = 0; ran <= session.size(); ++ran) {
    SCOPED_TRACE("died after " + std::to_string(ran) + " commands" +
                 (ran > 0 ? ", the last: " + session[ran - 1].command : std::string()));
    FakeVpnHost dead;
    for (std::size_t i = 0; i < ran; ++i) dead.Outside(session[i].command);
    if (ran > 0) dead.journal.Put(session[ran - 1].journal);
    log::ScopedMemorySink lines;
    VpnService next(dead);
    next.RecoverLeftovers();
    Strings table = dead.RouteTable();
    std::erase(table, lan_route);
    EXPECT_THAT(table, UnorderedElementsAreArray(dead.InitialTable()));
    EXPECT_EQ(dead.RouteTable6(), dead.InitialTable6());
    EXPECT_TRUE(dead.AdapterDns().empty());
    EXPECT_FALSE(dead.FirewallRule());
    EXPECT_FALSE(dead.journal.Read());
    if (ran > 0 && session[ran - 1].journal) {
      const Strings recovered = lines->TakeTunnelLines();
      EXPECT_THAT(recovered, Contains(StartsWith("recovery: the last VPN session")));
      EXPECT_THAT(recovered, Contains("recovery: done"));
    }
  }
}

TEST_F(VpnServiceTest, StartRecoversFirstAndADamagedJournalNeverStopsIt) {
  // A dead session's server route and default route, and its journal.
  recovery::SessionJournal dead;
  dead.server_route = "198.51.100.9";
  dead.default_route = true;
  dead.server_route6 = "2001:db8:5100::9";
  dead.server_route6_if = FakeVpnHost::kPhysicalIf;
  dead.ipv6_default_route = true;
  host->Outside("route ADD 198.51.100.9 MASK 255.255.255.255 192.168.50.1 METRIC 1");
  host->Outside(HostRoute6AddCommand("2001:db8:5100::9", FakeVpnHost::kPhysicalIf, "fe80::1"));
  host->Outside(kAddDefaultRoute6Command);
  host->journal.Put(recovery::FormatJournal(dead));
  StartAndWaitReady();
  EXPECT_THAT(host->RouteTable(), Not(Contains(HasSubstr("198.51.100.9"))));
  EXPECT_THAT(host->RouteTable6(), Not(Contains(HasSubstr("2001:db8:5100::9"))));
  EXPECT_TRUE(InOrder(sink->TunnelLines(), {"recovery: removed the default route via Norvane",
                                            "recovery: removed the server route 198.51.100.9",
                                            "recovery: removed the IPv6 default route via Norvane",
                                            "recovery: removed the IPv6 server route 2001:db8:5100::9", "recovery: done",
                                            "Norvane tunnel ready (default route verified)"}));
  // The live session's own journal is not taken for a leftover.
  service->RecoverLeftovers();
  EXPECT_TRUE(host->journal.Parsed());
  service->Stop();

  for (const char* damaged : {"", "norvane-journal 1\nmode vpn\nserver-rou", "\x7f" "ELF garbage"}) {
    host->journal.Put(std::string(damaged));
    sink->TakeTunnelLines();
    exits = 0;
    StartAndWaitReady();
    EXPECT_THAT(sink->TakeTunnelLines(), Contains(StartsWith("WARNING: recovery: VPN session journal unreadable (")));
    service->Stop();
    EXPECT_FALSE(host->journal.Read());
  }
}

// ---- the route watchdog

TEST_F(VpnServiceTest, WatchdogRepairsTheServerRouteFollowsTheGatewayAndKeepsTheDefaultRoute) {
  StartAndWaitReady();
  ASSERT_TRUE(WaitForConnectEnd());
  const auto has = [&](const std::string& route) {
    const Strings table = host->RouteTable();
    return std::find(table.begin(), table.end(), route) != table.end();
  };
  // A repair is over once its line is written, which follows its last command.
  const auto logged = [&](const std::string& line) {
    return Eventually("the tunnel-log line \"" + line + "\"", [&] {
      const Strings lines = sink->TunnelLines();
      return std::find(lines.begin(), lines.end(), line) != lines.end();
    });
  };
  const std::string server_route = "198.51.100.1/32 via 192.168.50.1 eth0 1";
  ASSERT_TRUE(has(server_route));

  host->Outside("route DELETE 198.51.100.1");
  ASSERT_TRUE(logged("bypass: server route 198.51.100.1 was gone; added again via 192.168.50.1"));
  EXPECT_TRUE(has(server_route));

  host->MovePhysicalGateway("192.168.50.254");
  ASSERT_TRUE(logged("bypass: physical gateway changed from 192.168.50.1 to 192.168.50.254; moved 5 host routes"));
  EXPECT_TRUE(has("198.51.100.1/32 via 192.168.50.254 eth0 1"));
  EXPECT_TRUE(has("203.0.113.6/32 via 192.168.50.254 eth0 1"));
  EXPECT_TRUE(has("8.8.8.8/32 via 192.168.50.254 eth0 1"));
  EXPECT_FALSE(has(server_route));
  EXPECT_EQ(host->journal.Parsed()->gateway, "192.168.50.254");

  host->Outside(kDeleteDefaultRouteCommand);
  ASSERT_TRUE(logged("bypass: default route via Norvane was not winning; added again"));
  EXPECT_TRUE(has("0.0.0.0/0 via 10.0.85.1 Norvane 1"));

  // While all is well, a check only reads tables.
  const std::size_t commands = host->Commands().size();
  const long long since = host->VirtualMs();
  ASSERT_TRUE(Eventually("10 s of the host's virtual time", [&] { return host->VirtualMs() - since > 10000; }));
  EXPECT_EQ(host->Commands().size(), commands);
  service->Stop();
}

// ---- IPv6

std::string WithServer(const std::string& server) {
  std::string config = kConfig;
  config.replace(config.find("vpn.example"), std::strlen("vpn.example"), server);
  return config;
}

// The IPv6 default route into the adapter under each way a system shows (or
// hides) its IPv6 table: proven where shown, retried once, and a physical IPv6
// default that keeps winning ends the connect as for IPv4. Every end leaves both
// tables as they were.
TEST_F(VpnServiceTest, Ipv6DefaultRouteIsProvenWhereTheSystemShowsIt) {
  using View = FakeVpnHost::Ipv6View;
  const std::string retry = "WARNING: IPv6 default route missing/losing after first netsh add \xE2\x80\x94 retrying";
  const std::string abort = "ERROR: IPv6 default via Norvane not winning \xE2\x80\x94 aborting connect";
  const std::string unseen = "diag: IPv6 routes not shown by the system; IPv6 default via Norvane added unverified";
  const struct {
    const char* what;
    bool physical_ipv6;
    View view;
    bool adapter_takes_ipv6;
    int ignored;
    bool ready;
    Strings lines;  // in this order
  } cases[] = {
      {"dual stack, shown by IP Helper", true, View::kIpHelper, true, 0, true, {}},
      {"dual stack, shown by netsh only (as Wine)", true, View::kNetshOnly, true, 0, true, {}},
      {"IPv6 routes not shown at all", true, View::kHidden, true, 0, true, {unseen}},
      {"the first add has no effect", true, View::kIpHelper, true, 1, true, {retry}},
      {"the physical IPv6 default keeps winning", true, View::kIpHelper, true, 2, false, {retry, abort}},
      {"the adapter takes no IPv6 on a dual-stack host", true, View::kNetshOnly, false, 0, false, {retry, abort}},
      {"the adapter takes no IPv6 and there is no IPv6", false, View::kIpHelper, false, 0, true, {retry}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fresh();
    sink->TakeTunnelLines();
    sink->TakeErrors();
    host->physical_ipv6 = c.physical_ipv6;
    host->ipv6_view = c.view;
    host->adapter_takes_ipv6 = c.adapter_takes_ipv6;
    host->default_route6_ignored = c.ignored;
    host->Reset();
    ASSERT_EQ(Service().Start(kConfig), "");
    if (c.ready) {
      ASSERT_TRUE(WaitForConnectEnd()) << sink->Errors();
      if (c.adapter_takes_ipv6) {
        EXPECT_THAT(host->RouteTable6(), Contains("::/0 via - Norvane 1"));
        EXPECT_TRUE(host->AdapterHasIpv6Address());
      }
      Service().Stop();
    } else {
      WaitForEnd();
      EXPECT_THAT(host->Commands(), Contains(kAddDefaultRoute6Command));
    }
    const Strings lines = sink->TakeTunnelLines();
    EXPECT_TRUE(InOrder(lines, c.lines));
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Norvane tunnel ready (default route verified)"), c.ready ? 1 : 0);
    // Nothing we carry is warned about.
    EXPECT_THAT(lines, Not(Contains(StartsWith("WARNING: IPv6 default route present"))));
    ExpectCleanEnd({"10.20.0.0/16 via 192.168.50.1 eth0 1"});
  }
}

// An IPv6 server (a literal, bracketed or not, or a name with IPv6 addresses
// only) gets its host route through the physical IPv6 gateway on that gateway's
// interface; without one the connect ends at the bypass gate.
TEST_F(VpnServiceTest, AnIpv6ServerIsRoutedAroundTheTunnelThroughTheIpv6Gateway) {
  const std::string add = HostRoute6AddCommand("2001:db8:5100::1", FakeVpnHost::kPhysicalIf, "fe80::1");
  for (const std::string server : {"2001:db8:5100::1", "[2001:DB8:5100:0::1]", "vpn6.example"}) {
    SCOPED_TRACE(server);
    Fresh();
    sink->TakeErrors();
    host->names6["vpn6.example"] = {"2001:db8:5100::1"};
    host->physical_ipv6 = true;
    host->ipv6_view = FakeVpnHost::Ipv6View::kNetshOnly;
    host->Reset();
    StartAndWaitReady(WithServer(server));
    ASSERT_TRUE(WaitForConnectEnd());
    EXPECT_THAT(host->Commands(), Contains(add));
    EXPECT_THAT(host->Commands(), Not(Contains(StartsWith("route ADD 2001"))));
    EXPECT_THAT(host->RouteTable6(), Contains("2001:db8:5100::1/128 via fe80::1 eth0 1"));
    EXPECT_THAT(sink->TunnelLines(), Contains("Physical IPv6 gateway: fe80::1 if=2"));
    EXPECT_THAT(Errors(), Contains("VPN Service: Adding bypass route: " + add));
    const auto journal = host->journal.Parsed();
    ASSERT_TRUE(journal);
    EXPECT_EQ(journal->server_route6, "2001:db8:5100::1");
    EXPECT_EQ(journal->server_route6_if, FakeVpnHost::kPhysicalIf);
    EXPECT_TRUE(journal->server_route.empty());
    host->TakeCommands();
    service->Stop();
    EXPECT_THAT(host->Commands(), Contains(HostRoute6DeleteCommand("2001:db8:5100::1", FakeVpnHost::kPhysicalIf)));
    ExpectCleanEnd({"10.20.0.0/16 via 192.168.50.1 eth0 1"});
  }

  // No IPv6 gateway to route it through: the default routes never move.
  Fresh();
  ASSERT_EQ(Service().Start(WithServer("2001:db8:5100::1")), "");
  WaitForEnd();
  EXPECT_TRUE(InOrder(sink->TunnelLines(), {"ERROR: could not detect physical IPv6 gateway (server bypass route skipped)",
                                            "ERROR: server bypass incomplete \xE2\x80\x94 aborting connect"}));
  EXPECT_THAT(host->Commands(), Not(Contains(kAddDefaultRouteCommand)));
  EXPECT_THAT(host->Commands(), Not(Contains(kAddDefaultRoute6Command)));
  ExpectCleanEnd();
}

TEST_F(VpnServiceTest, WatchdogKeepsTheIpv6ServerRouteAndTheIpv6DefaultRoute) {
  host->physical_ipv6 = true;
  host->Reset();
  StartAndWaitReady(WithServer("2001:db8:5100::1"));
  ASSERT_TRUE(WaitForConnectEnd());
  const auto logged = [&](const std::string& line) {
    return Eventually("the tunnel-log line \"" + line + "\"", [&] {
      const Strings lines = sink->TunnelLines();
      return std::find(lines.begin(), lines.end(), line) != lines.end();
    });
  };
  host->Outside(HostRoute6DeleteCommand("2001:db8:5100::1", FakeVpnHost::kPhysicalIf));
  ASSERT_TRUE(logged("bypass: IPv6 server route 2001:db8:5100::1 was gone; added again via fe80::1"));
  EXPECT_THAT(host->RouteTable6(), Contains("2001:db8:5100::1/128 via fe80::1 eth0 1"));

  host->MovePhysicalIpv6Gateway("fe80::2");
  ASSERT_TRUE(logged("bypass: physical IPv6 gateway changed from fe80::1 to fe80::2; moved the server route"));
  EXPECT_THAT(host->RouteTable6(), Contains("2001:db8:5100::1/128 via fe80::2 eth0 1"));
  EXPECT_THAT(host->RouteTable6(), Not(Contains("2001:db8:5100::1/128 via fe80::1 eth0 1")));

  host->Outside(kDeleteDefaultRoute6Command);
  ASSERT_TRUE(logged("bypass: IPv6 default route via Norvane was not winning; added again"));
  EXPECT_THAT(host->RouteTable6(), Contains("::/0 via - Norvane 1"));
  service->Stop();
  host->MovePhysicalIpv6Gateway("fe80::1");
  ExpectCleanEnd({"10.20.0.0/16 via 192.168.50.1 eth0 1"});

  // A host that gains IPv6 during the session: the route added at the connect
  // already wins, so nothing is repaired; losing it is.
  Fresh();
  sink->TakeErrors();
  sink->TakeTunnelLines();
  StartAndWaitReady();
  ASSERT_TRUE(WaitForConnectEnd());
  host->SetPhysicalIpv6(true);
  const std::size_t commands = host->Commands().size();
  const long long since = host->VirtualMs();
  ASSERT_TRUE(Eventually("6 s of the host's virtual time", [&] { return host->VirtualMs() - since > 6000; }));
  EXPECT_EQ(host->Commands().size(), commands);
  host->Outside(kDeleteDefaultRoute6Command);
  ASSERT_TRUE(logged("bypass: IPv6 default route via Norvane was not winning; added again"));
  service->Stop();
  host->SetPhysicalIpv6(false);
  ExpectCleanEnd({"10.20.0.0/16 via 192.168.50.1 eth0 1"});
}

// A stop (or a forced cleanup) arriving at every step of a whole session, from
// the preparation to supervision: the session ends with one exit callback, no
// child and the table restored. Under ThreadSanitizer this proves that no child
// record is destroyed while the worker reads it and no session list is emptied
// while the worker walks it.
TEST_F(VpnServiceTest, StopAtEveryStep) {
  // How many steps a session takes until a few supervision polls after ready,
  // counted at the worker's third poll. Read afterwards, the count would grow
  // with the time this thread takes to look: the supervision and the poller go
  // on stepping meanwhile, thousands of steps a second on a loaded machine.
  std::atomic<int> polls{0};
  std::atomic<int> ready_steps{0};
  host->on_step = [&](int n, const std::string& what) {
    if (what == "SleepFor 500" && ++polls == 3) ready_steps = n;
  };
  StartAndWaitReady();
  ASSERT_TRUE(Eventually("three supervision polls", [&] { return ready_steps > 0; }));
  service->Stop();
  std::printf("steps to the third supervision poll: %d\n", ready_steps.load());
  ASSERT_GT(ready_steps, 50);

  for (int step = 1; step <= ready_steps + 10; ++step) {
    const bool force = step % 3 == 0;
    SCOPED_TRACE((force ? "ForceCleanup at step " : "Stop at step ") + std::to_string(step));
    Fresh();
    std::thread stopper;
    std::atomic<bool> fired{false};
    // The commands recorded before the stop, and whether one was under way then.
    std::size_t before_stop = 0;
    bool command_under_way = false;
    // Start, Stop and ForceCleanup are serialised by their caller (the controller).
    std::mutex caller;
    host->on_step = [&](int n, const std::string& what) {
      if (n != step || fired.exchange(true)) return;
      before_stop = host->Commands().size();
      command_under_way = what.rfind("RunCommand ", 0) == 0;
      stopper = std::thread([&] {
        std::lock_guard<std::mutex> lock(caller);
        force ? service->ForceCleanup() : service->Stop();
      });
      // Go on once the stop signal is given; the stopper then races the worker.
      while (service->IsRunning()) std::this_thread::yield();
    };
    {
      std::lock_guard<std::mutex> lock(caller);
      ASSERT_EQ(Service().Start(kConfig), "");
    }
    ASSERT_TRUE(Eventually("the exit callback", [&] { return exits > 0; })) << "step " << step << " of " << host->Steps();
    ASSERT_TRUE(fired.load());
    stopper.join();
    service->Stop();
    // Once the stop was asked, nothing but the command under way changed the
    // network: everything after it removes.
    const Strings commands = host->Commands();
    for (std::size_t i = before_stop + (command_under_way ? 1 : 0); i < commands.size(); ++i) {
      EXPECT_TRUE(commands[i].rfind("route DELETE ", 0) == 0 || commands[i].find(" delete ") != std::string::npos)
          << "after the stop: " << commands[i];
    }
    ExpectCleanEnd(host->RouteTable().size() > 2 ? Strings{"10.20.0.0/16 via 192.168.50.1 eth0 1"} : Strings{});
    // Whatever the worker met on its way out, the session ended on request.
    EXPECT_EQ(service->Progress().stage, ConnectStage::kStopped) << service->Progress().failure;
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace norvane::vpn
