// VPN mode end to end in the simulated host: NorvaneTunnel (in console mode and
// installed in Wine's service manager) driven over its pipe, our core and
// tun2socks stand-ins beside it, real routes in the namespace and real traffic to
// the web server behind the gateway. A wrong route shows as traffic that does not
// come through the server (or does not come at all).
#include <windows.h>
#include <tlhelp32.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/controller/tunnel_controller.h"
#include "engine/names.h"
#include "engine/vpn/wintun_holder.h"
#include "engine/win32/scoped_handle.h"
#include "engine/xray/stats_reader.h"
#include "testing/simhost/installed_app_win.h"
#include "testing/simhost/simhost_client_win.h"
#include "testing/wine/child_process.h"
#include "testing/wine/read_tunnel_log.h"
#include "testing/wine/wine_paths.h"

namespace {

namespace fs = std::filesystem;
using norvane::testing::AskService;
using norvane::testing::MakeInstalledApp;
using norvane::testing::RemoveInstalledApp;
using norvane::testing::RunningChild;
using norvane::testing::Sim;
using norvane::testing::WaitFor;
using norvane::testing::ReadTunnelLogMessages;
using norvane::xray::kStatsFallbackLine;
using norvane::testing::WinePathOf;
using norvane::win32::UniqueHandle;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Strings = std::vector<std::string>;

const char kWeb[] = "http://203.0.113.10";
const char kServer[] = "198.51.100.1";
// The dual-stack side: the web server's and the IPv6 server stand-in's addresses,
// and the host's own global IPv6 address.
const char kWeb6[] = "http://[2001:db8:203::10]";
const char kServer6[] = "2001:db8:5100::1";
const char kHost6[] = "2001:db8:50::2";
const char kLanRoute[] = "10.99.0.0/16 via 192.168.50.1 dev eth0";

using norvane::controller::TunnelController;

// A VLESS client configuration as the application hands it over, server by name.
std::string Config(const std::string& server = "vpn.norvane.test") {
  return R"({
  "norvaneMeta": {"panelHost": "203.0.113.20", "bypassSubnets": ["10.99.0.0/16"]},
  "log": {"loglevel": "warning"},
  "inbounds": [
    {"tag": "socks-in", "port": 10808, "listen": "127.0.0.1", "protocol": "socks",
     "settings": {"auth": "noauth", "udp": true}, "sniffing": {"enabled": true, "destOverride": ["http", "tls"]}}
  ],
  "outbounds": [
    {"tag": "proxy", "protocol": "vless",
     "settings": {"vnext": [{"address": ")" +
         server + R"(", "port": 443,
       "users": [{"id": "27848739-7e62-4138-9fd3-098a63964b6b", "encryption": "none", "flow": "xtls-rprx-vision"}]}]},
     "streamSettings": {"network": "tcp", "security": "reality",
       "realitySettings": {"serverName": "www.example.com", "fingerprint": "chrome",
                           "publicKey": "Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw", "shortId": "6ba85179e30d4fc2"}}},
    {"tag": "direct", "protocol": "freedom"},
    {"tag": "block", "protocol": "blackhole"}
  ]
})";
}

Strings Lines(const std::string& text) {
  Strings lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// The namespace's whole routing table (every table, both families), without what
// the adapter's own address brings (its subnet, local and broadcast entries, IPv6
// link-local): a connect leaves the adapter's static address, as Windows keeps it.
Strings RouteTable() {
  Strings rows;
  for (const std::string& line : Lines(Sim("ip route show table all"))) {
    if (line.find("dev Norvane") != std::string::npos &&
        (line.find("proto kernel") != std::string::npos || line.rfind("local ", 0) == 0 ||
         line.rfind("broadcast ", 0) == 0 || line.rfind("multicast ", 0) == 0 || line.rfind("fe80::", 0) == 0)) {
      continue;
    }
    rows.push_back(line);
  }
  return rows;
}


// Ends every running copy of `name` started from under `folder`; how many it ended.
int KillUnder(const std::wstring& folder, const std::wstring& name) {
  int killed = 0;
  UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot.Get(), &entry); more; more = ::Process32NextW(snapshot.Get(), &entry)) {
    if (_wcsicmp(entry.szExeFile, name.c_str()) != 0) continue;
    UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE, FALSE,
                                       entry.th32ProcessID));
    wchar_t image[MAX_PATH];
    DWORD length = MAX_PATH;
    if (!process || !::QueryFullProcessImageNameW(process.Get(), 0, image, &length)) continue;
    if (_wcsnicmp(image, folder.c_str(), folder.size()) != 0) continue;
    ::TerminateProcess(process.Get(), 9);
    ::WaitForSingleObject(process.Get(), 5000);
    ++killed;
  }
  return killed;
}

int CountUnder(const std::wstring& folder, const std::wstring& name) {
  int count = 0;
  UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot.Get(), &entry); more; more = ::Process32NextW(snapshot.Get(), &entry)) {
    if (_wcsicmp(entry.szExeFile, name.c_str()) != 0) continue;
    UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID));
    wchar_t image[MAX_PATH];
    DWORD length = MAX_PATH;
    if (process && ::QueryFullProcessImageNameW(process.Get(), 0, image, &length) &&
        _wcsnicmp(image, folder.c_str(), folder.size()) == 0) {
      ++count;
    }
  }
  return count;
}

