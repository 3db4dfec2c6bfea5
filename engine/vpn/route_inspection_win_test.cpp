// Route inspection, bypass routes and the sharing rule against real tables: these
// tests run inside the simulated Windows host (testing/simhost/), whose namespace
// starts with eth0 192.168.50.2/24, a default route via 192.168.50.1 of metric 25
// and a persistent TUN device "Norvane" without an address. Each test begins from
// that state. Commands go through cmd.exe to our netsh/route stand-ins.
#include <windows.h>

#include <cstdio>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/log/memory_sink.h"
#include "engine/process/hidden_command.h"
#include "engine/vpn/bypass_routes.h"
#include "engine/vpn/route_inspection.h"
#include "testing/simhost/simhost_client_win.h"

namespace norvane::vpn {
namespace {

using norvane::testing::SimControl;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Runs a control request and fails the test when the host refuses it.
std::string Sim(const std::string& request) {
  int code = -1;
  std::string out = SimControl(request, &code);
  EXPECT_EQ(code, 0) << request << ": " << out;
  return out;
}

// A Windows route metric as the kernel must store it for Wine to show it.
std::string Metric(int windows_metric) {
  std::string out = Sim("metric " + std::to_string(windows_metric));
  return out.substr(0, out.find('\n'));
}

std::vector<std::string> RecordedCommands() {
  std::vector<std::string> lines;
  std::string text = Sim("log");
  for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

// "dest/mask via next_hop metric m" for every row of the system's IPv4 table.
std::vector<std::string> RouteTable() {
  std::vector<RouteRow> rows;
  EXPECT_EQ(SystemNetworkTables().Ipv4Routes(rows), TableRead::kOk);
  std::vector<std::string> out;
  for (const RouteRow& r : rows) {
    out.push_back(Ipv4ToText(r.dest) + "/" + Ipv4ToText(r.mask) + " via " + Ipv4ToText(r.next_hop) +
                  " metric " + std::to_string(r.metric));
  }
  return out;
}

bool Cmd(const std::string& command) { return process::RunHiddenCommand(command, kCommandTimeoutMs, true); }

class SimHost : public ::testing::Test {
 protected:
  void SetUp() override {
    Sim("reset");
    DeleteFileW(L"C:\\windows\\temp\\simhost-standin.log");
  }
  // What the runner and the stand-ins said, to tell a failed command from a
  // failed launch.
  void TearDown() override {
    if (!HasFailure()) return;
    for (const std::string& line : sink_->TunnelLines()) std::printf("tunnel log: %s\n", line.c_str());
    if (FILE* f = std::fopen("C:\\windows\\temp\\simhost-standin.log", "r")) {
      char line[512];
      while (std::fgets(line, sizeof line, f) != nullptr) std::printf("stand-in: %s", line);
      std::fclose(f);
    }
  }
  // The adapter addressed and up, as after the connect's first commands.
  void AddressTunnel() {
    ASSERT_TRUE(Cmd(kEnableAdapterCommand));
    ASSERT_TRUE(Cmd(kSetAdapterAddressCommand));
  }
  log::ScopedMemorySink sink_;
};

TEST_F(SimHost, AdapterPresenceAndAddress) {
  EXPECT_EQ(Utf8ToWide("Norvane"), L"Norvane");
  EXPECT_EQ(Utf8ToWide("\xc3\xa9t\xc3\xa9"), L"\u00e9t\u00e9");
  EXPECT_EQ(Utf8ToWide(""), L"");

  EXPECT_TRUE(IsAdapterPresent());  // down and without an address, still listed
  EXPECT_FALSE(AdapterHasTunnelAddress());
  AddressTunnel();
  EXPECT_TRUE(AdapterHasTunnelAddress());
  EXPECT_NE(GetTunnelInterfaceIndex(), 0u);

  Sim("ip -4 addr flush dev Norvane");
  EXPECT_FALSE(AdapterHasTunnelAddress());
  EXPECT_TRUE(IsAdapterPresent());
  // An absent adapter is left to the native tests: Wine keeps listing an interface
  // it has seen until its wineserver ends.
}

TEST_F(SimHost, PhysicalGatewayFromTwoDefaultRoutes) {
  EXPECT_EQ(FindPhysicalGateway(), "192.168.50.1");
  // Equal metrics: the earlier row of the sorted table.
  Sim("ip route append default via 192.168.50.3 dev eth0 metric " + Metric(25));
  EXPECT_EQ(FindPhysicalGateway(), "192.168.50.1");
  // 35 and 25: the second one.
  Sim("ip route del default via 192.168.50.1");
  Sim("ip route append default via 192.168.50.1 dev eth0 metric " + Metric(35));
  EXPECT_EQ(FindPhysicalGateway(), "192.168.50.3");
  // The tunnel's default route never counts, however low its metric.
  AddressTunnel();
  ASSERT_TRUE(Cmd(kAddDefaultRouteCommand));
  EXPECT_EQ(FindPhysicalGateway(), "192.168.50.3");
}

TEST_F(SimHost, GatewayFromIpconfigWhenTheTableHasNone) {
  Sim("ip route del default");
  Sim("ipconfig-gateway 192.168.1.1");
  EXPECT_EQ(FindPhysicalGateway(), "192.168.1.1");
  EXPECT_THAT(sink_->TunnelLines(),
              ::testing::Contains("diag: gateway from ipconfig fallback=192.168.1.1"));
  Sim("ipconfig-gateway");
  EXPECT_EQ(FindPhysicalGateway(), "");
  EXPECT_THAT(RecordedCommands(), ElementsAre("ipconfig", "ipconfig"));
}

TEST_F(SimHost, TunnelDefaultRouteWinsTiesAndLoses) {
  AddressTunnel();
  EXPECT_FALSE(DefaultRouteViaTunnelListed());
  EXPECT_FALSE(DefaultRouteMetricWins());

  // metric=1 plus the interface metric 1 gives 2 against 25.
  ASSERT_TRUE(Cmd(kInterfaceMetricCommand));
  ASSERT_TRUE(Cmd(kAddDefaultRouteCommand));
  EXPECT_TRUE(DefaultRouteViaTunnelListed());
  EXPECT_TRUE(DefaultRouteMetricWins());
  EXPECT_THAT(RouteTable(), ::testing::Contains("0.0.0.0/0.0.0.0 via 10.0.85.1 metric 2"));

  struct Case {
    int tunnel_metric;
    bool wins;
  } cases[] = {{25, true}, {35, false}};
  for (const Case& c : cases) {
    ASSERT_TRUE(Cmd(kDeleteDefaultRouteCommand));
    Sim("ip route append default via 10.0.85.1 dev Norvane metric " + Metric(c.tunnel_metric));
    EXPECT_TRUE(DefaultRouteViaTunnelListed()) << c.tunnel_metric;
    EXPECT_EQ(DefaultRouteMetricWins(), c.wins) << c.tunnel_metric;
  }
  // Once removed, nothing goes via the tunnel any more.
  ASSERT_TRUE(Cmd(kDeleteDefaultRouteCommand));
  EXPECT_FALSE(DefaultRouteViaTunnelListed());
  EXPECT_FALSE(Cmd(kDeleteDefaultRouteCommand));  // nothing left to remove
}

TEST_F(SimHost, BestRouteThroughTheTunnelInterface) {
  AddressTunnel();
  EXPECT_FALSE(BestRouteViaTunnel());
  // A route on the tunnel's interface whose next hop is not 10.0.85.1 (Wine shows
  // an on-link route with the interface's own address as next hop).
  Sim("ip route add 1.0.0.0/24 dev Norvane metric 5");
  EXPECT_TRUE(BestRouteViaTunnel());
}

TEST_F(SimHost, DiagnosticsReportReadsTheLiveTables) {
  AddressTunnel();
  ASSERT_TRUE(Cmd(kInterfaceMetricCommand));
  ASSERT_TRUE(Cmd(kAddDefaultRouteCommand));
  LogConnectDiagnostics("192.168.50.1", "203.0.113.5");
  std::vector<std::string> log = sink_->TunnelLines();
  ASSERT_GE(log.size(), 14u);
  EXPECT_EQ(log.front(), "=== connect diagnostics begin ===");
  EXPECT_THAT(log, ::testing::IsSupersetOf({"diag: adapter_listed=yes", "diag: adapter_ip_10.0.85.2=yes",
                                            "diag: default_listed_Norvane=yes", "diag: default_metric_wins=yes",
                                            "diag: ipv6_default_present=no", "diag: physical_gateway=192.168.50.1",
                                            "diag: server_bypass_ip=203.0.113.5",
                                            "diag: IPv4 default route count=2"}));
  EXPECT_THAT(log, ::testing::Contains(::testing::StartsWith("diag: IPv4 default via 10.0.85.1 if=")));
  EXPECT_THAT(log, ::testing::Contains(::testing::StartsWith("diag: best_route 1.0.0.1 via ")));
  EXPECT_EQ(log.back(), "=== connect diagnostics end ===");
}

TEST_F(SimHost, HostAndLanBypassRoutesReachTheTable) {
  std::string gateway;
  const std::string server;
  std::vector<std::string> routes;
  const std::vector<std::string> subnets = {"10.0.0.0/8", "172.16.0.0/12", "fd00::/8"};
  BypassSession session{gateway, server, routes, subnets};

  AddHostBypass(session, "203.0.113.7", SystemBypassDeps(&process::RunHiddenCommand));
  AddHostBypass(session, "domain:localhost", SystemBypassDeps(&process::RunHiddenCommand));
  AddLanBypassRoutes(session, SystemBypassDeps(&process::RunHiddenCommand));
  EXPECT_EQ(gateway, "192.168.50.1");
  EXPECT_THAT(routes, ElementsAre("203.0.113.7", "127.0.0.1"));
  auto table = RouteTable();
  EXPECT_THAT(table, ::testing::IsSupersetOf({"203.0.113.7/255.255.255.255 via 192.168.50.1 metric 1",
                                              "10.0.0.0/255.0.0.0 via 192.168.50.1 metric 1",
                                              "172.16.0.0/255.255.255.255 via 192.168.50.1 metric 1"}));
  EXPECT_THAT(RecordedCommands(),
              ElementsAre("route DELETE 203.0.113.7", "route ADD 203.0.113.7 MASK 255.255.255.255 192.168.50.1 METRIC 1",
                          "route DELETE 127.0.0.1", "route ADD 127.0.0.1 MASK 255.255.255.255 192.168.50.1 METRIC 1",
                          "route DELETE 10.0.0.0", "route ADD 10.0.0.0 MASK 255.0.0.0 192.168.50.1 METRIC 1",
                          "route DELETE 172.16.0.0",
                          "route ADD 172.16.0.0 MASK 255.255.255.255 192.168.50.1 METRIC 1"));

  // Cleanup's deletion removes the host route again.
  EXPECT_TRUE(Cmd(RouteDeleteCommand("203.0.113.7")));
  EXPECT_THAT(RouteTable(), ::testing::Not(::testing::Contains(HasSubstr("203.0.113.7"))));
}

TEST_F(SimHost, ResolvesServerAddresses) {
  EXPECT_EQ(ResolveServerIPv4("198.51.100.4"), "198.51.100.4");
  EXPECT_EQ(ResolveServerIPv4("999.1.1.1"), "999.1.1.1");  // literal test only
  EXPECT_EQ(ResolveServerIPv4("localhost"), "127.0.0.1");
}

TEST_F(SimHost, SharingRuleCommandLines) {
  OpenProxyShareFirewall({1080, 8080}, &process::RunHiddenCommand);
  EXPECT_EQ(Sim("firewall"), "Norvane Proxy Sharing\n");
  DeleteProxyShareFirewallRule(&process::RunHiddenCommand);
  EXPECT_EQ(Sim("firewall"), "");
  EXPECT_THAT(RecordedCommands(),
              ElementsAre("netsh advfirewall firewall delete rule name=\"Norvane Proxy Sharing\"",
                          "netsh advfirewall firewall add rule name=\"Norvane Proxy Sharing\" dir=in action=allow "
                          "protocol=TCP localport=1080,8080 profile=private,domain remoteip=LocalSubnet",
                          "netsh advfirewall firewall delete rule name=\"Norvane Proxy Sharing\""));
}

TEST_F(SimHost, DnsCommandsAreRecordedAndUnknownOnesFail) {
  EXPECT_TRUE(Cmd(kSetPrimaryDnsCommand));
  EXPECT_TRUE(Cmd(kAddSecondDnsCommand));
  EXPECT_EQ(Sim("dns"), "Norvane 8.8.8.8 1.1.1.1\n");
  EXPECT_TRUE(Cmd(kDeleteDnsCommand));
  EXPECT_EQ(Sim("dns"), "");
  EXPECT_FALSE(Cmd("netsh interface teredo set state disabled"));
  EXPECT_FALSE(Cmd("route PRINT"));
  EXPECT_THAT(sink_->TunnelLines(),
              ::testing::IsSupersetOf({"CMD exit=1: netsh interface teredo set state disabled", "CMD exit=1: route PRINT"}));
  EXPECT_THAT(RecordedCommands(), ElementsAre(kSetPrimaryDnsCommand, kAddSecondDnsCommand, kDeleteDnsCommand,
                                              "netsh interface teredo set state disabled", "route PRINT"));
}

}  // namespace
}  // namespace norvane::vpn
