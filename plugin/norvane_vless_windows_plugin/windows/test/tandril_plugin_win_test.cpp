// The plugin inside the stand-in Flutter app under Wine, driven from the Dart
// side over "tandril" and "tandril/status", without the tunnel service.

#include <flutter_standin.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <norvane_vless_windows_plugin/tandril_plugin.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "engine/proxy/system_proxy_win_test_util.h"
#include "plugin_test_support.h"
#include "testing/fake_xray/running_core_win.h"
#include "testing/webserver/loopback_web_server_win.h"
#include "testing/wine/read_tunnel_log.h"
#include "testing/wait/wait.h"

namespace norvane::plugin::wintest {
namespace {

using flutter::EncodableList;
using flutter::EncodableValue;
using flutter_standin::Event;
using flutter_standin::Reply;
using ::testing::Contains;

TEST_F(PluginAppTest, ArgumentErrorsAreAnsweredAtOnce) {
  struct Case {
    const char* method;
    EncodableValue arguments;
    const char* message;
  };
  const EncodableValue config("{}");
  const EncodableValue remark("r");
  const Case cases[] = {
      {"initializeVless", EncodableValue(), "Invalid arguments for initializeVless"},
      {"initializeVless", EncodableValue(EncodableList{}), "Invalid arguments for initializeVless"},
      {"startVless", EncodableValue(), "Invalid arguments for startVless"},
      {"startVless", EncodableValue(EncodableList{config}), "Invalid arguments for startVless"},
      {"startVless", EncodableValue("{}"), "Invalid arguments for startVless"},
      {"startVless", Map({{"config", config}}), "Missing remark or config"},
      {"startVless", Map({{"remark", remark}}), "Missing remark or config"},
      {"startVless", Map({{"remark", EncodableValue(1)}, {"config", config}}),
       "Invalid arguments for startVless"},
      {"startVless", Map({{"remark", remark}, {"config", EncodableValue(EncodableList{})}}),
       "Invalid arguments for startVless"},
      {"restartVless", EncodableValue(), "Invalid arguments for restartVless"},
      {"restartVless", Map({{"config", config}}), "Missing remark or config"},
      {"restartVless", Map({{"remark", remark}, {"config", EncodableValue(true)}}),
       "Invalid arguments for restartVless"},
      {"getServerDelay", EncodableValue(), "Invalid arguments for getServerDelay"},
      {"getServerDelay", Map({{"url", EncodableValue("http://x/")}}),
       "Invalid arguments for getServerDelay"},
      {"getServerDelay", Map({{"config", config}, {"url", EncodableValue(80)}}),
       "Invalid arguments for getServerDelay"},
      {"getConnectedServerDelay", EncodableValue(), "Invalid arguments for getConnectedServerDelay"},
      {"getConnectedServerDelay", Map({}), "Invalid arguments for getConnectedServerDelay"},
      {"getConnectedServerDelay", Map({{"url", EncodableValue(int64_t{1} << 40)}}),
       "Invalid arguments for getConnectedServerDelay"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + flutter_standin::Describe(c.arguments));
    const Reply reply = Dart().Call(kMethods, c.method, c.arguments);
    EXPECT_EQ(reply.kind, Reply::Kind::kError);
    EXPECT_EQ(reply.error_code, "INVALID_ARGUMENTS");
    EXPECT_EQ(reply.error_message, c.message);
    EXPECT_TRUE(reply.origin.on_platform_thread);
  }
  for (const char* name : {"noSuchMethod", "StartVless", "STOPVLESS", "getcoreversion", ""}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Dart().Call(kMethods, name).kind, Reply::Kind::kNotImplemented);
  }
  const Reply initialized = Dart().Call(kMethods, "initializeVless", Map({}));
  EXPECT_EQ(initialized.kind, Reply::Kind::kSuccess);
  EXPECT_EQ(initialized.value, EncodableValue(false));
}

TEST_F(PluginAppTest, RegistrationFoundTheViewAndTheDelegate) {
  const std::vector<std::string> log = testing::ReadTunnelLogMessages();
  const std::string view =
      std::to_string(static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(View())));
  EXPECT_THAT(log, Contains("[plugin] Main window handle obtained: " + view));
  EXPECT_THAT(log, Contains("[plugin] Window message ID registered: " +
                            std::to_string(::RegisterWindowMessageA("TANDRIL_INVOKE_UI_CALLBACK"))));
  EXPECT_THAT(log, Contains("[plugin] Window proc delegate registered successfully"));
  EXPECT_THAT(log, Contains("[plugin] Plugin initialized"));
}