struct Status {
  bool reply = false;
  bool running = false;
  bool tunnel = false;
  long long up = -1;
  long long down = -1;
};

class VpnMode : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { app_ = MakeInstalledApp(L"norvane_vpn", WinePathOf(NORVANE_FAKE_XRAY)); }
  static void TearDownTestSuite() { RemoveInstalledApp(app_); }

  void SetUp() override {
    Sim("reset");
    norvane::testing::ClearTunnelLog();
    before_ = RouteTable();
  }
  void TearDown() override {
    if (HasFailure()) {
      std::printf("tunnel log:\n");
      for (const std::string& line : ReadTunnelLogMessages()) std::printf("  %s\n", line.c_str());
      if (service_) std::printf("service output:\n%s\n", service_->Output().c_str());
      std::printf("routes:\n%s", Sim("ip route show table all").c_str());
      std::printf("commands:\n%s", Sim("log").c_str());
      // A stand-in that could not reach the helper left its command here.
      std::ifstream standins("C:\\windows\\temp\\simhost-standin.log");
      std::stringstream failed;
      failed << standins.rdbuf();
      if (!failed.str().empty()) std::printf("stand-ins that failed:\n%s", failed.str().c_str());
    }
    StopConsoleService();
    KillUnder(app_.wstring(), L"xray.exe");
    KillUnder(app_.wstring(), L"tun2socks.exe");
  }

  void StartConsoleService() {
    service_ = std::make_unique<RunningChild>((app_ / L"NorvaneTunnel.exe").wstring(), L"--console");
    ASSERT_TRUE(service_->Started());
    ASSERT_TRUE(WaitFor([] { return ::WaitNamedPipeW(norvane::names::kPipeNameW, 50) != FALSE; }, 20000));
  }
  void StopConsoleService() {
    if (!service_) return;
    service_->Type("\n");
    EXPECT_TRUE(service_->Ended(30000));
    service_.reset();
  }

  static std::string Ask(const std::string& command, const std::string& payload = "") {
    return AskService(app_, command, payload);
  }
  static std::string StartVpn(const std::string& config) { return Ask("2", "0\n" + config); }

  static Status AskStatus() {
    Status s;
    std::smatch m;
    const std::string reply = Ask("4");
    static const std::regex pattern("^OK running=([01]) tunnel=([01]) up=(\\d+) down=(\\d+)$");
    if (!std::regex_match(reply, m, pattern)) return s;
    s.reply = true;
    s.running = m[1] == "1";
    s.tunnel = m[2] == "1";
    s.up = std::stoll(m[3]);
    s.down = std::stoll(m[4]);
    return s;
  }

  bool WaitForTunnel(bool ready, int timeout_ms = 60000) {
    return WaitFor([&] { return AskStatus().tunnel == ready; }, timeout_ms);
  }
  // Until the service reports the session gone: its running flag is cleared by
  // the end of the connect worker, after the worker's teardown.
  bool WaitForSessionEnd(int timeout_ms = 60000) {
    return WaitFor(
        [&] {
          const Status s = AskStatus();
          return s.reply && !s.running && !s.tunnel && CountUnder(app_.wstring(), L"tun2socks.exe") == 0;
        },
        timeout_ms);
  }
  static long CountStarting(const Strings& lines, const std::string& prefix) {
    return static_cast<long>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
  }
  static bool Contains(const Strings& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  // The routes a session leaves: the LAN bypass route only.
  void ExpectTableRestored() {
    Strings expected = before_;
    Strings after = RouteTable();
    const auto lan = std::find_if(after.begin(), after.end(),
                                  [](const std::string& r) { return r.rfind(kLanRoute, 0) == 0; });
    if (lan != after.end()) after.erase(lan);
    EXPECT_EQ(after, expected);
  }

  static fs::path app_;
  std::unique_ptr<RunningChild> service_;
  Strings before_;
};

fs::path VpnMode::app_;

