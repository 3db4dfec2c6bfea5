// The plugin inside the stand-in Flutter app with the tunnel service installed
// in Wine's service control manager: our stub service where a test needs
// scripted answers, the real NorvaneTunnel where it needs the real one. The
// service programs are copied next to this test, so the service's caller check
// admits it. One plugin serves every test, so each ends with nothing running.

#include <flutter_standin.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <norvane_vless_windows_plugin/tandril_plugin.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "plugin_test_support.h"
#include "testing/fake_xray/running_core_win.h"
#include "testing/wine/read_tunnel_log.h"
#include "testing/wine/service_registration.h"
#include "testing/wine/wine_paths.h"

namespace norvane::plugin::wintest {
namespace {

using flutter::EncodableList;
using flutter::EncodableValue;
using flutter_standin::Event;
using flutter_standin::PendingReply;
using flutter_standin::Reply;
using ::testing::Contains;
using ::testing::HasSubstr;

constexpr char kConfig[] =
    R"({"inbounds":[{"tag":"socks","port":10808,"protocol":"socks"}],"outbounds":[]})";
constexpr wchar_t kUpStatus[] = L"OK running=1 tunnel=1 up=300 down=700";

std::wstring OwnDirectory() {
  wchar_t path[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring text = path;
  return text.substr(0, text.find_last_of(L"\\/"));
}

class ServiceApp : public PluginAppTest {
 protected:
  static void SetUpTestSuite() {
    dir_ = OwnDirectory();
    ::CreateDirectoryW((dir_ + L"\\xray").c_str(), nullptr);
    ::CopyFileW(testing::WinePathOf(NORVANE_TUNNEL_EXE).c_str(),
                (dir_ + L"\\NorvaneTunnel.exe").c_str(), FALSE);
    ::CopyFileW(testing::WinePathOf(NORVANE_STUB_SERVICE).c_str(),
                (dir_ + L"\\norvane_stub_service.exe").c_str(), FALSE);
    ::CopyFileW(testing::WinePathOf(NORVANE_FAKE_WINTUN).c_str(),
                (dir_ + L"\\xray\\wintun.dll").c_str(), FALSE);
  }

  void SetUp() override {
    PluginAppTest::SetUp();
    ASSERT_TRUE(testing::RemoveTunnelService());
    ::DeleteFileW(RecordPath().c_str());
    ASSERT_EQ(Dart().Listen(kEvents).kind, Reply::Kind::kSuccess);
    ASSERT_TRUE(Dart().NextEvent(kEvents));  // the initial state
  }

  void TearDown() override {
    // Leaves nothing running for the next test: the session ends where it runs.
    Dart().Call(kMethods, "stopVless");
    Dart().Cancel(kEvents);
    while (Dart().QueuedEvents(kEvents) > 0) Dart().NextEvent(kEvents);
    testing::RemoveTunnelService();
    PluginAppTest::TearDown();
  }

  static std::wstring Quoted(const std::wstring& text) { return L"\"" + text + L"\""; }
  static std::wstring RecordPath() { return dir_ + L"\\record.txt"; }

  // The stub answers `reply` to every request and records each one.
  static bool InstallStub(const std::wstring& reply, const std::wstring& more = L"") {
    return testing::InstallTunnelService(Quoted(dir_ + L"\\norvane_stub_service.exe") +
                                         L" --service --reply " + Quoted(reply) + L" --record " +
                                         Quoted(RecordPath()) + more);
  }
  static bool InstallRealService() {
    return testing::InstallTunnelService(Quoted(dir_ + L"\\NorvaneTunnel.exe"));
  }

  // The commands the stub received, in order ("2 bytes 84", "4 bytes 0", ...).
  static std::vector<std::string> Recorded() {
    std::ifstream in(std::string(dir_.begin(), dir_.end()) + "\\record.txt");
    std::vector<std::string> commands;
    std::string line;
    while (std::getline(in, line)) {
      const std::size_t at = line.find("command ");
      if (at != std::string::npos) commands.push_back(line.substr(at + 8));
    }
    return commands;
  }
  static bool RecordedCommand(const std::string& prefix) {
    const std::vector<std::string> commands = Recorded();
    return std::any_of(commands.begin(), commands.end(),
                       [&](const std::string& c) { return c.rfind(prefix, 0) == 0; });
  }

  // The next event's texts; empty when none came.
  static std::vector<std::string> NextTexts() {
    const std::optional<Event> event = Dart().NextEvent(kEvents);
    return event ? Texts(event->value) : std::vector<std::string>{};
  }

  static std::wstring dir_;
};

std::wstring ServiceApp::dir_;

TEST_F(ServiceApp, AVpnSessionRunsInTheServiceWithTicksFromItsCounters) {
  ASSERT_TRUE(InstallStub(kUpStatus));
  const Reply start = Dart().Call(kMethods, "startVless", StartArguments(kConfig));
  EXPECT_EQ(start.kind, Reply::Kind::kSuccess);
  EXPECT_EQ(start.value, EncodableValue(false));
  EXPECT_TRUE(start.origin.on_platform_thread);

  EXPECT_EQ(NextTexts(), Texts(StatusEvent("CONNECTING")));
  std::vector<std::string> tick = NextTexts();
  ASSERT_EQ(tick.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(tick.begin() + 1, tick.end()),
            (std::vector<std::string>{"300", "700", "300", "700", "CONNECTED"}));
  tick = NextTexts();  // the same totals a second later: no traffic
  ASSERT_EQ(tick.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(tick.begin() + 1, tick.end()),
            (std::vector<std::string>{"0", "0", "300", "700", "CONNECTED"}));
  EXPECT_EQ(PluginThreadCount(), 1);  // the status thread

  EXPECT_EQ(Dart().Call(kMethods, "getVpnTunnelState").value,
            Map({{"running", EncodableValue(true)},
                 {"tunnelReady", EncodableValue(true)},
                 {"adapterPresent", EncodableValue(true)}}));
  const Reply stop = Dart().Call(kMethods, "stopVless");
  EXPECT_EQ(stop.value, EncodableValue(false));
  EXPECT_TRUE(stop.origin.on_platform_thread);
  EXPECT_GE(SkipUntilLabel("DISCONNECTED"), 0);

  // Start (the configuration and 2 bytes of mode), status ticks, stop.
  EXPECT_TRUE(RecordedCommand("2 bytes " + std::to_string(std::string(kConfig).size() + 2)));
  EXPECT_TRUE(RecordedCommand("4 "));
  EXPECT_TRUE(RecordedCommand("3 "));
  EXPECT_THAT(testing::ReadTunnelLogMessages(), Contains("probe: session socks port = 10808"));
}

TEST_F(ServiceApp, AStopDuringAConnectMakesTheConnectUndoItsStart) {
  // The stub stays start-pending for a while: the connect waits for it.
  ASSERT_TRUE(InstallStub(L"OK", L" --pending-ms 3000"));
  const PendingReply connect = Dart().InvokeMethod(kMethods, "startVless", StartArguments(kConfig));
  EXPECT_EQ(NextTexts(), Texts(StatusEvent("CONNECTING")));
  ASSERT_EQ(testing::WaitForTunnelServiceState(SERVICE_START_PENDING, 10000),
            static_cast<DWORD>(SERVICE_START_PENDING));

  const Reply stop = Dart().Call(kMethods, "stopVless");
  EXPECT_EQ(stop.value, EncodableValue(false));
  EXPECT_EQ(NextTexts(), Texts(StatusEvent("DISCONNECTED")));
  const Reply connected = connect.Wait();
  EXPECT_EQ(connected.kind, Reply::Kind::kSuccess);
  EXPECT_EQ(connected.value, EncodableValue(false));
  EXPECT_TRUE(connected.origin.on_platform_thread);
  EXPECT_EQ(NextTexts(), Texts(StatusEvent("DISCONNECTED")));
  EXPECT_THAT(testing::ReadTunnelLogMessages(),
              Contains("[plugin] Start aborted: disconnect requested during connect"));
  // The start went through, then the connect's own stop.
  const std::vector<std::string> commands = Recorded();
  ASSERT_FALSE(commands.empty());
  EXPECT_EQ(commands.back().substr(0, 2), "3 ");
  EXPECT_TRUE(RecordedCommand("2 "));
}

TEST_F(ServiceApp, ARestartStopsThenStartsInTheService) {
  ASSERT_TRUE(InstallStub(kUpStatus));
  ASSERT_EQ(Dart().Call(kMethods, "startVless", StartArguments(kConfig)).kind,
            Reply::Kind::kSuccess);
  ASSERT_GE(SkipUntilLabel("CONNECTED"), 0);
  const std::size_t before = Recorded().size();

  const Reply restart = Dart().Call(kMethods, "restartVless", StartArguments(kConfig));
  EXPECT_EQ(restart.value, EncodableValue(false));
  EXPECT_TRUE(restart.origin.on_platform_thread);
  EXPECT_GE(SkipUntilLabel("CONNECTING"), 0);
  EXPECT_GE(SkipUntilLabel("CONNECTED"), 0);
  std::vector<std::string> after = Recorded();
  after.erase(after.begin(), after.begin() + static_cast<long>(before));
  std::vector<std::string> commands;
  for (const std::string& c : after) {
    if (c[0] != '4') commands.push_back(c.substr(0, 1));  // without the status ticks
  }
  EXPECT_EQ(commands, (std::vector<std::string>{"3", "1", "2"}));  // stop, ping, start
}

TEST_F(ServiceApp, TheServicesTunnelEndingSendsOneDisconnected) {
  ASSERT_TRUE(InstallStub(kUpStatus));
  ASSERT_EQ(Dart().Call(kMethods, "startVless", StartArguments(kConfig)).kind,
            Reply::Kind::kSuccess);
  ASSERT_GE(SkipUntilLabel("CONNECTED"), 0);

  // The service now reports the tunnel down.
  ASSERT_TRUE(InstallStub(L"OK running=0 tunnel=0 up=0 down=0"));
  ASSERT_TRUE(testing::StartTunnelService());
  int disconnected = 0;
  for (;;) {
    const std::optional<Event> event = Dart().NextEvent(kEvents, std::chrono::milliseconds(4000));
    if (!event) break;
    const std::vector<std::string> texts = Texts(event->value);
    if (texts.back() == "DISCONNECTED") {
      ++disconnected;
      EXPECT_EQ(event->value, StatusEvent("DISCONNECTED"));
    } else {
      // A tick while the service was away keeps the totals.
      EXPECT_EQ(disconnected, 0);
      EXPECT_EQ(std::vector<std::string>(texts.begin() + 1, texts.end() - 1),
                (std::vector<std::string>{"0", "0", "300", "700"}));
    }
  }
  EXPECT_EQ(disconnected, 1);
  EXPECT_EQ(PluginThreadCount(), 0);  // the status thread ended with the session
}

TEST_F(ServiceApp, AServiceThatDoesNotAnswerLeavesTheTunnelStateToThePlugin) {
  ASSERT_TRUE(InstallStub(kUpStatus));  // installed, not started
  EXPECT_TRUE(ShouldUseTunnelService());
  EXPECT_EQ(Dart().Call(kMethods, "requestPermission").value, EncodableValue(true));
  EXPECT_EQ(Dart().Call(kMethods, "getVpnTunnelState").value,
            Map({{"running", EncodableValue(false)},
                 {"tunnelReady", EncodableValue(false)},
                 {"adapterPresent", EncodableValue(false)}}));
}

TEST_F(ServiceApp, TheRealServiceRefusesAConfigurationThatIsNotJson) {
  ASSERT_TRUE(InstallRealService());
  const Reply start = Dart().Call(kMethods, "startVless", StartArguments("not json"));
  EXPECT_EQ(start.kind, Reply::Kind::kError);
  EXPECT_EQ(start.error_code, "START_FAILED");
  EXPECT_EQ(start.error_message,
            "Invalid VPN configuration. The server config could not be parsed.");
  EXPECT_TRUE(start.origin.on_platform_thread);
  EXPECT_EQ(NextTexts(), Texts(StatusEvent("CONNECTING")));
  EXPECT_EQ(NextTexts(), Texts(StatusEvent("DISCONNECTED")));
  EXPECT_THAT(testing::ReadTunnelLogMessages(),
              Contains("[plugin] Xray failed to start: Invalid VPN configuration. The server "
                       "config could not be parsed."));
}

TEST_F(ServiceApp, AProxySessionRunsInThePluginsProcess) {
  ASSERT_TRUE(InstallStub(kUpStatus));
  ASSERT_TRUE(testing::StartTunnelService());
  const Reply start = Dart().Call(kMethods, "startVless",
                                  StartArguments(ProxyConfig(testing::FreeLoopbackPort()), true));
  EXPECT_EQ(start.kind, Reply::Kind::kSuccess);
  EXPECT_EQ(NextLabel(), "CONNECTING");
  EXPECT_EQ(NextLabel(), "CONNECTED");
  // The state is the plugin's own engine's: no adapter in proxy mode.
  EXPECT_EQ(Dart().Call(kMethods, "getVpnTunnelState").value,
            Map({{"running", EncodableValue(true)},
                 {"tunnelReady", EncodableValue(true)},
                 {"adapterPresent", EncodableValue(false)}}));
  EXPECT_EQ(Dart().Call(kMethods, "stopVless").value, EncodableValue(false));
  EXPECT_GE(SkipUntilLabel("DISCONNECTED"), 0);
  // The stub reports a tunnel up, as one an earlier UI left running would be:
  // the new session ended it, and nothing else went to the service.
  std::vector<std::string> commands;
  for (const std::string& c : Recorded()) commands.push_back(c.substr(0, 1));
  EXPECT_EQ(commands, (std::vector<std::string>{"4", "3"}));
}

// Measures, run by hand (see docs/figures.md): how long the platform thread is blocked by
// "getVpnTunnelState" with the real service installed and answering, taken as
// the Dart-side round trip less that of a call without work ("isProcessElevated"),
// and the share of the service-manager query ("requestPermission" asks only that).
TEST_F(ServiceApp, DISABLED_Figures_UiThreadTimeOfTunnelState) {
  ASSERT_TRUE(InstallRealService());
  ASSERT_TRUE(testing::StartTunnelService());
  ASSERT_EQ(testing::WaitForTunnelServiceState(SERVICE_RUNNING, 30000),
            static_cast<DWORD>(SERVICE_RUNNING));
  constexpr int kCalls = 300;
  auto measure = [](const char* method) {
    std::vector<double> ms;
    for (int i = 0; i < kCalls; ++i) {
      const auto begin = std::chrono::steady_clock::now();
      const Reply reply = Dart().Call(kMethods, method);
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin)
                       .count());
      EXPECT_EQ(reply.kind, Reply::Kind::kSuccess);
    }
    std::sort(ms.begin(), ms.end());
    return ms;
  };
  measure("getVpnTunnelState");  // warm-up
  const std::vector<double> state = measure("getVpnTunnelState");
  const std::vector<double> empty = measure("isProcessElevated");
  // The service-manager query alone, which every tunnel operation asks first.
  const std::vector<double> installed = measure("requestPermission");
  auto at = [](const std::vector<double>& v, double q) {
    return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
  };
  std::printf("getVpnTunnelState round trip ms: median %.3f p99 %.3f max %.3f\n", at(state, 0.5),
              at(state, 0.99), state.back());
  std::printf("isProcessElevated round trip ms: median %.3f p99 %.3f max %.3f\n", at(empty, 0.5),
              at(empty, 0.99), empty.back());
  std::printf("requestPermission round trip ms: median %.3f p99 %.3f max %.3f\n",
              at(installed, 0.5), at(installed, 0.99), installed.back());
  std::printf("platform thread blocked by getVpnTunnelState ms: median %.3f max %.3f"
              " (of which the service-manager query: median %.3f)\n",
              at(state, 0.5) - at(empty, 0.5), state.back() - at(empty, 0.5),
              at(installed, 0.5) - at(empty, 0.5));
}

// Last: the app shuts down while a session's status timer runs and a connect
// waits for a service that stays start-pending. Its fixture leaves both running.
class ServiceAppShutdown : public ServiceApp {
 protected:
  void TearDown() override { PluginAppTest::TearDown(); }
};

std::optional<PendingReply> g_pending_connect;

// A start-pending service accepts no stop, and a deleted one stays registered
// until its process ends: without this, tests that run after this program in the
// same prefix would find the service still installed. Ends its process, then
// removes the registration.
std::string EndAndRemoveTunnelService() {
  const DWORD pid = testing::QueryTunnelService().dwProcessId;
  if (pid != 0) {
    if (HANDLE process = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid)) {
      ::TerminateProcess(process, 1);
      ::WaitForSingleObject(process, 10000);
      ::CloseHandle(process);
    }
  }
  return testing::RemoveTunnelService() ? "" : "the service is still registered; ";
}

