/*
 * Tests the route inspection questions against FakeTables, a NetworkTables whose contents the
 * tests set directly and which records the adapter listings and best-route destination it is asked
 * for. The RouteInspection fixture captures tunnel-log lines in a memory sink, so tests can check
 * the exact diagnostics text and its order. Log() takes the lines gathered so far, so each call
 * sees only what was written since the previous one. Table-driven cases cover gateway choice,
 * metric ties, on-link rows, the ipconfig and netsh fallbacks, and the full connect report.
 */
#include "engine/vpn/route_inspection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/log/memory_sink.h"

namespace norvane::vpn {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Used only with literals that parse; the optional is dereferenced unchecked.
std::uint32_t A(const char* text) { return *ParseIpv4(text); }

// Destination and mask zero make the row a default route.
RouteRow Default(const char* next_hop, std::uint32_t if_index, std::uint32_t metric) {
  return {0, 0, A(next_hop), if_index, metric};
}

constexpr std::uint32_t kPhysIf = 2;
// AddTunnel gives the tunnel adapter this index; kPhysIf belongs to the eth0 adapter present by
// default.
constexpr std::uint32_t kTunIf = 7;

// Tables as a test sets them; each read hands out a copy, as the system would.
class FakeTables : public NetworkTables {
 public:
  // Every listing asked for is recorded, so a test can see which one a question used. The rows are
  // a copy, so a caller cannot change the fake's state.
  std::optional<std::vector<AdapterRow>> Adapters(AdapterListing listing) override {
    listings.push_back(listing);
    if (adapters_fail) return std::nullopt;
    std::vector<AdapterRow> rows = adapters;
    // Only the full listing shows interfaces without any IPv4 address.
    if (listing == AdapterListing::kIpv4) std::erase_if(rows, [](const AdapterRow& r) { return r.ipv4_addresses.empty(); });
    return rows;
  }
  TableRead Ipv4Routes(std::vector<RouteRow>& rows) override {
    // The rows are cleared first, so on kSizeFailed or kFailed the caller sees an empty table, as
    // the interface promises.
    rows.clear();
    if (routes_read == TableRead::kOk) rows = routes;
    return routes_read;
  }
  BestRouteAnswer BestRoute(std::uint32_t destination) override {
    // Recorded so a test can check which probe address was asked.
    best_asked = destination;
    return best;
  }
  std::optional<bool> HasIpv6DefaultRoute() override { return ipv6_default; }
  std::optional<std::string> IpconfigOutput() override { return ipconfig; }
  // Always kOk, so an empty routes6 is the "IP Helper shows no rows" case that sends
  // ReadIpv6Routes to the netsh text.
  TableRead Ipv6Routes(std::vector<Route6Row>& rows) override {
    rows = routes6;
    return TableRead::kOk;
  }
  std::optional<std::string> Ipv6RouteToolOutput() override { return netsh_routes6; }

  void AddTunnel(bool with_address) {
    // The tunnel adapter's name must match the one the code looks for exactly.
    AdapterRow row{L"Norvane", true, kTunIf, {}};
    if (with_address) row.ipv4_addresses = {A("10.0.85.2")};
    adapters.push_back(row);
  }

  std::vector<AdapterRow> adapters{{L"eth0", true, kPhysIf, {A("192.168.50.2")}}};
  bool adapters_fail = false;
  std::vector<AdapterListing> listings;
  std::vector<RouteRow> routes;
  TableRead routes_read = TableRead::kOk;
  BestRouteAnswer best;
  std::uint32_t best_asked = 0;
  // No IPv6 default by default, and with ipconfig unset, the tool counts as not runnable.
  std::optional<bool> ipv6_default = false;
  std::optional<std::string> ipconfig;
  std::vector<Route6Row> routes6;
  std::optional<std::string> netsh_routes6;
};

class RouteInspection : public ::testing::Test {
 protected:
  // Takes the lines written since the last call and drains the sink.
  std::vector<std::string> Log() { return sink_->TakeTunnelLines(); }
  log::ScopedMemorySink sink_;
  FakeTables tables;
};

TEST(Ipv4Text, ParsesLikeInetPtonAndPrintsDotted) {
  EXPECT_EQ(Ipv4ToText(A("10.0.85.1")), "10.0.85.1");
  EXPECT_EQ(Ipv4ToText(A("255.255.255.255")), "255.255.255.255");
  // Network byte order: the first octet is the first byte in memory.
  std::uint32_t value = A("1.2.3.4");
  EXPECT_EQ(reinterpret_cast<unsigned char*>(&value)[0], 1);
  // The rejected inputs are: empty text, too few or too many groups, an octet above 255, a
  // trailing space, a leading zero, letters and an empty group.
  for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "1.2.3.4 ", "01.2.3.4", "a.b.c.d", "1..2.3"}) {
    EXPECT_FALSE(ParseIpv4(bad).has_value()) << bad;
  }
}

