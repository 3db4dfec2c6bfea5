// Proxy mode for real under Wine: our core stand-in as the core, Wine's WinINet as
// the system proxy, the test web server behind the name probe.norvane.test that
// only the core's inbound resolves.

#include <winsock2.h>
#include <windows.h>
#include <wininet.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/log/memory_sink.h"
#include "engine/proxy/proxy_host_win.h"
#include "engine/proxy/system_proxy_win_test_util.h"
#include "engine/proxy/xray_proxy_service.h"
#include "testing/fake_xray/running_core_win.h"
#include "testing/fake_xray/stand_in_proxy_host_win.h"
#include "testing/webserver/loopback_web_server_win.h"
#include "testing/wine/wine_paths.h"

namespace norvane::proxy {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using norvane::testing::Accepts;
using norvane::testing::FreeLoopbackPort;
using norvane::testing::LoopbackWebServer;
using norvane::testing::PortHolder;
using norvane::testing::ReadText;
using testing_util::ProxySettings;
using testing_util::ReadProxySettings;
using testing_util::WriteProxySettings;

const fs::path kCore = norvane::testing::WinePathOf(NORVANE_FAKE_XRAY);

using StandInHost = norvane::testing::StandInProxyHost;

template <typename Condition>
bool Within(std::chrono::milliseconds limit, Condition condition) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    ::Sleep(10);
  }
  return condition();
}

std::string SessionConfig(int socks_port, const std::string& outbounds = R"([{"tag": "proxy", "protocol": "freedom"}])") {
  return R"({"log": {"loglevel": "warning"},
  "inbounds": [{"tag": "in_proxy", "listen": "127.0.0.1", "port": )" +
         std::to_string(socks_port) + R"(, "protocol": "socks"}],
  "outbounds": )" + outbounds + "}";
}

// The last "-config" run of the core that the record (NORVANE_FAKE_XRAY_RECORD) holds:
// its process id and the configuration file it was given.
struct CoreRun {
  DWORD pid = 0;
  fs::path config;
  std::string asset;  // its XRAY_LOCATION_ASSET, "(unset)" when it had none
};
CoreRun LastConfigRun(const fs::path& record) {
  CoreRun run;
  DWORD pid = 0;
  std::string asset;
  std::istringstream lines(ReadText(record));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("pid=", 0) == 0) pid = static_cast<DWORD>(std::stoul(line.substr(4)));
    if (line.rfind("asset=", 0) == 0) asset = line.substr(6);
    const std::size_t config = line.find(" -config \"");
    if (line.rfind("cmd=", 0) == 0 && config != std::string::npos) {
      run.pid = pid;
      run.config = line.substr(config + 10, line.size() - config - 11);
      run.asset = asset;
    }
  }
  return run;
}

bool AssetVariableSet() { return ::GetEnvironmentVariableA("XRAY_LOCATION_ASSET", nullptr, 0) > 0; }

// Proxy-mode files that hold `marker` (a port only this test uses).
std::vector<fs::path> ProxyFilesWith(const std::string& marker) {
  std::vector<fs::path> found;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(fs::temp_directory_path() / "tandril", ignored)) {
    if (ReadText(entry.path()).find(marker) != std::string::npos) found.push_back(entry.path());
  }
  return found;
}

class ProxyServiceWin : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new fs::path(fs::temp_directory_path() / ("norvane_proxy_win_" + std::to_string(::GetCurrentProcessId())));
    fs::create_directories(*folder_);
    server_ = new LoopbackWebServer((*folder_ / "web").wstring());
    ASSERT_TRUE(server_->Started()) << server_->failure();
    const std::string hosts = "probe.norvane.test:80=127.0.0.1:" + std::to_string(server_->http_port()) +
                              ",probe.norvane.test:443=127.0.0.1:" + std::to_string(server_->tls_port());
    ::SetEnvironmentVariableA("NORVANE_FAKE_XRAY_HOSTS", hosts.c_str());
  }
  static void TearDownTestSuite() {
    delete server_;
    ::SetEnvironmentVariableA("NORVANE_FAKE_XRAY_HOSTS", nullptr);
    std::error_code ignored;
    fs::remove_all(*folder_, ignored);
    delete folder_;
  }
  void SetUp() override {
    before_ = ReadProxySettings();
    record_ = *folder_ / (std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".record");
    ::SetEnvironmentVariableA("NORVANE_FAKE_XRAY_RECORD", record_.string().c_str());
    // Someone's own proxy, which every session must leave as it was.
    ASSERT_TRUE(WriteProxySettings(kUsers));
  }
  void TearDown() override {
    ::SetEnvironmentVariableA("NORVANE_FAKE_XRAY_RECORD", nullptr);
    WriteProxySettings(before_);
  }
  static bool UsersProxyIsBack() {
    const ProxySettings now = ReadProxySettings();
    // Wine keeps no bypass list (see system_proxy_win_test.cpp): flags and server tell.
    return (now.flags & PROXY_TYPE_PROXY) != 0 && now.server == kUsers.server;
  }

  inline static const ProxySettings kUsers{PROXY_TYPE_PROXY, L"corp.example:8080", L"*.corp.example;<local>"};
  static fs::path* folder_;
  static LoopbackWebServer* server_;
  ProxySettings before_;
  fs::path record_;
  log::ScopedMemorySink sink_;
  StandInHost host_{kCore};
};

