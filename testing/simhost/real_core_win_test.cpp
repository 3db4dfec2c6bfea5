// VPN mode and proxy mode end to end with a real core of the family: Debian's v2ray
// behind our adapter as xray.exe (testing/v2ray_adapter), the VLESS server (also
// v2ray) in the gateway namespace, the configurations of testing/config_corpus as
// users have them. The service carries the VPN sessions, norvanectl the proxy
// sessions, exactly as with our stand-in; the web server must see the server's
// address, and the counters each mode shows must be the real core's own.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "engine/win32/scoped_handle.h"
#include "testing/config_corpus/corpus.h"
#include "testing/simhost/installed_app_win.h"
#include "testing/simhost/simhost_client_win.h"
#include "testing/wine/wine_paths.h"
#include "tools/norvanectl/format.h"

namespace {

namespace fs = std::filesystem;
using norvane::testing::AskService;
using norvane::testing::CorpusEntry;
using norvane::testing::MakeInstalledApp;
using norvane::testing::RemoveInstalledApp;
using norvane::testing::RunningChild;
using norvane::testing::Sim;
using norvane::testing::SimControl;
using norvane::testing::WaitFor;
using norvane::testing::WinePathOf;
using norvane::win32::UniqueHandle;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const char kWeb[] = "http://203.0.113.10";
const char kServer[] = "198.51.100.1";

// The number after `prefix` in the last line of `text` that has it; -1 when none.
long long NumberAfter(const std::string& text, const std::string& prefix) {
  const std::size_t at = text.rfind(prefix);
  if (at == std::string::npos) return -1;
  return std::strtoll(text.c_str() + at + prefix.size(), nullptr, 10);
}

// The real core's own counters, asked by its own client (v2ctl) on the Linux side;
// empty when its API does not answer.
std::map<std::string, long long> CoreCounters(const std::string& api) {
  int code = -1;
  const std::string text = SimControl("core-stats " + api, &code);
  std::map<std::string, long long> counters;
  if (code != 0) return counters;
  static const std::regex stat(R"re(name: "([^"]+)"(\s+value: (\d+))?)re");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), stat); it != std::sregex_iterator(); ++it) {
    counters[(*it)[1]] = (*it)[3].matched ? std::stoll((*it)[3]) : 0;  // a zero value is left out
  }
  return counters;
}

struct Totals {
  long long up = 0;
  long long down = 0;
  bool operator==(const Totals&) const = default;
};

// What VPN mode counts: the "proxy" outbound's two counters.
Totals VpnTotals(const std::map<std::string, long long>& counters) {
  const auto get = [&](const char* name) {
    const auto it = counters.find(name);
    return it == counters.end() ? 0LL : it->second;
  };
  return {get("outbound>>>proxy>>>traffic>>>uplink"), get("outbound>>>proxy>>>traffic>>>downlink")};
}

// What proxy mode counts: every uplink and every downlink counter.
Totals ProxyTotals(const std::map<std::string, long long>& counters) {
  Totals totals;
  for (const auto& [name, value] : counters) {
    if (name.find("uplink") != std::string::npos) {
      totals.up += value;
    } else if (name.find("downlink") != std::string::npos) {
      totals.down += value;
    }
  }
  return totals;
}

std::vector<CorpusEntry> Corpus() {
  return norvane::testing::LoadCorpus(WinePathOf(NORVANE_CONFIG_CORPUS_DIR));
}

class RealCore : public ::testing::Test {
 protected:
  // The installed layout, with the adapter as the core.
  static void SetUpTestSuite() {
    app_ = MakeInstalledApp(L"norvane_real_core", WinePathOf(NORVANE_V2RAY_ADAPTER), {WinePathOf(NORVANECTL_EXE)});
  }
  static void TearDownTestSuite() { RemoveInstalledApp(app_); }
  void SetUp() override { Sim("reset"); }

  static std::string Ask(const std::string& command, const std::string& payload = "") {
    return AskService(app_, command, payload);
  }

  // A download through whatever the host's routes (or the SOCKS port) lead to: the
  // web server must have seen the VPN server.
  static void ExpectDownloadThroughTheServer(long long size, const std::string& socks_port = "") {
    Sim("web-clear");
    const std::string path = "/bytes/" + std::to_string(size);
    EXPECT_THAT(Sim("curl " + std::string(kWeb) + path + " 30000 " + socks_port),
                StartsWith("status 200\nbytes " + std::to_string(size) + "\n"));
    EXPECT_EQ(Sim("web-clients"), std::string(kServer) + " GET " + path + "\n");
  }

  static fs::path app_;
};

fs::path RealCore::app_;

TEST_F(RealCore, VpnModeCarriesEachLayoutAndShowsTheCoresOwnCounters) {
  RunningChild service((app_ / L"NorvaneTunnel.exe").wstring(), L"--console");
  ASSERT_TRUE(service.Started());
  ASSERT_TRUE(WaitFor([] { return ::WaitNamedPipeW(L"\\\\.\\pipe\\NorvaneTunnel", 50) != FALSE; }, 20000));
  int runs = 0;
  for (const CorpusEntry& c : Corpus()) {
    if (!c.vpn_end_to_end) continue;
    SCOPED_TRACE(c.file);
    ++runs;
    const std::size_t seen = service.Output().size();
    ASSERT_EQ(Ask("2", "0\n" + c.text), "OK");
    ASSERT_TRUE(WaitFor([] { return Ask("4").find(" tunnel=1 ") != std::string::npos; }, 60000))
        << service.Output().substr(seen);
    const std::string output = service.Output().substr(seen);
    // tun2socks is pointed at the inbound the core serves: the file's, or ours.
    const long long port = NumberAfter(output, "VPN Service: Xray SOCKS port detected as ");
    if (c.socks) {
      EXPECT_EQ(port, *c.socks) << output;
    } else {
      EXPECT_THAT(output, HasSubstr("added one on 127.0.0.1:" + std::to_string(port) + "\n"));
    }
    EXPECT_THAT(output, HasSubstr("VPN Service: Extracted server address: " + c.server + "\n"));

    const long long size = 2'000'000;
    ExpectDownloadThroughTheServer(size);
    // The service's totals come from the core's counters a second later: the same.
    Totals core, shown;
    EXPECT_TRUE(WaitFor(
        [&] {
          core = VpnTotals(CoreCounters("127.0.0.1:10086"));
          const std::string status = Ask("4");
          shown = {NumberAfter(status, " up="), NumberAfter(status, " down=")};
          return core.down >= size && shown == core;
        },
        15000))
        << "core " << core.up << "/" << core.down << ", shown " << shown.up << "/" << shown.down;

    EXPECT_EQ(Ask("3"), "OK");
    // The engine ends xray.exe by its handle; the real core goes with it.
    EXPECT_TRUE(WaitFor([] { return Sim("runs") == "0\n"; }, 10000)) << Sim("runs");
    EXPECT_THAT(Sim("ip -4 route show default"), StartsWith("default via 192.168.50.1 dev eth0"));
  }
  EXPECT_GE(runs, 3);
  service.Type("\n");
  EXPECT_TRUE(service.Ended(30000));
}

TEST_F(RealCore, ProxyModePointsTheSystemAtTheInboundTheCoreServes) {
  int runs = 0;
  for (const CorpusEntry& c : Corpus()) {
    if (!c.proxy_end_to_end) continue;
    SCOPED_TRACE(c.file);
    ++runs;
    const fs::path file = app_.parent_path() / (c.file);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.text;
    const std::wstring stop = L"norvane_real_core_stop_" + std::to_wstring(runs);
    UniqueHandle event(::CreateEventW(nullptr, TRUE, FALSE, stop.c_str()));
    ::SetEnvironmentVariableW(L"NORVANECTL_STOP_EVENT", stop.c_str());
    RunningChild ctl((app_ / L"norvanectl.exe").wstring(), L"connect \"" + file.wstring() + L"\" --proxy");
    ::SetEnvironmentVariableW(L"NORVANECTL_STOP_EVENT", nullptr);
    ASSERT_TRUE(ctl.Started());
    ASSERT_TRUE(WaitFor([&] { return ctl.Output().find("\nconnected ") != std::string::npos || ctl.Ended(0); }, 30000))
        << ctl.Output();
    const std::string output = ctl.Output();
    const long long port = NumberAfter(output, "System proxy set to localhost:");
    if (c.socks) {
      EXPECT_EQ(port, *c.socks) << output;
    } else {
      EXPECT_GT(port, 0) << output;
    }
    ExpectDownloadThroughTheServer(1'000'000, std::to_string(port));

    // Where the configuration gives the core an API of its own, norvanectl's totals
    // are the core's counters, as norvanectl prints them.
    if (!CoreCounters("127.0.0.1:10085").empty()) {
      std::string expected;
      EXPECT_TRUE(WaitFor(
          [&] {
            const Totals core = ProxyTotals(CoreCounters("127.0.0.1:10085"));
            char line[128];  // as norvanectl's status line writes them
            std::snprintf(line, sizeof line, "sent %11s  received %11s", norvane::ctl::FormatBytes(core.up).c_str(),
                          norvane::ctl::FormatBytes(core.down).c_str());
            expected = line;
            const std::string lines = ctl.Output();
            const std::size_t last = lines.rfind("\nconnected ");
            return core.down >= 1'000'000 && last != std::string::npos &&
                   lines.substr(last, lines.find('\n', last + 1) - last).find(expected) != std::string::npos;
          },
          15000))
          << expected << "\n" << ctl.Output();
    }
    ::SetEvent(event.Get());
    EXPECT_TRUE(ctl.Ended(30000)) << ctl.Output();
    EXPECT_EQ(ctl.ExitCode(), 0u) << ctl.Output();
    EXPECT_TRUE(WaitFor([] { return Sim("runs") == "0\n"; }, 10000)) << Sim("runs");
  }
  EXPECT_GE(runs, 2);
}

}  // namespace