TEST_F(PluginAppTest, WorkerRepliesArriveOnThePlatformThread) {
  // stopVless answers from its worker through the UI queue: the message goes
  // to the view's top-level window, whose delegates run the reply.
  ASSERT_EQ(Dart().Listen(kEvents).kind, Reply::Kind::kSuccess);
  const std::optional<Event> initial = Dart().NextEvent(kEvents);
  ASSERT_TRUE(initial);
  EXPECT_EQ(initial->value, StatusEvent("DISCONNECTED"));

  const Reply stop = Dart().Call(kMethods, "stopVless");
  EXPECT_EQ(stop.kind, Reply::Kind::kSuccess);
  EXPECT_EQ(stop.value, EncodableValue(false));
  EXPECT_TRUE(stop.origin.on_platform_thread);
  const std::optional<Event> stopped = Dart().NextEvent(kEvents);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->value, StatusEvent("DISCONNECTED"));
  EXPECT_FALSE(stopped->origin.on_platform_thread);  // events go from the worker
  EXPECT_EQ(Dart().Cancel(kEvents).kind, Reply::Kind::kSuccess);
}

TEST_F(PluginAppTest, WithoutTheServiceTheEngineAnswersInProcess) {
  EXPECT_EQ(Dart().Call(kMethods, "getVpnTunnelState").value,
            Map({{"running", EncodableValue(false)},
                 {"tunnelReady", EncodableValue(false)},
                 {"adapterPresent", EncodableValue(false)}}));
  const bool elevated = ::IsProcessElevated();
  EXPECT_EQ(Dart().Call(kMethods, "isProcessElevated").value, EncodableValue(elevated));
  EXPECT_EQ(Dart().Call(kMethods, "requestPermission").value, EncodableValue(elevated));
  EXPECT_FALSE(ShouldUseTunnelService());
  const Reply version = Dart().Call(kMethods, "getCoreVersion");
  ASSERT_EQ(version.kind, Reply::Kind::kSuccess);
  EXPECT_THAT(testing::ReadTunnelLogMessages(),
              Contains("[plugin] getCoreVersion: " + std::get<std::string>(version.value)));
}