fs::path* ProxyServiceWin::folder_ = nullptr;
LoopbackWebServer* ProxyServiceWin::server_ = nullptr;

TEST_F(ProxyServiceWin, ASessionCarriesTrafficThroughTheSystemProxyAndPutsTheUsersProxyBack) {
  XrayProxyService service(host_);
  const int port = FreeLoopbackPort();
  ASSERT_TRUE(service.Start(SessionConfig(port)));
  ASSERT_TRUE(Within(std::chrono::seconds(10), [&] {
    return ReadProxySettings().server == L"socks=localhost:" + std::to_wstring(port);
  })) << sink_->Errors();
  EXPECT_NE(ReadProxySettings().flags & PROXY_TYPE_PROXY, 0u);

  // The session's delay goes through its own inbound to a name only the inbound knows.
  EXPECT_GT(service.MeasureDelay("http://probe.norvane.test/status/204"), 0);
  EXPECT_GT(service.MeasureDelay("https://probe.norvane.test/status/500"), 0);
  // Real byte counts from the core's API.
  EXPECT_TRUE(Within(std::chrono::seconds(10), [&] {
    std::int64_t up = 0, down = 0;
    service.GetTrafficStats(up, down);
    return up > 0 && down > 0;
  }));
  EXPECT_THAT(service.GetCoreVersion(), StartsWith("Xray 1.8.24 (Norvane stand-in)"));
  const fs::path temp_file = LastConfigRun(record_).config;
  EXPECT_TRUE(fs::exists(temp_file)) << temp_file;

  service.Stop();
  EXPECT_FALSE(service.IsRunning());
  EXPECT_TRUE(UsersProxyIsBack());
  EXPECT_FALSE(fs::exists(temp_file));
  EXPECT_FALSE(Accepts(port));  // the core is gone
  EXPECT_EQ(service.MeasureDelay("http://probe.norvane.test/status/204"), -1);
  EXPECT_EQ(service.GetCoreVersion(), "1.8.24");
  EXPECT_THAT(sink_->TakeErrors(), HasSubstr("System proxy set to localhost:" + std::to_string(port) + "\n"));
}

TEST_F(ProxyServiceWin, OnlyPortsThisMachineListensOnMove) {
  const int inbound = FreeLoopbackPort();
  const int server = FreeLoopbackPort();
  PortHolder inbound_holder(inbound);
  PortHolder server_holder(server);
  ASSERT_TRUE(inbound_holder.held() && server_holder.held());
  XrayProxyService service(host_);
  ASSERT_TRUE(service.Start(SessionConfig(
      inbound, R"([{"tag": "proxy", "protocol": "socks", "settings": {"servers": [{"address": "127.0.0.1", "port": )" +
                   std::to_string(server) + "}]}}]")));
  ASSERT_TRUE(Within(std::chrono::seconds(10), [&] { return ReadProxySettings().server != kUsers.server; }));
  const std::string on_disk = ReadText(LastConfigRun(record_).config);
  const std::size_t moved = on_disk.find("\"in_proxy\", \"listen\": \"127.0.0.1\", \"port\": ");
  ASSERT_NE(moved, std::string::npos) << on_disk;
  EXPECT_THAT(on_disk, Not(HasSubstr("\"port\": " + std::to_string(inbound) + ",")));
  EXPECT_THAT(on_disk, HasSubstr("\"address\": \"127.0.0.1\", \"port\": " + std::to_string(server) + "}"));
  // The system proxy points where the core really listens.
  const std::wstring server_text = *ReadProxySettings().server;
  EXPECT_TRUE(Accepts(std::stoi(server_text.substr(server_text.rfind(L':') + 1))));
  service.Stop();
  EXPECT_TRUE(UsersProxyIsBack());
}

TEST_F(ProxyServiceWin, AKilledCoreGivesTheUsersProxyBackWithinASupervisionTick) {
  XrayProxyService service(host_);
  const int port = FreeLoopbackPort();
  ASSERT_TRUE(service.Start(SessionConfig(port)));
  ASSERT_TRUE(Within(std::chrono::seconds(10), [&] { return !UsersProxyIsBack(); }));
  const DWORD pid = LastConfigRun(record_).pid;
  HANDLE core = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
  ASSERT_NE(core, nullptr);
  ASSERT_TRUE(::TerminateProcess(core, 9));
  ::WaitForSingleObject(core, 5000);
  ::CloseHandle(core);
  // One watch period (500 ms) and the teardown put it back; the bound is generous for
  // a loaded machine, and far from "at the next start", which is what it used to be.
  EXPECT_TRUE(Within(std::chrono::seconds(3), [&] { return UsersProxyIsBack(); }));
  EXPECT_TRUE(Within(std::chrono::seconds(3), [&] { return !service.IsRunning(); }));
  EXPECT_THAT(sink_->TakeErrors(), HasSubstr("Xray process terminated unexpectedly\n"));
  service.Stop();  // reaps the ended session at once
  EXPECT_TRUE(UsersProxyIsBack());
}