TEST_F(VpnMode, ConnectCarriesTrafficThroughTheServerAndDisconnectRestoresTheTable) {
  StartConsoleService();
  // Before the tunnel the host reaches the web server directly.
  ASSERT_THAT(Sim("fetch " + std::string(kWeb) + "/whoami"), HasSubstr("\n192.168.50.2\n"));
  Sim("web-clear");

  ASSERT_EQ(StartVpn(Config()), "OK");
  ASSERT_TRUE(WaitForTunnel(true)) << service_->Output();

  // Default route through "Norvane" winning; the server, DNS and panel around it.
  const std::string routes = Sim("ip -4 route show");
  EXPECT_THAT(routes, HasSubstr("default via 10.0.85.1 dev Norvane"));
  EXPECT_THAT(routes, HasSubstr("198.51.100.1 via 192.168.50.1 dev eth0"));
  EXPECT_THAT(routes, HasSubstr("8.8.8.8 via 192.168.50.1 dev eth0"));
  EXPECT_THAT(routes, HasSubstr("1.1.1.1 via 192.168.50.1 dev eth0"));
  EXPECT_THAT(routes, HasSubstr("203.0.113.20 via 192.168.50.1 dev eth0"));
  EXPECT_THAT(Sim("ip -4 route get 203.0.113.10"), HasSubstr("dev Norvane"));
  // The adapter's DNS servers follow the ready line.
  EXPECT_TRUE(WaitFor([] { return Sim("dns") == "Norvane 8.8.8.8 1.1.1.1\n"; }, 10000)) << Sim("dns");

  // curl in the namespace downloads through the tunnel; the web server sees the server.
  const long long size = 3'000'000;
  const std::string download = Sim("curl " + std::string(kWeb) + "/bytes/" + std::to_string(size) + " 30000");
  EXPECT_THAT(download, StartsWith("status 200\nbytes " + std::to_string(size) + "\n"));
  EXPECT_THAT(Sim("web-clients"), HasSubstr(std::string(kServer) + " GET /bytes/3000000\n"));
  EXPECT_THAT(Sim("web-clients"), Not(HasSubstr("192.168.50.2")));
  ASSERT_TRUE(WaitFor([&] { return AskStatus().down >= size; }, 10000));
  const Status status = AskStatus();
  EXPECT_TRUE(status.running && status.tunnel);
  EXPECT_GT(status.up, 0);

  const Strings log = ReadTunnelLogMessages();
  EXPECT_TRUE(Contains(log, "Norvane tunnel ready (default route verified)"));
  EXPECT_TRUE(Contains(log, "diag: server_bypass_ip=198.51.100.1"));
  // The counters came over the kept API connection: no switch to the command line.
  EXPECT_EQ(CountStarting(log, "statistics: "), 0) << service_->Output();

  EXPECT_EQ(Ask("3"), "OK");
  const Status after = AskStatus();
  EXPECT_FALSE(after.running || after.tunnel);
  EXPECT_GE(after.down, size);  // the ended session's counters stay
  EXPECT_EQ(CountUnder(app_.wstring(), L"xray.exe") + CountUnder(app_.wstring(), L"tun2socks.exe"), 0);
  ExpectTableRestored();
  EXPECT_EQ(Sim("dns"), "");
  EXPECT_THAT(Sim("ip -4 route show"), HasSubstr(kLanRoute));  // LAN bypass routes stay
  // Without the tunnel the host reaches the web server directly again.
  EXPECT_THAT(Sim("fetch " + std::string(kWeb) + "/whoami"), HasSubstr("\n192.168.50.2\n"));
}

TEST_F(VpnMode, ACoreWithoutTheStatisticsChannelIsReadOnTheCommandLine) {
  // The service's children inherit the switch that makes our core refuse gRPC.
  ::SetEnvironmentVariableA("NORVANE_FAKE_XRAY_NO_GRPC", "1");
  StartConsoleService();
  ::SetEnvironmentVariableA("NORVANE_FAKE_XRAY_NO_GRPC", nullptr);
  ASSERT_EQ(StartVpn(Config()), "OK");
  ASSERT_TRUE(WaitForTunnel(true)) << service_->Output();
  const long long size = 500'000;
  EXPECT_THAT(Sim("curl " + std::string(kWeb) + "/bytes/" + std::to_string(size) + " 30000"),
              StartsWith("status 200\nbytes " + std::to_string(size) + "\n"));
  EXPECT_TRUE(WaitFor([&] { return AskStatus().down >= size; }, 10000));
  const Strings log = ReadTunnelLogMessages();
  EXPECT_EQ(CountStarting(log, kStatsFallbackLine), 1);
  EXPECT_EQ(Ask("3"), "OK");
  ExpectTableRestored();
}

TEST_F(VpnMode, ADeadChildEndsTheSessionAndTheTeardownRestoresTheTable) {
  StartConsoleService();
  const struct {
    const wchar_t* kill;
    const char* line;
  } cases[] = {
      {L"tun2socks.exe", "Tun2Socks process exited unexpectedly"},
      {L"xray.exe", "Xray process exited unexpectedly"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    norvane::testing::ClearTunnelLog();
    Sim("clear-log");
    ASSERT_EQ(StartVpn(Config()), "OK");
    ASSERT_TRUE(WaitForTunnel(true));
    ASSERT_THAT(Sim("fetch " + std::string(kWeb) + "/whoami"), HasSubstr(std::string("\n") + kServer + "\n"));
    const auto killed_at = std::chrono::steady_clock::now();
    ASSERT_GE(KillUnder(app_.wstring(), c.kill), 1);
    // Supervision polls every 500 ms. How soon it notices is a figure, printed
    // below, not a bound: a loaded machine decides it, not the engine.
    ASSERT_TRUE(WaitFor([&] { return Contains(ReadTunnelLogMessages(), c.line); }, 15000));
    const auto noticed = std::chrono::steady_clock::now() - killed_at;
    std::printf("%s: noticed %lld ms after the kill\n", c.line,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(noticed).count()));
    ASSERT_TRUE(WaitForSessionEnd());
    EXPECT_THAT(service_->TakeOutput(), HasSubstr(std::string(c.line) + "\n"));
    EXPECT_EQ(CountUnder(app_.wstring(), L"xray.exe") + CountUnder(app_.wstring(), L"tun2socks.exe"), 0);
    ExpectTableRestored();
    const Strings log = ReadTunnelLogMessages();
    EXPECT_EQ(std::count(log.begin(), log.end(), c.line), 1);
  }
}

struct AbortCase {
  const char* what;
  std::function<void()> arrange;
  std::string config;
  Strings tunnel_lines;  // in this order
  const char* error_line;
};

