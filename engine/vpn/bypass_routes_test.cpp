/*
 * Tests bypass routing against a Recorder that stands in for BypassDeps: it records each command
 * with its timeout and log flag, answers name look-ups from a map, counts gateway look-ups and
 * captures both log kinds in a memory sink. Session owns the fields that a BypassSession refers
 * to, so each test calls through View() and then checks the effects on the Session's own members.
 * The cases cover the pure text builders and parsers, host routes from names and literals, LAN
 * subnet routes, the refusal of the unspecified address, and the replacement of the proxy-sharing
 * firewall rule.
 */
#include "engine/vpn/bypass_routes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "engine/log/memory_sink.h"

namespace norvane::vpn {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Defaulted equality lets ElementsAre compare command, timeout and log flag together.
struct Ran {
  std::string command;
  std::uint32_t timeout;
  bool logged;
  bool operator==(const Ran&) const = default;
};

// Records the commands and answers name look-ups from a table.
class Recorder {
 public:
  Recorder() {
    // Every command answers command_result, so a test can make them all fail.
    deps.run = [this](const std::string& c, std::uint32_t t, bool l) {
      ran.push_back({c, t, l});
      return command_result;
    };
    deps.resolve_all = [this](const std::string& host) {
      resolved.push_back(host);
      auto it = names.find(host);
      // An unknown name resolves to nothing, like a failed look-up.
      return it == names.end() ? std::vector<std::string>{} : it->second;
    };
    deps.find_physical_gateway = [this] {
      ++gateway_lookups;
      return gateway;
    };
    // sink is declared after deps but is constructed before this body runs, so its address is
    // valid here.
    deps.log = &*sink;  // the same sink as the process-wide one below
  }
  std::vector<std::string> Commands() const {
    std::vector<std::string> out;
    for (const Ran& r : ran) out.push_back(r.command);
    return out;
  }