TEST_F(ProxyServiceWin, ConfigurationDelayBesideASessionOnTheSamePorts) {
  XrayProxyService service(host_);
  const int port = FreeLoopbackPort();
  // The marker finds this test's temporary files, whatever their ports became.
  const std::string marker = "marker-" + std::to_string(port);
  const std::string config = R"({"fakeMarker": ")" + marker + "\", " + SessionConfig(port).substr(1);
  ASSERT_TRUE(service.Start(config));
  ASSERT_TRUE(Within(std::chrono::seconds(10), [&] { return !UsersProxyIsBack(); }));
  const std::optional<std::wstring> session_proxy = ReadProxySettings().server;

  EXPECT_GT(service.MeasureConfigDelay(config, "http://probe.norvane.test/status/204"), 0);
  EXPECT_EQ(service.MeasureConfigDelay("{\"inbounds\": [", "http://probe.norvane.test/"), -1);

  // The session did not notice.
  EXPECT_EQ(ReadProxySettings().server, session_proxy);
  EXPECT_GT(service.MeasureDelay("http://probe.norvane.test/status/204"), 0);
  service.Stop();
  EXPECT_TRUE(UsersProxyIsBack());
  EXPECT_THAT(ProxyFilesWith(marker), ::testing::IsEmpty());

  // Two at once with the same, free ports: one whose core gives up as soon as it holds
  // its ports, one that serves. Each measures its own configuration, not the other's
  // core. (A later exit could fall behind the probe when the core starts late on a
  // loaded machine.)
  const std::string broken = R"({"fakeExitAfterMs": 0, )" + config.substr(1);
  for (int round = 0; round < 4; ++round) {
    const auto measure = [&](const std::string& which) {
      return std::async(std::launch::async, [&service, which] {
        return service.MeasureConfigDelay(which, "http://probe.norvane.test/concurrent");
      });
    };
    // Either may reach the ports first.
    std::future<int> bad = round % 2 == 0 ? measure(broken) : std::future<int>();
    std::future<int> good = measure(config);
    if (round % 2 == 1) bad = measure(broken);
    EXPECT_EQ(bad.get(), -1) << round;
    EXPECT_GT(good.get(), 0) << round;
  }
  EXPECT_THAT(ProxyFilesWith(marker), ::testing::IsEmpty());
}

TEST_F(ProxyServiceWin, TheAssetFolderReachesOnlyTheCoreItIsMeantFor) {
  ASSERT_FALSE(AssetVariableSet());
  XrayProxyService service(host_);
  const int port = FreeLoopbackPort();
  // A probe's core names its own folder in an environment of its own.
  EXPECT_GT(service.MeasureConfigDelay(SessionConfig(port), "http://probe.norvane.test/status/204"), 0);
  EXPECT_TRUE(fs::equivalent(LastConfigRun(record_).asset, kCore.parent_path()));
  EXPECT_FALSE(AssetVariableSet());

  // A session whose data files lie elsewhere (the working folder is one place looked
  // at) names that folder, in the process environment, where it stays as before.
  const fs::path assets = *folder_ / "assets";
  fs::create_directories(assets);
  std::ofstream(assets / "geoip.dat") << "stand-in";
  const fs::path previous = fs::current_path();
  fs::current_path(assets);
  ASSERT_TRUE(service.Start(SessionConfig(port)));
  const bool set = Within(std::chrono::seconds(10), [&] { return !UsersProxyIsBack(); });
  fs::current_path(previous);
  ASSERT_TRUE(set);
  EXPECT_TRUE(fs::equivalent(LastConfigRun(record_).asset, assets));
  EXPECT_THAT(sink_->TakeErrors(), HasSubstr("Found Xray assets at: \""));
  service.Stop();
  EXPECT_TRUE(AssetVariableSet());
  ::SetEnvironmentVariableA("XRAY_LOCATION_ASSET", nullptr);
}

TEST_F(ProxyServiceWin, CoreVersionBranches) {
  XrayProxyService service(host_);
  EXPECT_EQ(service.GetCoreVersion(), "1.8.24");
  ::SetEnvironmentVariableA("NORVANE_FAKE_XRAY_VERSION", "25.10");
  EXPECT_EQ(service.GetCoreVersion(), "Unknown");  // no three-part number
  ::SetEnvironmentVariableA("NORVANE_FAKE_XRAY_VERSION", nullptr);
  StandInHost no_core{fs::path()};
  XrayProxyService without(no_core);
  EXPECT_EQ(without.GetCoreVersion(), "Unknown");
}

}  // namespace
}  // namespace norvane::proxy