TEST_F(VpnMode, EveryAbortRestoresTheTable) {
  StartConsoleService();
  const std::string gate = "ERROR: server bypass incomplete \xE2\x80\x94 aborting connect";
  const AbortCase cases[] = {
      // JSON that names a server, with an inbound no core knows.
      {"the core rejects the configuration", [] {},
       std::regex_replace(Config(), std::regex(R"("inbounds": \[)"),
                          R"("inbounds": [{"tag": "odd", "port": 1090, "protocol": "carrier-pigeon"},)"),
       {"Injected Xray config failed validation"}, "Injected Xray config failed validation"},
      {"address missing twice", [] { Sim("refuse 2 'set address'"); }, Config(),
       {"ERROR: Norvane adapter missing 10.0.85.2 after set address", "=== connect diagnostics begin ==="},
       nullptr},
      {"no physical gateway", [] { Sim("ip route del default"); }, Config(),
       {"ERROR: could not detect physical gateway (bypass routes skipped)", gate, "diag: physical_gateway=(empty)"},
       "VPN Service: ERROR - Could not find default gateway for bypass route"},
      {"server does not resolve", [] {}, Config("nowhere.norvane.test"),
       {"ERROR: could not resolve VPN server address: nowhere.norvane.test", gate},
       "VPN Service: ERROR - Could not resolve server address"},
      {"server resolves to 0.0.0.0", [] {}, Config("blocked.norvane.test"),
       {"ERROR: could not resolve VPN server address: blocked.norvane.test", gate},
       "VPN Service: ERROR - Could not resolve server address"},
      {"default route loses twice", [] { Sim("refuse 2 'add route 0.0.0.0/0'"); }, Config(),
       {"WARNING: default route missing/losing after first netsh add \xE2\x80\x94 retrying",
        "ERROR: IPv4 default via Norvane not winning \xE2\x80\x94 aborting connect", "diag: default_metric_wins=no"},
       nullptr},
      // The physical IPv6 default would carry IPv6 past the tunnel.
      {"IPv6 default route loses twice", [] { Sim("refuse 2 'add route prefix=::/0'"); }, Config(),
       {"WARNING: IPv6 default route missing/losing after first netsh add \xE2\x80\x94 retrying",
        "ERROR: IPv6 default via Norvane not winning \xE2\x80\x94 aborting connect"},
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Sim("reset");
    norvane::testing::ClearTunnelLog();
    service_->TakeOutput();
    c.arrange();
    before_ = RouteTable();
    ASSERT_EQ(StartVpn(c.config), "OK");
    ASSERT_TRUE(WaitForSessionEnd());
    const Strings log = ReadTunnelLogMessages();
    std::size_t at = 0;
    for (const std::string& line : log) {
      if (at < c.tunnel_lines.size() && line == c.tunnel_lines[at]) ++at;
    }
    EXPECT_EQ(at, c.tunnel_lines.size()) << "missing: " << c.tunnel_lines[std::min(at, c.tunnel_lines.size() - 1)];
    EXPECT_FALSE(Contains(log, "Norvane tunnel ready (default route verified)"));
    if (c.error_line != nullptr) {
      EXPECT_THAT(service_->Output(), HasSubstr(std::string(c.error_line) + "\n"));
    }
    const std::string commands = Sim("log");
    // A server that resolves to 0.0.0.0 never reaches the route tool.
    EXPECT_THAT(commands, Not(HasSubstr("route DELETE 0.0.0.0\n")));
    EXPECT_THAT(commands, Not(HasSubstr("route ADD 0.0.0.0 ")));
    if (std::string(c.what).find("server") != std::string::npos) {
      EXPECT_THAT(commands, Not(HasSubstr("add route 0.0.0.0/0")));
    }
    ExpectTableRestored();
  }
}

TEST_F(VpnMode, AStopDuringAWaitEndsTheConnect) {
  StartConsoleService();
  // Right after the start the worker waits for the core to come up; the stop
  // ends that wait and everything the start did.
  ASSERT_EQ(StartVpn(Config()), "OK");
  EXPECT_EQ(Ask("3"), "OK");
  ASSERT_TRUE(WaitForSessionEnd(30000));
  EXPECT_EQ(CountUnder(app_.wstring(), L"xray.exe"), 0);
  ExpectTableRestored();
}

TEST_F(VpnMode, APreflightFailureAnswersItsTextAndChangesNothing) {
  StartConsoleService();
  fs::rename(app_ / L"xray" / L"geosite.dat", app_ / L"xray" / L"geosite.dat.away");
  const std::string reply = StartVpn(Config());
  fs::rename(app_ / L"xray" / L"geosite.dat.away", app_ / L"xray" / L"geosite.dat");
  EXPECT_EQ(reply, "ERR:geoip.dat / geosite.dat missing in the xray folder next to norvane.exe.");
  EXPECT_EQ(CountUnder(app_.wstring(), L"xray.exe") + CountUnder(app_.wstring(), L"tun2socks.exe"), 0);
  EXPECT_EQ(RouteTable(), before_);
  EXPECT_FALSE(AskStatus().running);
  // A text the core could not read is refused with its reason before anything runs.
  EXPECT_EQ(StartVpn(R"({"inbounds": [}, "outbounds": []})"),
            "ERR:Invalid VPN configuration: Invalid value at offset 14.");
  EXPECT_EQ(CountUnder(app_.wstring(), L"xray.exe"), 0);
  EXPECT_EQ(RouteTable(), before_);
}

// The engine in this process, as the plugin runs it without the service: the
// process-wide controller's VPN mode on the real system, and the delay of the
// running session measured through its core, so through the VPN server.
TEST_F(VpnMode, TheInProcessControllerConnectsAndMeasuresTheSessionDelay) {
  // The components are found in the current directory's "xray" folder, as next to
  // the app.
  wchar_t previous[MAX_PATH] = {};
  ::GetCurrentDirectoryW(MAX_PATH, previous);
  ASSERT_TRUE(::SetCurrentDirectoryW(app_.c_str()));
  const std::string probe = std::string(kWeb) + "/whoami";
  TunnelController& controller = TunnelController::Instance();
  EXPECT_EQ(controller.MeasureDelay(probe), -1);  // no session

  std::string error;
  ASSERT_TRUE(controller.Start(Config(), false, &error)) << error;
  EXPECT_TRUE(WaitFor([&] { return controller.IsTunnelReady() || !controller.IsRunning(); }, 60000));
  EXPECT_TRUE(controller.IsTunnelReady());
  EXPECT_TRUE(controller.IsAdapterPresent());
  Sim("web-clear");
  const int delay = controller.MeasureDelay(probe);
  EXPECT_GT(delay, 0);
  EXPECT_LT(delay, 5000);
  EXPECT_EQ(Sim("web-clients"), std::string(kServer) + " HEAD /whoami\n");
  std::printf("session delay through the server: %d ms\n", delay);

  controller.Stop();
  controller.ForceCleanup();
  EXPECT_EQ(controller.MeasureDelay(probe), -1);
  norvane::vpn::WintunHolder::Shutdown();
  ::SetCurrentDirectoryW(previous);
  EXPECT_EQ(CountUnder(app_.wstring(), L"xray.exe") + CountUnder(app_.wstring(), L"tun2socks.exe"), 0);
  ExpectTableRestored();
}

// The service ended outright (as by a crash or TerminateProcess) at a stage of a
// connect, or once the tunnel is ready: its children end with it, and its next
// start undoes what the dead session had changed, as its journal says. Each stage
// is reached by holding the command that makes its change until the service is
// dead; the held change then takes effect, as one made just before the crash.
TEST_F(VpnMode, AKilledServiceIsUndoneAtItsNextStart) {
  const struct {
    const char* stage;
    const char* hold;       // the command held while the service is killed
    const char* recovered;  // a recovery line its next start writes
    bool damage_journal;    // the journal is cut short before the next start
  } cases[] = {
      {"adapter being addressed", "set address", nullptr, false},
      {"server route being added", "route ADD 198.51.100.1 ", "recovery: removed the server route 198.51.100.1", false},
      {"default route being added", "add route 0.0.0.0/0", "recovery: removed the default route via Norvane", false},
      {"tunnel ready", nullptr, "recovery: removed the adapter's DNS servers", false},
      // A damaged journal recovers nothing, with a warning, and stops no start: the
      // next connect's own clean-up and its disconnect leave the table as it was.
      {"server route being added, journal damaged", "route ADD 198.51.100.1 ", nullptr, true},
  };
  const fs::path journal = fs::path(norvane::names::kServiceStateDirW) / L"vpn-session.journal";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stage);
    Sim("reset");
    norvane::testing::ClearTunnelLog();
    before_ = RouteTable();
    if (c.hold != nullptr) Sim(std::string("hold '") + c.hold + "'");
    StartConsoleService();
    ASSERT_EQ(StartVpn(Config()), "OK");
    if (c.hold != nullptr) {
      ASSERT_TRUE(WaitFor([] { return !Sim("held").empty(); }, 60000)) << service_->Output();
    } else {
      ASSERT_TRUE(WaitForTunnel(true));
      ASSERT_TRUE(WaitFor([] { return !Sim("dns").empty(); }, 10000));
    }
    service_->Kill();
    service_.reset();
    // Bound to the service, the core and tun2socks end with it.
    EXPECT_TRUE(WaitFor(
        [] { return CountUnder(app_.wstring(), L"xray.exe") + CountUnder(app_.wstring(), L"tun2socks.exe") == 0; },
        10000));
    Sim("release");
    ASSERT_TRUE(WaitFor([] { return Sim("held").empty(); }, 20000));
    ASSERT_TRUE(fs::exists(journal));
    if (c.hold == nullptr || std::string(c.hold) != "set address") {
      EXPECT_NE(RouteTable(), before_);  // the dead session's routes are still there
    }
    if (c.damage_journal) fs::resize_file(journal, fs::file_size(journal) / 2);

    norvane::testing::ClearTunnelLog();
    StartConsoleService();
    if (c.damage_journal) {
      ASSERT_TRUE(WaitFor(
          [] {
            const Strings log = ReadTunnelLogMessages();
            return std::any_of(log.begin(), log.end(), [](const std::string& line) {
              return line.rfind("WARNING: recovery: VPN session journal unreadable (", 0) == 0;
            });
          },
          60000))
          << service_->Output();
      EXPECT_FALSE(Contains(ReadTunnelLogMessages(), "recovery: done"));
    } else {
      ASSERT_TRUE(WaitFor([] { return Contains(ReadTunnelLogMessages(), "recovery: done"); }, 60000))
          << service_->Output();
      const Strings log = ReadTunnelLogMessages();
      EXPECT_TRUE(Contains(log, "recovery: the last VPN session ended without its cleanup; undoing its changes"));
      if (c.recovered != nullptr) {
        EXPECT_TRUE(Contains(log, c.recovered));
      }
      ExpectTableRestored();
      EXPECT_EQ(Sim("dns"), "");
      if (c.hold == nullptr) {
        // Ready on the dual-stack host: the IPv6 default route went with the rest.
        EXPECT_TRUE(Contains(log, "recovery: removed the IPv6 default route via Norvane"));
        EXPECT_THAT(Sim("ip -6 route show default"), Not(HasSubstr("Norvane")));
      }
    }
    // Removed right after its last line.
    EXPECT_TRUE(WaitFor([&] { return !fs::exists(journal); }, 5000));
    if (c.hold == nullptr || c.damage_journal) {
      // Nothing is left to recover a second time, and the service connects again.
      ASSERT_EQ(StartVpn(Config()), "OK");
      ASSERT_TRUE(WaitForTunnel(true));
      const Strings again = ReadTunnelLogMessages();
      EXPECT_EQ(std::count(again.begin(), again.end(), "recovery: done"), c.damage_journal ? 0 : 1);
      EXPECT_EQ(Ask("3"), "OK");
      ExpectTableRestored();
    }
    StopConsoleService();
  }
}