// A name differing only in case, and a row without a friendly name, are both ignored, so every
// question answers as if there were no tunnel.
TEST_F(RouteInspection, AdapterIsFoundByExactFriendlyName) {
  tables.adapters.push_back({L"norvane", true, 9, {A("10.0.85.2")}});  // case differs
  tables.adapters.push_back({L"", false, 10, {A("10.0.85.2")}});       // no friendly name
  EXPECT_FALSE(IsAdapterPresent(tables));
  EXPECT_FALSE(AdapterHasTunnelAddress(tables));
  EXPECT_EQ(GetTunnelInterfaceIndex(tables), 0u);

  // A disconnected adapter without an address is listed only by the full listing.
  tables.AddTunnel(false);
  EXPECT_TRUE(IsAdapterPresent(tables));
  EXPECT_EQ(tables.listings.back(), AdapterListing::kAllInterfaces);
  EXPECT_FALSE(AdapterHasTunnelAddress(tables));
  // The tunnel adapter without an address is seen only by the full listing, so its index is still
  // 0.
  EXPECT_EQ(GetTunnelInterfaceIndex(tables), 0u);

  // A matching address in second place still counts, and the adapter now shows up in the IPv4
  // listing with its index.
  tables.adapters.back().ipv4_addresses = {A("10.0.85.9"), A("10.0.85.2")};
  EXPECT_TRUE(AdapterHasTunnelAddress(tables));
  EXPECT_EQ(GetTunnelInterfaceIndex(tables), kTunIf);

  // A failed listing answers negative on all three questions.
  tables.adapters_fail = true;
  EXPECT_FALSE(IsAdapterPresent(tables));
  EXPECT_FALSE(AdapterHasTunnelAddress(tables));
  EXPECT_EQ(GetTunnelInterfaceIndex(tables), 0u);
}

TEST_F(RouteInspection, PhysicalGatewayIsTheLowestMetricNonTunnelDefault) {
  tables.AddTunnel(true);
  struct Case {
    const char* name;
    std::vector<RouteRow> routes;
    const char* expected;
  } cases[] = {
      {"equal metrics: earlier row", {Default("192.168.50.1", kPhysIf, 25), Default("192.168.50.3", kPhysIf, 25)},
       "192.168.50.1"},
      {"lower metric later", {Default("192.168.50.1", kPhysIf, 35), Default("192.168.50.3", kPhysIf, 25)},
       "192.168.50.3"},
      {"tunnel gateway, tunnel interface and on-link never count",
       {Default("10.0.85.1", kPhysIf, 1), Default("192.168.50.9", kTunIf, 1), Default("0.0.0.0", kPhysIf, 1),
        Default("192.168.50.1", kPhysIf, 50)},
       "192.168.50.1"},
      {"metric 4294967295 never counts", {Default("192.168.50.1", kPhysIf, 4294967295u)}, ""},
      {"non-default routes ignored", {{A("10.0.0.0"), A("255.0.0.0"), A("192.168.50.7"), kPhysIf, 1}}, ""},
  };
  // The last two cases leave no qualifying row and ipconfig is unset, so the fallback also gives
  // empty and writes no line.
  for (const Case& c : cases) {
    tables.routes = c.routes;
    EXPECT_EQ(FindPhysicalGateway(tables), c.expected) << c.name;
  }
  EXPECT_THAT(Log(), IsEmpty());  // no ipconfig output, so no fallback line
}

// First, the only default row goes via the tunnel gateway, so no physical row qualifies and
// ipconfig is used. Then the table read fails outright. Both paths log the fallback line.
TEST_F(RouteInspection, GatewayFallsBackToIpconfig) {
  tables.ipconfig =
      "Ethernet adapter eth0:\r\n\r\n   IPv4 Address. . . . . . . . . . . : 192.168.50.2\r\n"
      "   Default Gateway . . . . . . . . . : 192.168.1.1\r\n";
  tables.routes = {Default("10.0.85.1", kPhysIf, 1)};
  EXPECT_EQ(FindPhysicalGateway(tables), "192.168.1.1");
  tables.routes_read = TableRead::kFailed;
  EXPECT_EQ(FindPhysicalGateway(tables), "192.168.1.1");
  EXPECT_THAT(Log(), ElementsAre("diag: gateway from ipconfig fallback=192.168.1.1",
                                 "diag: gateway from ipconfig fallback=192.168.1.1"));

  // An empty gateway field and other languages give nothing.
  tables.ipconfig = "   Default Gateway . . . . . . . . . : \r\n   Standardgateway . . . : 10.1.1.1\r\n";
  EXPECT_EQ(FindPhysicalGateway(tables), "");
  // Without ipconfig output there is nothing to parse and nothing to log.
  tables.ipconfig.reset();
  EXPECT_EQ(FindPhysicalGateway(tables), "");
  EXPECT_THAT(Log(), IsEmpty());
}