TEST_F(ServiceAppShutdown, WithTheTimerRunningAndAConnectUnderWay) {
  ASSERT_TRUE(InstallStub(kUpStatus));
  ASSERT_EQ(Dart().Call(kMethods, "startVless", StartArguments(kConfig)).kind,
            Reply::Kind::kSuccess);
  ASSERT_GE(SkipUntilLabel("CONNECTED"), 0);
  ASSERT_TRUE(InstallStub(kUpStatus, L" --pending-ms 20000"));  // stops the first one
  g_pending_connect = Dart().InvokeMethod(kMethods, "startVless", StartArguments(kConfig));
  ASSERT_EQ(testing::WaitForTunnelServiceState(SERVICE_START_PENDING, 10000),
            static_cast<DWORD>(SERVICE_START_PENDING));
  EXPECT_GE(PluginThreadCount(), 2);  // the timer and the connect

  flutter_runner::AddShutdownCheck("the app shut down with the timer and a connect under way", [] {
    std::string failure;
    if (PluginThreadCount() != 0) failure += "threads of the plugin's left; ";
    // Its reply was queued for a UI thread that had gone: dropped, not sent
    // from a worker into an engine shutting down.
    if (g_pending_connect->Wait(std::chrono::milliseconds(0)).kind != Reply::Kind::kDropped) {
      failure += "the connect under way was answered; ";
    }
    failure += EndAndRemoveTunnelService();
    return failure;
  });
}

}  // namespace
}  // namespace norvane::plugin::wintest