// Proxy mode in the plugin's own engine, with our core stand-in next to the test
// program and the test web server behind a name only the core resolves.
class ProxyApp : public PluginAppTest {
 protected:
  static void SetUpTestSuite() {
    folder_ = std::filesystem::temp_directory_path() /
              ("norvane_plugin_web_" + std::to_string(::GetCurrentProcessId()));
    std::filesystem::create_directories(folder_);
    server_ = new testing::LoopbackWebServer(folder_.wstring());
    ASSERT_TRUE(server_->Started()) << server_->failure();
    const std::string hosts =
        "probe.norvane.test:80=127.0.0.1:" + std::to_string(server_->http_port());
    ::SetEnvironmentVariableA("NORVANE_FAKE_XRAY_HOSTS", hosts.c_str());
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    ::SetEnvironmentVariableA("NORVANE_FAKE_XRAY_HOSTS", nullptr);
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  static std::filesystem::path folder_;
  static testing::LoopbackWebServer* server_;
};

constexpr char kProbeUrl[] = "http://probe.norvane.test/status/204";

std::filesystem::path ProxyApp::folder_;
testing::LoopbackWebServer* ProxyApp::server_ = nullptr;

TEST_F(ProxyApp, ASessionRunsInTheEngineHereAndItsDelaysAreMeasured) {
  // The working folder holds an "xray/xray.exe" that is no program: an
  // elevated plugin looks only in its application's folders, so it is never run.
  EXPECT_EQ(Dart().Call(kMethods, "getCoreVersion").value, EncodableValue("1.8.24"));
  ASSERT_EQ(Dart().Listen(kEvents).kind, Reply::Kind::kSuccess);
  ASSERT_TRUE(Dart().NextEvent(kEvents));
  const std::string config = ProxyConfig(testing::FreeLoopbackPort());
  const Reply start = Dart().Call(kMethods, "startVless", StartArguments(config, true));
  EXPECT_EQ(start.kind, Reply::Kind::kSuccess);
  EXPECT_TRUE(start.origin.on_platform_thread);
  EXPECT_EQ(NextLabel(), "CONNECTING");
  EXPECT_EQ(NextLabel(), "CONNECTED");

  // The session is set up on the engine's own thread after the start returned
  // (the core's start-up, then the system proxy): until then it answers -1.
  int32_t session_delay = -1;
  bool replied = true;
  (void)norvane::testing::Eventually(
      "a measured delay of the session",
      [&] {
        const Reply reply = Dart().Call(kMethods, "getConnectedServerDelay", Map({{"url", EncodableValue(kProbeUrl)}}));
        replied = reply.kind == Reply::Kind::kSuccess;
        if (replied) session_delay = std::get<int32_t>(reply.value);
        return !replied || session_delay > 0;
      },
      std::chrono::milliseconds(10000), std::chrono::milliseconds(200));
  ASSERT_TRUE(replied);
  EXPECT_GT(session_delay, 0);
  // While the session runs, the version is the core's whole first line.
  const Reply version = Dart().Call(kMethods, "getCoreVersion");
  EXPECT_THAT(std::get<std::string>(version.value), ::testing::StartsWith("Xray 1.8.24"));

  EXPECT_EQ(Dart().Call(kMethods, "stopVless").value, EncodableValue(false));
  EXPECT_GE(SkipUntilLabel("DISCONNECTED"), 0);
  EXPECT_EQ(Dart().Cancel(kEvents).kind, Reply::Kind::kSuccess);
  while (Dart().QueuedEvents(kEvents) > 0) Dart().NextEvent(kEvents);

  const Reply config_delay =
      Dart().Call(kMethods, "getServerDelay",
                  Map({{"config", EncodableValue(ProxyConfig(testing::FreeLoopbackPort()))},
                       {"url", EncodableValue(kProbeUrl)}}));
  ASSERT_EQ(config_delay.kind, Reply::Kind::kSuccess);
  EXPECT_GT(std::get<int32_t>(config_delay.value), 0);
}

// A proxy session whose core exits by itself ends in the UI too: one
// DISCONNECTED, instead of ticks that go on saying CONNECTING.
TEST_F(ProxyApp, ASessionWhoseCoreExitsEndsWithDisconnected) {
  ASSERT_EQ(Dart().Listen(kEvents).kind, Reply::Kind::kSuccess);
  ASSERT_TRUE(Dart().NextEvent(kEvents));
  std::string config = ProxyConfig(testing::FreeLoopbackPort());
  config.insert(1, R"("fakeExitAfterMs": 2500, )");
  ASSERT_EQ(Dart().Call(kMethods, "startVless", StartArguments(config, true)).kind, Reply::Kind::kSuccess);
  EXPECT_EQ(NextLabel(), "CONNECTING");
  EXPECT_EQ(NextLabel(), "CONNECTED");
  EXPECT_GE(SkipUntilLabel("DISCONNECTED"), 0);
  EXPECT_EQ(Dart().Call(kMethods, "getVpnTunnelState").value,
            Map({{"running", EncodableValue(false)},
                 {"tunnelReady", EncodableValue(false)},
                 {"adapterPresent", EncodableValue(false)}}));
  EXPECT_EQ(Dart().Cancel(kEvents).kind, Reply::Kind::kSuccess);
  while (Dart().QueuedEvents(kEvents) > 0) Dart().NextEvent(kEvents);
}

// The dying app: a copy of this program that the next test starts with a marker
// file named in its environment. It holds a proxy session until it is killed.
// Without the marker (every ordinary run) it has nothing to do.
using DyingApp = PluginAppTest;

TEST_F(DyingApp, HoldsAProxySessionUntilItIsKilled) {
  wchar_t marker[MAX_PATH] = {};
  wchar_t port_text[16] = {};
  if (::GetEnvironmentVariableW(L"NORVANE_DYING_APP_MARKER", marker, MAX_PATH) == 0 ||
      ::GetEnvironmentVariableW(L"NORVANE_DYING_APP_PORT", port_text, 16) == 0) {
    GTEST_SKIP() << "only run as the dying app";
  }
  ASSERT_EQ(Dart().Listen(kEvents).kind, Reply::Kind::kSuccess);
  ASSERT_TRUE(Dart().NextEvent(kEvents));
  const int port = std::stoi(port_text);
  ASSERT_EQ(Dart().Call(kMethods, "startVless", StartArguments(ProxyConfig(port), true)).kind,
            Reply::Kind::kSuccess);
  EXPECT_GE(SkipUntilLabel("CONNECTED"), 0);
  // The system proxy is set on the engine's thread after the core is up.
  (void)norvane::testing::Eventually("the system proxy on the session's port", [&] {
    return proxy::testing_util::ReadProxySettings().server == L"socks=localhost:" + std::to_wstring(port);
  });
  std::ofstream(marker) << "connected\n";
  ::Sleep(120000);  // killed long before
}

// A plugin process that dies during a proxy session (killed outright: no
// clean-up) leaves the system proxy on a port nobody serves any more. Its core
// dies with it, and the next start of a session puts the user's settings back
// before it saves them, so that the session's end restores the user's proxy and
// not the dead one.
TEST_F(PluginAppTest, TheNextStartPutsBackTheProxyOfAnAppThatDied) {
  using proxy::testing_util::ProxySettings;
  using proxy::testing_util::ReadProxySettings;
  const ProxySettings before = ReadProxySettings();
  const ProxySettings users{PROXY_TYPE_PROXY, L"corp.example:8080", L"<local>"};
  ASSERT_TRUE(proxy::testing_util::WriteProxySettings(users));
  const auto users_proxy_is_back = [&] {
    const ProxySettings now = ReadProxySettings();
    return (now.flags & PROXY_TYPE_PROXY) != 0 && now.server == users.server;  // Wine keeps no bypass list
  };

  const std::filesystem::path marker = std::filesystem::temp_directory_path() /
                                       ("norvane_dying_app_" + std::to_string(::GetCurrentProcessId()));
  std::filesystem::remove(marker);
  const int port = testing::FreeLoopbackPort();
  wchar_t self[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring line = L"\"" + std::wstring(self) + L"\" --gtest_filter=DyingApp.*";
  ::SetEnvironmentVariableW(L"NORVANE_DYING_APP_MARKER", marker.c_str());
  ::SetEnvironmentVariableW(L"NORVANE_DYING_APP_PORT", std::to_wstring(port).c_str());
  // On the desktop this app was started on, whose windows live on the display the
  // test was given.
  STARTUPINFOW own{};
  own.cb = sizeof own;
  ::GetStartupInfoW(&own);
  std::wstring desktop = own.lpDesktop != nullptr ? own.lpDesktop : L"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.lpDesktop = desktop.empty() ? nullptr : desktop.data();
  PROCESS_INFORMATION info{};
  const bool started =
      ::CreateProcessW(self, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info) != FALSE;
  ::SetEnvironmentVariableW(L"NORVANE_DYING_APP_MARKER", nullptr);
  ::SetEnvironmentVariableW(L"NORVANE_DYING_APP_PORT", nullptr);
  ASSERT_TRUE(started);
  ::CloseHandle(info.hThread);
  bool connected = false;
  for (int i = 0; i < 1200 && !connected; ++i) {
    connected = std::filesystem::exists(marker);
    if (!connected && ::WaitForSingleObject(info.hProcess, 50) != WAIT_TIMEOUT) break;
  }
  ::TerminateProcess(info.hProcess, 9);
  ::WaitForSingleObject(info.hProcess, 10000);
  ::CloseHandle(info.hProcess);
  std::filesystem::remove(marker);
  ASSERT_TRUE(connected) << "the dying app never connected (desktop " << std::filesystem::path(desktop).string() << ")";

  // It left the proxy on its port, and its core is gone with it.
  EXPECT_EQ(ReadProxySettings().server, L"socks=localhost:" + std::to_wstring(port));
  EXPECT_TRUE(norvane::testing::Eventually("the core's end with the app", [&] { return !testing::Accepts(port); }));

  ASSERT_EQ(Dart().Listen(kEvents).kind, Reply::Kind::kSuccess);
  ASSERT_TRUE(Dart().NextEvent(kEvents));
  ASSERT_EQ(Dart().Call(kMethods, "startVless", StartArguments(ProxyConfig(testing::FreeLoopbackPort()), true)).kind,
            Reply::Kind::kSuccess);
  EXPECT_GE(SkipUntilLabel("CONNECTED"), 0);
  EXPECT_THAT(testing::ReadTunnelLogMessages(),
              Contains("recovery: the last proxy session ended without its cleanup; system proxy put back as it "
                       "was before"));
  EXPECT_EQ(Dart().Call(kMethods, "stopVless").value, EncodableValue(false));
  EXPECT_GE(SkipUntilLabel("DISCONNECTED"), 0);
  EXPECT_EQ(Dart().Cancel(kEvents).kind, Reply::Kind::kSuccess);
  while (Dart().QueuedEvents(kEvents) > 0) Dart().NextEvent(kEvents);
  EXPECT_TRUE(users_proxy_is_back());
  proxy::testing_util::WriteProxySettings(before);
}

TEST(Shutdown, NoThreadOfThePluginOutlivesIt) {
  flutter_runner::AddShutdownCheck("no thread of the plugin's is left", [] {
    const int left = PluginThreadCount();
    return left == 0 ? std::string() : std::to_string(left) + " left";
  });
}

// Run through norvane_run_limited: the process has no administrator rights.
using LimitedApp = PluginAppTest;

TEST_F(LimitedApp, AVpnStartOrRestartNeedsElevationAndSendsNoEvent) {
  ASSERT_FALSE(::IsProcessElevated()) << "run this suite through norvane_run_limited";
  EXPECT_EQ(Dart().Call(kMethods, "isProcessElevated").value, EncodableValue(false));
  EXPECT_EQ(Dart().Call(kMethods, "requestPermission").value, EncodableValue(false));
  ASSERT_EQ(Dart().Listen(kEvents).kind, Reply::Kind::kSuccess);
  ASSERT_TRUE(Dart().NextEvent(kEvents));  // the initial state
  for (const char* method : {"startVless", "restartVless"}) {
    SCOPED_TRACE(method);
    const Reply reply = Dart().Call(kMethods, method, StartArguments("{}"));
    EXPECT_EQ(reply.kind, Reply::Kind::kError);
    EXPECT_EQ(reply.error_code, "ELEVATION_REQUIRED");
    EXPECT_EQ(reply.error_message,
              "Administrator permission is required to create the VPN tunnel. Approve the UAC "
              "prompt when Norvane asks for elevation.");
    EXPECT_TRUE(reply.origin.on_platform_thread);
  }
  // Events are sent before replies, so none can still be on its way.
  EXPECT_EQ(Dart().QueuedEvents(kEvents), 0u);
  EXPECT_EQ(Dart().Cancel(kEvents).kind, Reply::Kind::kSuccess);
}

TEST_F(LimitedApp, AProxySessionNeedsNoElevation) {
  ASSERT_FALSE(::IsProcessElevated()) << "run this suite through norvane_run_limited";
  ASSERT_EQ(Dart().Listen(kEvents).kind, Reply::Kind::kSuccess);
  ASSERT_TRUE(Dart().NextEvent(kEvents));
  const Reply reply = Dart().Call(kMethods, "startVless",
                                  StartArguments(ProxyConfig(testing::FreeLoopbackPort()), true));
  EXPECT_EQ(reply.kind, Reply::Kind::kSuccess);
  EXPECT_EQ(NextLabel(), "CONNECTING");
  EXPECT_EQ(NextLabel(), "CONNECTED");
  EXPECT_EQ(Dart().Call(kMethods, "stopVless").value, EncodableValue(false));
  EXPECT_GE(SkipUntilLabel("DISCONNECTED"), 0);
  EXPECT_EQ(Dart().Cancel(kEvents).kind, Reply::Kind::kSuccess);
  while (Dart().QueuedEvents(kEvents) > 0) Dart().NextEvent(kEvents);
}

}  // namespace
}  // namespace norvane::plugin::wintest