TEST_F(RouteInspection, TunnelDefaultRouteWinsTiesAndLoses) {
  tables.AddTunnel(true);
  struct Case {
    const char* name;
    std::vector<RouteRow> routes;
    bool listed;
    bool wins;
  } cases[] = {
      {"tie wins", {Default("192.168.50.1", kPhysIf, 5), Default("10.0.85.1", kTunIf, 5)}, true, true},
      {"lower wins", {Default("192.168.50.1", kPhysIf, 25), Default("10.0.85.1", kTunIf, 2)}, true, true},
      {"higher loses", {Default("192.168.50.1", kPhysIf, 4), Default("10.0.85.1", kTunIf, 5)}, true, false},
      {"on-link via tunnel interface", {Default("192.168.50.1", kPhysIf, 25), Default("0.0.0.0", kTunIf, 3)}, true,
       true},
      {"tunnel gateway on another interface", {Default("10.0.85.1", kPhysIf, 1)}, true, true},
      {"no tunnel default, whatever the metrics", {Default("192.168.50.1", kPhysIf, 4294967295u)}, false, false},
      {"only a more specific tunnel route", {{A("1.0.0.0"), A("255.255.255.0"), A("10.0.85.1"), kTunIf, 1}}, false,
       false},
  };
  // "Tunnel gateway on another interface" counts through its next hop. In the kNoMetric case no
  // tunnel row is seen, so the metric test is false too.
  for (const Case& c : cases) {
    tables.routes = c.routes;
    EXPECT_EQ(DefaultRouteViaTunnelListed(tables), c.listed) << c.name;
    EXPECT_EQ(DefaultRouteMetricWins(tables), c.wins) << c.name;
  }
  // A failed read makes both questions false.
  tables.routes_read = TableRead::kFailed;
  EXPECT_FALSE(DefaultRouteViaTunnelListed(tables));
  EXPECT_FALSE(DefaultRouteMetricWins(tables));
}

TEST_F(RouteInspection, BestRouteViaTunnelByInterfaceOrNextHop) {
  tables.AddTunnel(true);
  // An on-link route on the tunnel's interface counts even with the largest metric; the metric
  // plays no part in this question.
  tables.best.row = {0, 0, A("0.0.0.0"), kTunIf, 4294967295u};
  EXPECT_TRUE(BestRouteViaTunnel(tables));
  EXPECT_EQ(tables.best_asked, A("1.0.0.1"));
  // An unknown interface still counts, because the next hop is the tunnel gateway.
  tables.best.row = {0, 0, A("10.0.85.1"), 99, 1};
  EXPECT_TRUE(BestRouteViaTunnel(tables));
  tables.best.row = {0, 0, A("192.168.50.1"), kPhysIf, 25};
  EXPECT_FALSE(BestRouteViaTunnel(tables));
  // Without the adapter, interface index 0 of a route must not count as the tunnel's.
  tables.adapters.pop_back();
  tables.best.row = {0, 0, A("192.168.50.1"), 0, 25};
  EXPECT_FALSE(BestRouteViaTunnel(tables));
  // On an error the route row is not logged, only the failure line.
  tables.best.error = 1168;
  EXPECT_FALSE(BestRouteViaTunnel(tables));
  EXPECT_THAT(Log(), ElementsAre("diag: best_route 1.0.0.1 via 0.0.0.0 if=7 metric=4294967295",
                                 "diag: best_route 1.0.0.1 via 10.0.85.1 if=99 metric=1",
                                 "diag: best_route 1.0.0.1 via 192.168.50.1 if=2 metric=25",
                                 "diag: best_route 1.0.0.1 via 192.168.50.1 if=0 metric=25",
                                 "diag: GetBestRoute(1.0.0.1) failed err=1168 (ignored if table metric wins)"));
}

TEST_F(RouteInspection, Ipv6DefaultRoute) {
  EXPECT_FALSE(HasIPv6DefaultRoute(tables));
  tables.ipv6_default = true;
  EXPECT_TRUE(HasIPv6DefaultRoute(tables));
  // An unreadable table counts as having no IPv6 default route.
  tables.ipv6_default.reset();
  EXPECT_FALSE(HasIPv6DefaultRoute(tables));
}