// The leak test on the dual-stack host: from the ready line to the disconnect
// every frame on the physical interface is captured while curl asks the web
// server over IPv4 and IPv6, by name and by address. The web server must see
// only the VPN server's addresses, and the capture must hold nothing but the
// tunnel's traffic, neighbour discovery and the session's declared bypasses (the
// DNS servers and the panel host).
TEST_F(VpnMode, OnADualStackNetworkNothingLeavesOutsideTheTunnel) {
  StartConsoleService();
  // Without the tunnel both families reach the web server directly.
  ASSERT_THAT(Sim(std::string("curl ") + kWeb6 + "/whoami 10000"), StartsWith("status 200\n"));
  ASSERT_THAT(Sim("web-clients"), HasSubstr(std::string(kHost6) + " GET /whoami\n"));
  Sim("web-clear");

  ASSERT_EQ(StartVpn(Config()), "OK");
  ASSERT_TRUE(WaitForTunnel(true)) << service_->Output();
  Sim("capture-start");
  ASSERT_TRUE(WaitFor([] { return !Sim("dns").empty(); }, 10000));  // the connect's last command
  EXPECT_THAT(Sim("ip -6 route show default"), HasSubstr("default dev Norvane"));
  const Strings log = ReadTunnelLogMessages();
  EXPECT_FALSE(std::any_of(log.begin(), log.end(), [](const std::string& line) {
    return line.find("IPv6 default route present") != std::string::npos ||
           line.find("IPv6 routes not shown") != std::string::npos;
  })) << "the IPv6 default route was proven through netsh's table";

  const std::string requests[] = {
      "curl http://web.norvane.test/whoami 15000 -4",  "curl http://web.norvane.test/whoami 15000 -6",
      std::string("curl ") + kWeb + "/whoami 15000",    std::string("curl ") + kWeb6 + "/whoami 15000",
      std::string("curl ") + kWeb6 + "/bytes/2000000 30000",
  };
  for (const std::string& request : requests) {
    EXPECT_THAT(Sim(request), StartsWith("status 200\n")) << request;
  }
  std::size_t v4 = 0, v6 = 0;
  for (const std::string& line : Lines(Sim("web-clients"))) {
    const std::string client = line.substr(0, line.find(' '));
    EXPECT_TRUE(client == kServer || client == kServer6) << "the web server saw " << line;
    (client == kServer ? v4 : v6) += 1;
  }
  EXPECT_EQ(v4, 2u);
  EXPECT_EQ(v6, 3u);

  EXPECT_EQ(Ask("3"), "OK");
  const std::string report = Sim(std::string("capture-stop ") + kServer + " 8.8.8.8 1.1.1.1 203.0.113.20");
  std::printf("leak capture, ready to disconnect:\n%s", report.c_str());
  EXPECT_THAT(report, HasSubstr("\nother 0\n"));
  EXPECT_THAT(report, Not(HasSubstr("\ntunnel 0\n")));
  ExpectTableRestored();
  // Without the tunnel the host reaches the web server over IPv6 directly again,
  // and the same capture counts that request as what it is: not the tunnel's.
  Sim("web-clear");
  Sim("capture-start");
  EXPECT_THAT(Sim(std::string("curl ") + kWeb6 + "/whoami 10000"), StartsWith("status 200\n"));
  EXPECT_THAT(Sim(std::string("capture-stop ") + kServer), Not(HasSubstr("\nother 0\n")));
  EXPECT_THAT(Sim("web-clients"), HasSubstr(std::string(kHost6) + " GET /whoami\n"));
}