  BypassDeps deps;
  std::vector<Ran> ran;
  bool command_result = true;
  std::map<std::string, std::vector<std::string>> names;
  std::vector<std::string> resolved;
  std::string gateway = "192.168.50.1";
  int gateway_lookups = 0;
  // The process-wide sink too: the sharing rule writes there.
  log::ScopedMemorySink sink;
  std::vector<std::string> Log() { return sink->TakeTunnelLines(); }
  std::string Errors() const { return sink->Errors(); }
};

struct Session {
  std::string physical_gateway;
  std::string server_bypass_ip;
  std::vector<std::string> bypass_routes;
  std::vector<std::string> bypass_subnets;
  // The view holds references to this Session's fields, so the Session must outlive it.
  BypassSession View() { return {physical_gateway, server_bypass_ip, bypass_routes, bypass_subnets}; }
};

TEST(BypassText, Ipv4LiteralAndEntryHosts) {
  EXPECT_TRUE(IsIPv4Literal("1.2.3.4"));
  EXPECT_TRUE(IsIPv4Literal("999.1.1.1"));  // the range is not checked
  for (const char* no : {"", "1.2.3", "1.2.3.4.5", "1234.1.1.1", "a.b.c.d", " 1.2.3.4", "1.2.3.4\n"}) {
    EXPECT_FALSE(IsIPv4Literal(no)) << no;
  }
  struct {
    const char* entry;
    const char* host;
  } cases[] = {{"domain:example.org", "example.org"}, {"full:api.example.org", "api.example.org"},
               {"example.org", "example.org"},       {"203.0.113.9", "203.0.113.9"},
               {"domain:", ""},                      {"full:", ""},
               {"geosite:cn", ""},                   {"regexp:.*", ""},
               {"panel.example.org:8443", ""},       {"fd00::1", ""},
               {"", ""}};
  // A bare "domain:" or "full:" yields an empty host, as does any other colon form.
  for (const auto& c : cases) EXPECT_EQ(HostFromBypassEntry(c.entry), c.host) << c.entry;
}

TEST(BypassText, SubnetMasks) {
  using K = BypassSubnet::Kind;
  struct {
    const char* entry;
    K kind;
    const char* network;
    const char* mask;
  } cases[] = {
      {"10.0.0.0/8", K::kRoute, "10.0.0.0", "255.0.0.0"},
      {"172.31.0.0/16", K::kRoute, "172.31.0.0", "255.255.0.0"},
      {"192.168.1.0/24", K::kRoute, "192.168.1.0", "255.255.255.0"},
      {"192.168.1.7/32", K::kRoute, "192.168.1.7", "255.255.255.255"},
      {"192.168.1.0", K::kRoute, "192.168.1.0", "255.255.255.255"},
      {"172.16.0.0/12", K::kRoute, "172.16.0.0", "255.255.255.255"},
      {"10.0.0.0/0", K::kRoute, "10.0.0.0", "255.255.255.255"},
      {"10.0.0.0/-8", K::kRoute, "10.0.0.0", "255.255.255.255"},
      {"10.0.0.0/ +24x", K::kRoute, "10.0.0.0", "255.255.255.0"},  // strtol-like
      {"192.168.1.0/abc", K::kMalformed, "", ""},
      {"192.168.1.0/", K::kMalformed, "", ""},
      {"10.0.0.0/99999999999", K::kMalformed, "", ""},
      {"fd00::/8", K::kNotIpv4, "", ""},
      {"lan.example/24", K::kNotIpv4, "", ""},
  };
  // For kMalformed and kNotIpv4 rows only the kind is checked; their network and mask columns are
  // left empty.
  for (const auto& c : cases) {
    BypassSubnet s = ParseBypassSubnet(c.entry);
    EXPECT_EQ(s.kind, c.kind) << c.entry;
    if (c.kind == K::kRoute) {
      EXPECT_EQ(s.network, c.network) << c.entry;
      EXPECT_EQ(s.mask, c.mask) << c.entry;
    }
  }
}

TEST(BypassText, Commands) {
  EXPECT_EQ(RouteDeleteCommand("203.0.113.5"), "route DELETE 203.0.113.5");
  EXPECT_EQ(HostRouteAddCommand("203.0.113.5", "192.168.50.1"),
            "route ADD 203.0.113.5 MASK 255.255.255.255 192.168.50.1 METRIC 1");
  EXPECT_EQ(SubnetRouteAddCommand("10.0.0.0", "255.0.0.0", "192.168.50.1"),
            "route ADD 10.0.0.0 MASK 255.0.0.0 192.168.50.1 METRIC 1");
  EXPECT_EQ(ProxyShareDeleteCommand(), "netsh advfirewall firewall delete rule name=\"Norvane Proxy Sharing\"");
  EXPECT_EQ(ProxyShareAddCommand({1080, 8080}),
            "netsh advfirewall firewall add rule name=\"Norvane Proxy Sharing\" dir=in action=allow protocol=TCP "
            "localport=1080,8080 profile=private,domain remoteip=LocalSubnet");
}

TEST(HostBypass, ResolvesEveryAddressOnceAndRoutesIt) {
  Recorder r;
  r.names["example.org"] = {"203.0.113.1", "203.0.113.2", "203.0.113.1", "203.0.113.9"};
  r.names["api.example.org"] = {"203.0.113.2", "203.0.113.3"};
  Session s;
  s.server_bypass_ip = "203.0.113.9";  // the server's route exists already
  BypassSession view = s.View();
  r.command_result = false;  // a failing add is still recorded for cleanup
  AddHostBypass(view, "domain:example.org", r.deps);
  AddHostBypass(view, "full:api.example.org", r.deps);

  const std::string g = " MASK 255.255.255.255 192.168.50.1 METRIC 1";
  // Traced: .1 and .2 are routed for example.org, .9 is skipped as the server's address, and for
  // api.example.org .2 is skipped as already routed, leaving only .3.
  EXPECT_THAT(r.ran, ElementsAre(Ran{"route DELETE 203.0.113.1", 15000, false}, Ran{"route ADD 203.0.113.1" + g, 15000, true},
                                 Ran{"route DELETE 203.0.113.2", 15000, false}, Ran{"route ADD 203.0.113.2" + g, 15000, true},
                                 Ran{"route DELETE 203.0.113.3", 15000, false}, Ran{"route ADD 203.0.113.3" + g, 15000, true}));
  EXPECT_THAT(s.bypass_routes, ElementsAre("203.0.113.1", "203.0.113.2", "203.0.113.3"));
  EXPECT_EQ(s.physical_gateway, "192.168.50.1");
  EXPECT_EQ(r.gateway_lookups, 1);  // stored after the first look-up
  EXPECT_THAT(r.Log(), ElementsAre("bypass: example.org -> 203.0.113.1", "bypass: example.org -> 203.0.113.2",
                                 "bypass: api.example.org -> 203.0.113.3"));
  // Host routes write tunnel lines only, never error lines.
  EXPECT_EQ(r.Errors(), "");
}

TEST(HostBypass, LiteralsAreNotResolved) {
  Recorder r;
  Session s;
  // A stored gateway means no look-up is made.
  s.physical_gateway = "10.1.1.1";
  BypassSession view = s.View();
  AddHostBypass(view, "198.51.100.7", r.deps);
  EXPECT_THAT(r.resolved, IsEmpty());
  EXPECT_EQ(r.gateway_lookups, 0);
  EXPECT_THAT(r.Commands(), ElementsAre("route DELETE 198.51.100.7",
                                        "route ADD 198.51.100.7 MASK 255.255.255.255 10.1.1.1 METRIC 1"));
}

TEST(HostBypass, RefusalsAndFailuresAreLoggedAndSkipped) {
  Recorder r;
  Session s;
  BypassSession view = s.View();
  for (const char* entry : {"geosite:cn", "regexp:.*", "domain:", "panel.example.org:8443", ""}) {
    AddHostBypass(view, entry, r.deps);
  }
  AddHostBypass(view, "unknown.example", r.deps);
  // An empty gateway is not cached, so s.physical_gateway stays empty below.
  r.gateway = "";
  AddHostBypass(view, "10.9.9.9", r.deps);
  // No command runs for any refusal, unresolved name or missing gateway.
  EXPECT_THAT(r.ran, IsEmpty());
  EXPECT_THAT(s.bypass_routes, IsEmpty());
  EXPECT_EQ(s.physical_gateway, "");
  // The empty entry leaves no line.
  EXPECT_THAT(r.Log(), ElementsAre("bypass: no host route possible for 'geosite:cn'",
                                 "bypass: no host route possible for 'regexp:.*'",
                                 "bypass: no host route possible for 'domain:'",
                                 "bypass: no host route possible for 'panel.example.org:8443'",
                                 "bypass: could not resolve 'unknown.example'",
                                 "bypass: no physical gateway, skipping routes for '10.9.9.9'"));
}

TEST(LanBypass, RoutesEachIpv4SubnetAndReportsTheRest) {
  Recorder r;
  Session s;
  // The /12 entry gets a single-host mask, the unparsable length is malformed and the IPv6 one is
  // not IPv4.
  s.bypass_subnets = {"10.0.0.0/8", "172.16.0.0/12", "192.168.1.0", "192.168.1.0/abc", "fd00::/8"};
  BypassSession view = s.View();
  AddLanBypassRoutes(view, r.deps);
  EXPECT_THAT(r.ran, ElementsAre(Ran{"route DELETE 10.0.0.0", 15000, false},
                                 Ran{"route ADD 10.0.0.0 MASK 255.0.0.0 192.168.50.1 METRIC 1", 15000, true},
                                 Ran{"route DELETE 172.16.0.0", 15000, false},
                                 Ran{"route ADD 172.16.0.0 MASK 255.255.255.255 192.168.50.1 METRIC 1", 15000, true},
                                 Ran{"route DELETE 192.168.1.0", 15000, false},
                                 Ran{"route ADD 192.168.1.0 MASK 255.255.255.255 192.168.50.1 METRIC 1", 15000, true}));
  EXPECT_EQ(r.Errors(),
            "VPN Service: Adding LAN bypass route: route ADD 10.0.0.0 MASK 255.0.0.0 192.168.50.1 METRIC 1\n"
            "VPN Service: Adding LAN bypass route: route ADD 172.16.0.0 MASK 255.255.255.255 192.168.50.1 METRIC 1\n"
            "VPN Service: Adding LAN bypass route: route ADD 192.168.1.0 MASK 255.255.255.255 192.168.50.1 METRIC 1\n"
            "VPN Service: skipping malformed bypass subnet: 192.168.1.0/abc\n"
            "VPN Service: skipping non-IPv4 bypass subnet: fd00::/8\n");
  EXPECT_THAT(s.bypass_routes, IsEmpty());  // LAN routes are not removed at cleanup
  EXPECT_EQ(s.physical_gateway, "192.168.50.1");
  // LAN routes write error lines only, no tunnel lines.
  EXPECT_THAT(r.Log(), IsEmpty());
}

// "route DELETE 0.0.0.0" would remove the machine's own default route for good.
TEST(Bypass, NeverTouchesTheUnspecifiedAddress) {
  EXPECT_TRUE(IsUnspecifiedIPv4("0.0.0.0"));
  EXPECT_TRUE(IsUnspecifiedIPv4("0.00.000.0"));
  EXPECT_FALSE(IsUnspecifiedIPv4("0.0.0.1"));
  EXPECT_FALSE(IsUnspecifiedIPv4("10.0.0.0"));

  Recorder r;
  r.names["blocked.example"] = {"0.0.0.0"};  // a DNS filter's answer
  r.names["mixed.example"] = {"0.0.0.0", "203.0.113.4"};
  Session s;
  // Both forms are refused as malformed rather than routed.
  s.bypass_subnets = {"0.0.0.0/0", "0.0.0.0"};
  BypassSession view = s.View();
  AddHostBypass(view, "domain:blocked.example", r.deps);
  AddHostBypass(view, "0.0.0.0", r.deps);
  AddHostBypass(view, "mixed.example", r.deps);
  AddLanBypassRoutes(view, r.deps);
  EXPECT_THAT(r.Commands(), ElementsAre("route DELETE 203.0.113.4",
                                        "route ADD 203.0.113.4 MASK 255.255.255.255 192.168.50.1 METRIC 1"));
  EXPECT_THAT(s.bypass_routes, ElementsAre("203.0.113.4"));
  EXPECT_THAT(r.Log(), ElementsAre("bypass: could not resolve 'blocked.example'", "bypass: could not resolve '0.0.0.0'",
                                 "bypass: mixed.example -> 203.0.113.4"));
  EXPECT_EQ(r.Errors(),
            "VPN Service: skipping malformed bypass subnet: 0.0.0.0/0\n"
            "VPN Service: skipping malformed bypass subnet: 0.0.0.0\n");
}

TEST(LanBypass, NothingWithoutSubnetsOrGateway) {
  Recorder r;
  Session s;
  BypassSession view = s.View();
  AddLanBypassRoutes(view, r.deps);
  // With no subnets the gateway is never looked up.
  EXPECT_EQ(r.gateway_lookups, 0);
  s.bypass_subnets = {"10.0.0.0/8"};
  r.gateway = "";
  AddLanBypassRoutes(view, r.deps);
  EXPECT_THAT(r.ran, IsEmpty());
  EXPECT_EQ(r.Errors(), "");
  EXPECT_THAT(r.Log(), IsEmpty());
}

TEST(ProxyShare, RuleIsReplacedAsAWhole) {
  Recorder r;
  // Only the command runner is passed; the log line goes to the process-wide sink the Recorder
  // captures.
  OpenProxyShareFirewall({1080, 8080}, r.deps.run);
  EXPECT_THAT(r.ran, ElementsAre(Ran{ProxyShareDeleteCommand(), 15000, false},
                                 Ran{ProxyShareAddCommand({1080, 8080}), 15000, true}));
  EXPECT_THAT(r.Log(), ElementsAre("proxy-share: opening firewall for ports 1080,8080"));

  r.ran.clear();
  // An empty port list still deletes the rule and writes no log line.
  OpenProxyShareFirewall({}, r.deps.run);
  DeleteProxyShareFirewallRule(r.deps.run);
  EXPECT_THAT(r.ran, ElementsAre(Ran{ProxyShareDeleteCommand(), 15000, false}, Ran{ProxyShareDeleteCommand(), 15000, false}));
  EXPECT_THAT(r.Log(), IsEmpty());
}

}  // namespace
}  // namespace norvane::vpn