// A null next hop leaves next_hop all zero, which marks an on-link route.
Route6Row R6(const char* prefix, int length, const char* next_hop, std::uint32_t if_index, std::uint32_t metric) {
  Route6Row row;
  row.prefix = *recovery::ParseIpv6(prefix);
  row.length = length;
  if (next_hop != nullptr) row.next_hop = *recovery::ParseIpv6(next_hop);
  row.if_index = if_index;
  row.metric = metric;
  return row;
}

// What Windows prints for "netsh interface ipv6 show route"; the header, the
// rule and lines of other shapes are skipped, zones are dropped.
TEST_F(RouteInspection, Ipv6RoutesFromIpHelperOrNetsh) {
  tables.AddTunnel(true);
  // Kept: the fe80::1 route, the tunnel's on-link route and the loopback route with index 1.
  // Dropped: the header, the rule, the /129 prefix and "Ok.".
  tables.netsh_routes6 =
      "\r\nPublish  Type      Met  Prefix                    Idx  Gateway/Interface Name\r\n"
      "-------  --------  ---  ------------------------  ---  ------------------------\r\n"
      "No       Manual    256  ::/0                        2  fe80::1%2\r\n"
      "No       Manual    1    ::/0                        7  Norvane\r\n"
      "No       System    256  ::1/128                     1  Loopback Pseudo-Interface 1\r\n"
      "No       Manual    256  2001:db8::/129              2  eth0\r\n"
      "Ok.\r\n";
  const auto parsed = ReadIpv6Routes(tables, true);
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->size(), 3u);
  EXPECT_EQ((*parsed)[0].next_hop, *recovery::ParseIpv6("fe80::1"));
  EXPECT_EQ((*parsed)[1].next_hop, recovery::Ipv6Bytes{});  // on-link: the interface's name
  EXPECT_EQ((*parsed)[2].if_index, 1u);
  EXPECT_FALSE(ReadIpv6Routes(tables, false));  // IP Helper shows none, and no tool asked
  // The tunnel's metric of 1 beats the physical route's 256.
  EXPECT_EQ(Ipv6TunnelDefault(*parsed, kTunIf), Ipv6Default::kWins);
  // Only the fe80::1 route qualifies; the tunnel's route is excluded by its interface and has no
  // next hop anyway.
  const auto gateway = PickPhysicalIpv6Gateway(*parsed, kTunIf);
  ASSERT_TRUE(gateway);
  EXPECT_EQ(gateway->next_hop, "fe80::1");
  EXPECT_EQ(gateway->if_index, kPhysIf);

  // IP Helper's rows come first; the tool is asked only when it shows none.
  tables.routes6 = {R6("::1", 128, nullptr, 1, 256)};
  tables.netsh_routes6.reset();
  ASSERT_TRUE(ReadIpv6Routes(tables, true));
  EXPECT_EQ(ReadIpv6Routes(tables, true)->size(), 1u);
  // With both sources empty, the answer is an empty optional rather than an empty table.
  tables.routes6.clear();
  EXPECT_FALSE(ReadIpv6Routes(tables, true));
}

TEST_F(RouteInspection, Ipv6TunnelDefaultAndPhysicalGateway) {
  const struct {
    const char* what;
    std::vector<Route6Row> rows;
    Ipv6Default standing;
    const char* gateway;  // null: none
  } cases[] = {
      {"no IPv6 default at all", {R6("::1", 128, nullptr, 1, 256)}, Ipv6Default::kNone, nullptr},
      {"ours only", {R6("::", 0, nullptr, kTunIf, 2)}, Ipv6Default::kWins, nullptr},
      {"ours beats the physical one",
       {R6("::", 0, "fe80::1", kPhysIf, 281), R6("::", 0, nullptr, kTunIf, 2)}, Ipv6Default::kWins, "fe80::1"},
      {"a tie goes to ours", {R6("::", 0, "fe80::1", kPhysIf, 5), R6("::", 0, nullptr, kTunIf, 5)},
       Ipv6Default::kWins, "fe80::1"},
      {"the physical one beats ours", {R6("::", 0, "fe80::1", kPhysIf, 4), R6("::", 0, nullptr, kTunIf, 5)},
       Ipv6Default::kLoses, "fe80::1"},
      {"ours missing", {R6("::", 0, "fe80::1", kPhysIf, 256)}, Ipv6Default::kLoses, "fe80::1"},
      {"lowest metric, earlier row on a tie; on-link routes have no gateway",
       {R6("::", 0, nullptr, 3, 1), R6("::", 0, "fe80::2", 4, 300), R6("::", 0, "fe80::3", 5, 20),
        R6("::", 0, "fe80::4", 6, 20)},
       Ipv6Default::kLoses, "fe80::3"},
  };
  // In the last case, the on-link route with metric 1 is skipped for the gateway, fe80::3 and
  // fe80::4 tie at 20 so the earlier one wins, and the absence of a tunnel route makes the
  // standing kLoses.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Ipv6TunnelDefault(c.rows, kTunIf), c.standing);
    const auto gateway = PickPhysicalIpv6Gateway(c.rows, kTunIf);
    // Both sides map "no gateway" to the same placeholder text, so the optional and the null
    // pointer compare as strings.
    EXPECT_EQ(gateway ? gateway->next_hop : "(none)", c.gateway ? c.gateway : "(none)");
  }
}