// A VPN server given as an IPv6 address is routed around the tunnel through the
// physical IPv6 gateway (the router's link-local address on eth0), found in
// netsh's table since Wine shows no IPv6 routes through IP Helper.
TEST_F(VpnMode, AnIpv6ServerIsRoutedAroundTheTunnel) {
  StartConsoleService();
  ASSERT_EQ(StartVpn(Config(kServer6)), "OK");
  ASSERT_TRUE(WaitForTunnel(true)) << service_->Output();
  EXPECT_THAT(Sim("ip -6 route show"), HasSubstr(std::string(kServer6) + " via fe80::1 dev eth0"));
  EXPECT_THAT(Sim("ip -4 route show"), Not(HasSubstr(kServer)));
  EXPECT_TRUE(Contains(ReadTunnelLogMessages(), "diag: server_bypass_ip=" + std::string(kServer6)));
  Sim("web-clear");
  EXPECT_THAT(Sim(std::string("curl ") + kWeb + "/whoami 15000"), StartsWith("status 200\n"));
  EXPECT_THAT(Sim(std::string("curl ") + kWeb6 + "/whoami 15000"), StartsWith("status 200\n"));
  const std::string clients = Sim("web-clients");
  EXPECT_THAT(clients, Not(HasSubstr("192.168.50.2")));
  EXPECT_THAT(clients, Not(HasSubstr(kHost6)));
  EXPECT_EQ(Ask("3"), "OK");
  ExpectTableRestored();
}

// While the tunnel is ready the route watchdog puts back a server route that
// went away, and moves the host routes when the physical gateway changes (another
// network); traffic keeps going through the server.
TEST_F(VpnMode, TheWatchdogPutsBackTheServerRouteAndFollowsANewGateway) {
  StartConsoleService();
  ASSERT_EQ(StartVpn(Config()), "OK");
  ASSERT_TRUE(WaitForTunnel(true));
  ASSERT_TRUE(WaitFor([] { return !Sim("dns").empty(); }, 10000));  // the connect's last command
  const std::string server_route = "198.51.100.1 via 192.168.50.1 dev eth0";
  ASSERT_THAT(Sim("ip -4 route show"), HasSubstr(server_route));

  Sim("ip route del 198.51.100.1/32");
  const auto deleted = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitFor([&] { return Sim("ip -4 route show").find(server_route) != std::string::npos; }, 10000));
  const auto took = std::chrono::steady_clock::now() - deleted;
  // A check every 2 s and one route command: about 2.5 s at worst on an idle machine (a figure, not a bound).
  std::printf("server route back %lld ms after it was deleted\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  // The line follows the route command's end.
  EXPECT_TRUE(WaitFor(
      [] {
        return Contains(ReadTunnelLogMessages(),
                        "bypass: server route 198.51.100.1 was gone; added again via 192.168.50.1");
      },
      10000));
  EXPECT_THAT(Sim("fetch " + std::string(kWeb) + "/whoami"), HasSubstr(std::string("\n") + kServer + "\n"));

  // The host moves to the second gateway of its network.
  const auto physical_default = [] {
    for (const std::string& line : Lines(Sim("ip -4 route show default"))) {
      if (line.find("dev eth0") != std::string::npos) return line;
    }
    return std::string();
  };
  const std::string old_default = physical_default();
  ASSERT_THAT(old_default, StartsWith("default via 192.168.50.1 dev eth0"));
  const std::string new_default = "default via 192.168.50.254" + old_default.substr(std::strlen("default via 192.168.50.1"));
  Sim("ip route del " + old_default);
  Sim("ip route add " + new_default);
  ASSERT_TRUE(WaitFor(
      [] {
        const std::string routes = Sim("ip -4 route show");
        for (const char* host : {"198.51.100.1", "8.8.8.8", "1.1.1.1", "203.0.113.20"}) {
          if (routes.find(std::string(host) + " via 192.168.50.254 dev eth0") == std::string::npos) return false;
        }
        return true;
      },
      15000))
      << Sim("ip -4 route show");
  EXPECT_THAT(Sim("ip -4 route show"), Not(HasSubstr("198.51.100.1 via 192.168.50.1 ")));
  EXPECT_TRUE(WaitFor(
      [] {
        const Strings log = ReadTunnelLogMessages();
        return std::any_of(log.begin(), log.end(), [](const std::string& line) {
          return line.rfind("bypass: physical gateway changed from 192.168.50.1 to 192.168.50.254; moved ", 0) == 0;
        });
      },
      10000));
  EXPECT_THAT(Sim("fetch " + std::string(kWeb) + "/whoami"), HasSubstr(std::string("\n") + kServer + "\n"));
  EXPECT_TRUE(AskStatus().tunnel);

  // The disconnect removes the moved routes too.
  EXPECT_EQ(Ask("3"), "OK");
  Sim("ip route del " + new_default);
  Sim("ip route add " + old_default);
  ExpectTableRestored();
}

DWORD WaitForState(SC_HANDLE service, DWORD state, int timeout_ms) {
  SERVICE_STATUS status{};
  for (int waited = 0; waited <= timeout_ms; waited += 100) {
    if (!::QueryServiceStatus(service, &status)) return 0;
    if (status.dwCurrentState == state) break;
    ::Sleep(100);
  }
  return status.dwCurrentState;
}