// The non-default row is skipped, while the row with the largest metric is still listed; each read
// failure writes a single line with no count.
TEST_F(RouteInspection, LogDefaultRoutesListsDefaultsInTableOrder) {
  tables.routes = {Default("192.168.50.1", kPhysIf, 25), {A("10.0.0.0"), A("255.0.0.0"), A("1.1.1.1"), 1, 1},
                   Default("10.0.85.1", kTunIf, 4294967295u)};
  LogDefaultRoutes(tables);
  tables.routes_read = TableRead::kSizeFailed;
  LogDefaultRoutes(tables);
  tables.routes_read = TableRead::kFailed;
  LogDefaultRoutes(tables);
  EXPECT_THAT(Log(), ElementsAre("diag: IPv4 default via 192.168.50.1 if=2 metric=25",
                                 "diag: IPv4 default via 10.0.85.1 if=7 metric=4294967295",
                                 "diag: IPv4 default route count=2", "diag: GetIpForwardTable size failed",
                                 "diag: GetIpForwardTable failed"));
  tables.routes_read = TableRead::kOk;
  tables.routes.clear();
  // An empty table still writes the count line.
  LogDefaultRoutes(tables);
  EXPECT_THAT(Log(), ElementsAre("diag: IPv4 default route count=0"));
}

// The tunnel's default at metric 2 beats the physical 25. The best route's own line comes right
// before its summary, and the default routes follow in table order.
TEST_F(RouteInspection, ConnectDiagnosticsReport) {
  tables.AddTunnel(true);
  tables.routes = {Default("10.0.85.1", kTunIf, 2), Default("192.168.50.1", kPhysIf, 25)};
  tables.best.row = {0, 0, A("10.0.85.1"), kTunIf, 2};
  tables.ipv6_default = true;
  LogConnectDiagnostics(tables, "192.168.50.1", "203.0.113.5");
  EXPECT_THAT(Log(), ElementsAre("=== connect diagnostics begin ===", "diag: adapter_listed=yes",
                                 "diag: adapter_ip_10.0.85.2=yes", "diag: default_listed_Norvane=yes",
                                 "diag: default_metric_wins=yes", "diag: best_route 1.0.0.1 via 10.0.85.1 if=7 metric=2",
                                 "diag: best_route_via_Norvane=yes", "diag: ipv6_default_present=yes",
                                 "diag: physical_gateway=192.168.50.1", "diag: server_bypass_ip=203.0.113.5",
                                 "diag: IPv4 default via 10.0.85.1 if=7 metric=2",
                                 "diag: IPv4 default via 192.168.50.1 if=2 metric=25",
                                 "diag: IPv4 default route count=2", "=== connect diagnostics end ==="));

  // The bare fake has only eth0, no routes and no IPv6 default. With an empty server address no
  // bypass line is written, the gateway prints as "(empty)" and the route count is 0.
  FakeTables bare;
  bare.best.error = 1168;
  LogConnectDiagnostics(bare, "", "");
  EXPECT_THAT(Log(), ElementsAre("=== connect diagnostics begin ===", "diag: adapter_listed=no",
                                 "diag: adapter_ip_10.0.85.2=no", "diag: default_listed_Norvane=no",
                                 "diag: default_metric_wins=no",
                                 "diag: GetBestRoute(1.0.0.1) failed err=1168 (ignored if table metric wins)",
                                 "diag: best_route_via_Norvane=no", "diag: ipv6_default_present=no",
                                 "diag: physical_gateway=(empty)", "diag: IPv4 default route count=0",
                                 "=== connect diagnostics end ==="));
}

}  // namespace
}  // namespace norvane::vpn