// Installed as a service, a stop of the service ends the tunnel it carries.
TEST_F(VpnMode, TheInstalledServiceCarriesTheTunnelUntilItIsStopped) {
  SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(manager, nullptr);
  const std::wstring binary = L"\"" + (app_ / L"NorvaneTunnel.exe").wstring() + L"\"";
  SC_HANDLE service =
      ::CreateServiceW(manager, norvane::names::kServiceNameW, norvane::names::kServiceDisplayNameW, SERVICE_ALL_ACCESS,
                       SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, binary.c_str(), nullptr,
                       nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(service, nullptr) << ::GetLastError();
  ASSERT_TRUE(::StartServiceW(service, 0, nullptr)) << ::GetLastError();
  EXPECT_EQ(WaitForState(service, SERVICE_RUNNING, 20000), static_cast<DWORD>(SERVICE_RUNNING));

  EXPECT_EQ(StartVpn(Config()), "OK");
  EXPECT_TRUE(WaitForTunnel(true));
  EXPECT_THAT(Sim("fetch " + std::string(kWeb) + "/whoami"), HasSubstr(std::string("\n") + kServer + "\n"));
  // The session's configuration lies in the service's private folder.
  EXPECT_FALSE(fs::is_empty(fs::path(norvane::names::kServiceConfigDirW) / L"tandril_vpn"));

  SERVICE_STATUS status{};
  ASSERT_TRUE(::ControlService(service, SERVICE_CONTROL_STOP, &status)) << ::GetLastError();
  EXPECT_EQ(WaitForState(service, SERVICE_STOPPED, 60000), static_cast<DWORD>(SERVICE_STOPPED));
  ::DeleteService(service);
  ::CloseServiceHandle(service);
  ::CloseServiceHandle(manager);

  EXPECT_EQ(CountUnder(app_.wstring(), L"xray.exe") + CountUnder(app_.wstring(), L"tun2socks.exe"), 0);
  ExpectTableRestored();
  EXPECT_THAT(Sim("fetch " + std::string(kWeb) + "/whoami"), HasSubstr("\n192.168.50.2\n"));
  const Strings log = ReadTunnelLogMessages();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "NorvaneTunnel: stopped");
  // Stopped by the service's own stop (before and after its pipe thread ended).
  EXPECT_TRUE(Contains(log, "NorvaneTunnel: stopping tunnel"));
}

// In a simulated host whose Wine has never seen a "Norvane" device, with a
// tun2socks that opens none: the adapter never appears.
class VpnModeWithoutAdapter : public VpnMode {
 protected:
  void SetUp() override {
    ::SetEnvironmentVariableA("NORVANE_FAKE_TUN2SOCKS_NO_DEVICE", "1");  // the service inherits it
    VpnMode::SetUp();
  }
  void TearDown() override {
    VpnMode::TearDown();
    ::SetEnvironmentVariableA("NORVANE_FAKE_TUN2SOCKS_NO_DEVICE", nullptr);
  }
  void ExpectAdapterFailure() {
    const std::string out = service_->Output();
    EXPECT_THAT(out, HasSubstr("VPN Service: Waiting for Norvane adapter...\n"));
    EXPECT_THAT(out, HasSubstr("VPN Service: Norvane adapter did not appear in time\n"));
    EXPECT_THAT(out, Not(HasSubstr("exited before Norvane adapter appeared")));
    EXPECT_TRUE(Contains(ReadTunnelLogMessages(), "Norvane adapter did not appear within 20s"));
    EXPECT_EQ(CountUnder(app_.wstring(), L"xray.exe") + CountUnder(app_.wstring(), L"tun2socks.exe"), 0);
    ExpectTableRestored();
  }
};

TEST_F(VpnModeWithoutAdapter, TheConnectGivesUpAfterTwentySeconds) {
  StartConsoleService();
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(StartVpn(Config()), "OK");
  ASSERT_TRUE(WaitForSessionEnd(60000));
  const auto took = std::chrono::steady_clock::now() - started;
  std::printf("the connect ended %lld ms after its start\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_GE(took, std::chrono::seconds(20));
  ExpectAdapterFailure();
  EXPECT_THAT(Sim("log"), Not(HasSubstr("set address")));
}

TEST_F(VpnModeWithoutAdapter, AStopEndsTheAdapterWait) {
  StartConsoleService();
  ASSERT_EQ(StartVpn(Config()), "OK");
  ASSERT_TRUE(WaitFor([&] { return service_->Output().find("Waiting for Norvane adapter") != std::string::npos; },
                      30000));
  const auto waiting = std::chrono::steady_clock::now();
  // The stop cuts the wait short instead of sitting it out: the wait's end line
  // comes before its 20 s deadline, which nothing but a stop can bring about. (The
  // stop's reply comes later, after three cleanups of the network, each a run of
  // commands that takes seconds on a loaded machine.)
  std::string reply;
  std::thread stop([&] { reply = Ask("3"); });
  const bool ended = WaitFor(
      [&] { return service_->Output().find("Norvane adapter did not appear in time") != std::string::npos; }, 60000);
  const auto took = std::chrono::steady_clock::now() - waiting;
  stop.join();
  EXPECT_EQ(reply, "OK");
  ASSERT_TRUE(ended);
  EXPECT_LT(took, std::chrono::seconds(20));
  std::printf("the wait ended %lld ms after it began\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  ASSERT_TRUE(WaitForSessionEnd(30000));
  ExpectAdapterFailure();
}

}  // namespace
