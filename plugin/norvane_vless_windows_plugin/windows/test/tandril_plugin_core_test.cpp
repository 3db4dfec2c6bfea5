// The plugin's logic against fakes: sessions through the service and in
// process, the status ticks, the workers' races with stop and with the tunnel's
// end, the UI-thread queue, and shutting down with work under way.

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core_fakes.h"
#include "installed_service_cache.h"
#include "engine/log/memory_sink.h"

namespace norvane::plugin::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kConfig[] =
    R"({"inbounds":[{"tag":"socks","port":10808,"protocol":"socks"}],"outbounds":[]})";
constexpr char kEmDash[] = "\xE2\x80\x94";

const std::vector<std::string> kConnecting = {"0", "0", "0", "0", "0", "CONNECTING"};
const std::vector<std::string> kDisconnected = {"0", "0", "0", "0", "0", "DISCONNECTED"};

std::size_t CountOf(const std::vector<std::string>& items, const std::string& item) {
  return static_cast<std::size_t>(std::count(items.begin(), items.end(), item));
}

// Threads of this process, from /proc.
std::size_t ThreadCount() {
  std::size_t count = 0;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
    ::closedir(dir);
  }
  return count;
}

ipc::StatusPayload Status(bool running, bool tunnel, std::int64_t up, std::int64_t down) {
  ipc::StatusPayload status;
  status.running = running;
  status.tunnel = tunnel;
  status.up = up;
  status.down = down;
  return status;
}

EncodableValue StartArguments(bool proxy_only = false) {
  return Map({{"remark", EncodableValue("r")},
              {"config", EncodableValue(kConfig)},
              {"proxy_only", EncodableValue(proxy_only)}});
}

class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override { Make(); }
  void TearDown() override {
    if (core_) core_->Close();
    ui_.Attach(nullptr);
  }

  // A long period: the timer ticks once when it starts, later ticks are the
  // test's own UpdateStatus calls.
  void Make(std::chrono::nanoseconds period = std::chrono::hours(1)) {
    if (core_) {
      core_->Close();
      ui_.Attach(nullptr);
      core_.reset();
    }
    TandrilPluginCore::Options options;
    options.status_period = period;
    core_ = std::make_unique<TandrilPluginCore>(backends_, ui_, options);
    core_->SetUiCallbackMessage(FakeUiThread::kMessage);
    ui_.Attach(core_.get());
  }

  std::shared_ptr<ReplyBox> Invoke(const std::string& method,
                                   const EncodableValue& arguments = EncodableValue()) {
    auto box = std::make_shared<ReplyBox>();
    flutter::MethodCall<EncodableValue> call(method, std::make_unique<EncodableValue>(arguments));
    core_->HandleMethodCall(call, std::make_unique<FakeResult>(box));
    return box;
  }
  Reply Call(const std::string& method, const EncodableValue& arguments = EncodableValue()) {
    std::optional<Reply> reply = Invoke(method, arguments)->Wait();
    return reply ? *reply : Reply{};
  }

  // Listens and takes the initial event away.
  void Listen() {
    core_->OnStatusListen(std::make_unique<FakeSink>(events_));
    ASSERT_TRUE(events_->WaitFor(1));
    events_->Clear();
  }

  // A VPN-mode session through the service, up and ticking once.
  void ConnectThroughService() {
    backends_.service_installed = true;
    backends_.SetStatus(Status(true, true, 300, 700));
    const Reply reply = Call("startVless", StartArguments());
    ASSERT_EQ(reply.kind, Reply::Kind::kSuccess);
    ASSERT_TRUE(events_->WaitFor(2));  // CONNECTING and the first tick
  }

  log::ScopedMemorySink log_;
  FakeBackends backends_;
  FakeUiThread ui_;
  std::shared_ptr<EventLog> events_ = std::make_shared<EventLog>();
  std::unique_ptr<TandrilPluginCore> core_;
};

// ---------------------------------------------------------------- Sessions

TEST_F(CoreTest, AServiceSessionRepliesOnTheUiThreadThenTicksWithTheServicesCounters) {
  Listen();
  backends_.service_installed = true;
  backends_.SetStatus(Status(true, true, 300, 700));
  const Reply reply = Call("startVless", StartArguments());
  EXPECT_EQ(reply.kind, Reply::Kind::kSuccess);
  EXPECT_EQ(reply.value, EncodableValue(false));
  EXPECT_EQ(reply.thread, ui_.id());

  ASSERT_TRUE(events_->WaitFor(2));
  backends_.SetStatus(Status(true, true, 400, 950));
  core_->UpdateStatus();
  EXPECT_THAT(events_->All(),
              ElementsAre(kConnecting,
                          std::vector<std::string>{"0", "300", "700", "300", "700", "CONNECTED"},
                          std::vector<std::string>{"0", "100", "250", "400", "950", "CONNECTED"}));
  EXPECT_THAT(backends_.Calls(), Contains(std::string("service.Start vpn ") + kConfig));
  EXPECT_EQ(backends_.Count("engine.Start vpn " + std::string(kConfig)), 0u);
  EXPECT_EQ(core_->session_socks_port(), 10808);
  EXPECT_THAT(log_->TunnelLines(), Contains("probe: session socks port = 10808"));
  // Two ticks with the same label: the tunnel log keeps the first one's lines
  // (the next ones once a minute), the console gets both.
  const std::vector<std::string> lines = log_->TunnelLines();
  auto starting = [&](const std::string& prefix) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  };
  EXPECT_EQ(starting("[plugin] UpdateStatus: duration="), 1);
  EXPECT_EQ(starting("[plugin] Status sent successfully: [0, 300, 700, 300, 700, CONNECTED]"), 1);
  EXPECT_EQ(starting("[plugin] Status sent successfully: [0, 100,"), 0);
  EXPECT_THAT(log_->TakeOutput(), ::testing::HasSubstr("[Tandril] Status sent successfully: [0, 100, 250, 400, 950, CONNECTED]\n"));
}

// Without a usable SOCKS inbound the tunnel serves one of its own, on a port this
// side cannot know: no probe may guess one.
TEST_F(CoreTest, ATunnelWithASocksInboundOfItsOwnHasNoKnownPort) {
  backends_.service_installed = true;
  backends_.SetStatus(Status(true, true, 0, 0));
  const std::string config = R"({"inbounds": [{"protocol": "http", "port": 8080}], "outbounds": []})";
  const Reply reply = Call("startVless", Map({{"remark", EncodableValue("r")},
                                              {"config", EncodableValue(config)},
                                              {"proxy_only", EncodableValue(false)}}));
  EXPECT_EQ(reply.kind, Reply::Kind::kSuccess);
  EXPECT_EQ(core_->session_socks_port(), 0);
  EXPECT_THAT(log_->TunnelLines(),
              Contains("probe: session socks port unknown (the tunnel serves a SOCKS inbound of its own)"));
}

TEST_F(CoreTest, TheBlockedApplicationsGoIntoTheConfigurationThatIsStarted) {
  struct Case {
    const char* name;
    EncodableValue blocked_apps;
    std::string started;
  };
  const std::string config = kConfig;
  const Case cases[] = {
      {"names of paths, others skipped",
       EncodableValue(EncodableList{EncodableValue("C:\\Apps\\game.exe"), EncodableValue(7),
                                    EncodableValue(""), EncodableValue("dir/a\"b.exe"),
                                    EncodableValue("C:\\Apps\\")}),
       R"({"__norvane_blocked_apps":["game.exe","a\"b.exe"],)" + config.substr(1)},
      {"not a list", EncodableValue("game.exe"), config},
      {"nothing usable", EncodableValue(EncodableList{EncodableValue(1)}), config},
  };
  backends_.service_installed = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    backends_.ClearCalls();
    const Reply reply = Call("startVless", Map({{"remark", EncodableValue("r")},
                                                {"config", EncodableValue(kConfig)},
                                                {"blocked_apps", c.blocked_apps}}));
    EXPECT_EQ(reply.value, EncodableValue(false));
    EXPECT_THAT(backends_.Calls(), Contains("service.Start vpn " + c.started));
  }
}

TEST_F(CoreTest, AStopDuringAConnectMakesTheConnectUndoItsStart) {
  Listen();
  backends_.service_installed = true;
  backends_.service_start_hold.Arm();
  auto connect = Invoke("startVless", StartArguments());
  ASSERT_TRUE(backends_.service_start_hold.WaitEntered());

  const Reply stop = Call("stopVless");
  EXPECT_EQ(stop.value, EncodableValue(false));
  backends_.service_start_hold.Release();
  const std::optional<Reply> connected = connect->Wait();
  ASSERT_TRUE(connected);
  EXPECT_EQ(connected->kind, Reply::Kind::kSuccess);
  EXPECT_EQ(connected->value, EncodableValue(false));
  EXPECT_EQ(connected->thread, ui_.id());

  EXPECT_FALSE(core_->is_running());
  EXPECT_EQ(backends_.Count("service.Stop"), 2u);  // the stop's and the undo's
  EXPECT_THAT(events_->All(), ElementsAre(kConnecting, kDisconnected, kDisconnected));
  EXPECT_THAT(log_->TunnelLines(),
              Contains("[plugin] Start aborted: disconnect requested during connect"));
}

TEST_F(CoreTest, AFailedStartRepliesItsTextOrTheFallback) {
  struct Case {
    const char* method;
    const char* error;
    const char* expected;
  };
  const Case cases[] = {
      {"startVless", "", "Could not start VPN. Ensure the xray folder is next to norvane.exe."},
      {"startVless", "VPN service is unavailable.", "VPN service is unavailable."},
      {"restartVless", "", "Could not restart VPN."},
  };
  Listen();
  backends_.service_installed = true;
  backends_.service_start_ok = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " / " + c.error);
    events_->Clear();
    log_->TakeTunnelLines();
    backends_.SetStartError(c.error);
    const Reply reply = Call(c.method, StartArguments());
    EXPECT_EQ(reply.kind, Reply::Kind::kError);
    EXPECT_EQ(reply.code, "START_FAILED");
    EXPECT_EQ(reply.message, c.expected);
    EXPECT_THAT(events_->All(), ElementsAre(kConnecting, kDisconnected));
    EXPECT_FALSE(core_->is_running());
    const std::vector<std::string> lines = log_->TakeTunnelLines();
    EXPECT_EQ(CountOf(lines, std::string("[plugin] Xray failed to start: ") + c.error),
              std::string(c.method) == "startVless" ? 1u : 0u);
  }
}

// A configuration the service's pipe cannot carry is refused before anything
// starts, and a restart keeps the running session; the engine in this process
// has no such limit.
TEST_F(CoreTest, AConfigurationTooLargeForTheServiceIsRefusedFirst) {
  Listen();
  ConnectThroughService();
  events_->Clear();
  backends_.ClearCalls();
  const std::string big = "{" + std::string(ipc::kMaxConfigBytes, ' ') + "}";
  for (const char* method : {"startVless", "restartVless"}) {
    SCOPED_TRACE(method);
    const Reply reply = Call(method, Map({{"remark", EncodableValue("r")}, {"config", EncodableValue(big)}}));
    EXPECT_EQ(reply.kind, Reply::Kind::kError);
    EXPECT_EQ(reply.code, "CONFIG_TOO_LARGE");
    EXPECT_EQ(reply.message, "The configuration is 16.0 MiB; the largest the tunnel service accepts is 15.9 MiB.");
  }
  // Status ticks go on; nothing was started, stopped or announced.
  EXPECT_THAT(events_->All(), Not(Contains(kConnecting)));
  EXPECT_THAT(backends_.Calls(), Not(Contains(HasSubstr("Start"))));
  EXPECT_THAT(backends_.Calls(), Not(Contains(HasSubstr("Stop"))));
  EXPECT_TRUE(core_->is_running());

  backends_.service_installed = false;
  backends_.elevated = true;
  EXPECT_EQ(Call("startVless", Map({{"remark", EncodableValue("r")}, {"config", EncodableValue(big)}})).kind,
            Reply::Kind::kSuccess);
}

TEST_F(CoreTest, WithoutTheServiceAVpnStartNeedsElevation) {
  Listen();
  const Reply start = Call("startVless", StartArguments());
  EXPECT_EQ(start.code, "ELEVATION_REQUIRED");
  EXPECT_EQ(start.message, kElevationRequiredMessage);
  const Reply restart = Call("restartVless", StartArguments());
  EXPECT_EQ(restart.code, "ELEVATION_REQUIRED");
  EXPECT_TRUE(events_->All().empty());
  // The restart stopped the tunnel before it found it could not start one.
  EXPECT_THAT(backends_.Calls(), ElementsAre("engine.Stop"));

  backends_.elevated = true;
  EXPECT_EQ(Call("startVless", StartArguments()).value, EncodableValue(false));
  EXPECT_THAT(backends_.Calls(), Contains(std::string("engine.Start vpn ") + kConfig));
  EXPECT_TRUE(core_->is_running());
}

TEST_F(CoreTest, ProxySessionsRunInThePluginsProcessEvenWithTheServiceInstalled) {
  Listen();
  ConnectThroughService();
  // The service's VPN session is probed through its SOCKS port.
  EXPECT_EQ(Call("getConnectedServerDelay", Map({{"url", EncodableValue("http://t/")}})).value,
            EncodableValue(-1));
  EXPECT_THAT(log_->TunnelLines(), Contains("probe: FAILED socks=10808 url=http://t/"));

  backends_.ClearCalls();
  events_->Clear();
  backends_.engine_up = 5;
  backends_.engine_down = 6;
  backends_.engine_ready = true;
  const Reply proxy = Call("startVless", StartArguments(true));  // not elevated
  EXPECT_EQ(proxy.value, EncodableValue(false));
  ASSERT_TRUE(events_->WaitFor(2));
  // The service's session is stopped before the new one starts here.
  const std::vector<std::string> calls = backends_.Calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0], "service.Stop");
  EXPECT_EQ(calls[1], std::string("engine.Start proxy ") + kConfig);
  EXPECT_THAT(events_->All()[1],
              ElementsAre("0", "5", "6", "5", "6", "CONNECTED"));  // counters start afresh

  backends_.ClearCalls();
  const Reply state = Call("getVpnTunnelState");
  EXPECT_EQ(state.value, Map({{"running", EncodableValue(true)},
                              {"tunnelReady", EncodableValue(true)},
                              {"adapterPresent", EncodableValue(true)}}));
  EXPECT_EQ(Call("getConnectedServerDelay", Map({{"url", EncodableValue("http://t/")}})).value,
            EncodableValue(31));
  EXPECT_EQ(Call("stopVless").value, EncodableValue(false));
  EXPECT_THAT(backends_.Calls(),
              ElementsAre("engine.IsTunnelReady", "engine.IsAdapterPresent",
                          "engine.MeasureDelay http://t/", "engine.Stop"));

  // With no session left, a VPN start goes to the service again.
  backends_.ClearCalls();
  EXPECT_EQ(Call("startVless", StartArguments()).value, EncodableValue(false));
  EXPECT_EQ(backends_.Calls().front(), std::string("service.Start vpn ") + kConfig);
  // A proxy start that fails leaves nothing here: the state is the service's again.
  backends_.engine_start_ok = false;
  EXPECT_EQ(Call("startVless", StartArguments(true)).code, "START_FAILED");
  backends_.ClearCalls();
  Call("getVpnTunnelState");
  EXPECT_THAT(backends_.Calls(), ElementsAre("service.Status"));
}

TEST_F(CoreTest, AProxyStartEndsATunnelTheServiceCarriesFromBeforeThePlugin) {
  // A fresh plugin knows of no session; the service may still carry one that
  // outlived the last UI. The stop of the proxy session leaves the service's
  // network settings alone; without the service it cleans up as a VPN stop does.
  struct Case {
    bool installed;
    std::optional<ipc::StatusPayload> status;
    std::vector<std::string> calls;
  };
  const std::string start = std::string("engine.Start proxy ") + kConfig;
  const Case cases[] = {
      {true, Status(true, true, 1, 2), {"service.Status", "service.Stop", start, "engine.Stop"}},
      {true, Status(false, false, 0, 0), {"service.Status", start, "engine.Stop"}},
      {true, std::nullopt, {"service.Status", start, "engine.Stop"}},
      {false, std::nullopt, {start, "engine.Stop", "engine.ForceCleanup"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.calls));
    Make();
    backends_.ClearCalls();
    backends_.service_installed = c.installed;
    backends_.SetStatus(c.status);
    EXPECT_EQ(Call("startVless", StartArguments(true)).value, EncodableValue(false));
    EXPECT_EQ(Call("stopVless").value, EncodableValue(false));
    std::vector<std::string> calls = backends_.Calls();
    calls.erase(std::remove(calls.begin(), calls.end(), "engine.IsTunnelReady"), calls.end());
    EXPECT_EQ(calls, c.calls);
  }
}

TEST_F(CoreTest, AFailedStatusQueryKeepsTheTotalsAndNotRunningEndsTheSession) {
  Listen();
  ConnectThroughService();
  events_->Clear();

  backends_.SetStatus(std::nullopt);
  core_->UpdateStatus();
  backends_.SetStatus(Status(true, true, 400, 950));
  core_->UpdateStatus();
  backends_.SetStatus(Status(false, false, 0, 0));
  core_->UpdateStatus();
  core_->UpdateStatus();  // no session any more: nothing is asked or sent
  EXPECT_THAT(events_->All(),
              ElementsAre(std::vector<std::string>{"0", "0", "0", "300", "700", "CONNECTING"},
                          std::vector<std::string>{"0", "100", "250", "400", "950", "CONNECTED"},
                          kDisconnected));
  EXPECT_FALSE(core_->is_running());
}

TEST_F(CoreTest, AnUnexpectedEndOfTheInProcessTunnelSendsOneDisconnected) {
  Listen();
  backends_.elevated = true;
  ASSERT_EQ(Call("startVless", StartArguments()).value, EncodableValue(false));
  ASSERT_TRUE(events_->WaitFor(2));
  events_->Clear();

  backends_.EndEngineTunnel();
  backends_.EndEngineTunnel();
  EXPECT_THAT(events_->All(), ElementsAre(kDisconnected));
  EXPECT_FALSE(core_->is_running());
  EXPECT_EQ(CountOf(log_->TunnelLines(),
                    std::string("[plugin] VPN worker exited unexpectedly ") + kEmDash +
                        " notifying Flutter"),
            1u);

  // After a stop the same notification is the stop's own echo.
  ASSERT_EQ(Call("startVless", StartArguments()).value, EncodableValue(false));
  ASSERT_EQ(Call("stopVless").value, EncodableValue(false));
  events_->Clear();
  backends_.EndEngineTunnel();
  EXPECT_TRUE(events_->All().empty());
}

TEST_F(CoreTest, AnInProcessTunnelThatEndsDuringItsStartIsAFailedStart) {
  Listen();
  backends_.elevated = true;
  backends_.during_engine_start = [this] { backends_.EndEngineTunnel(); };
  for (const char* method : {"startVless", "restartVless"}) {
    SCOPED_TRACE(method);
    events_->Clear();
    backends_.ClearCalls();
    const Reply reply = Call(method, StartArguments());
    EXPECT_EQ(reply.code, "START_FAILED");
    EXPECT_EQ(reply.message, kEndedWhileConnectingError);
    EXPECT_FALSE(core_->is_running());
    EXPECT_THAT(events_->All(), ElementsAre(kConnecting, kDisconnected));
    EXPECT_EQ(backends_.Calls().back(), "engine.Stop");
  }

  // The end of the session a start replaces belongs to that session.
  backends_.during_engine_start = nullptr;
  events_->Clear();
  ASSERT_EQ(Call("startVless", StartArguments()).value, EncodableValue(false));
  ASSERT_TRUE(events_->WaitFor(2));
  events_->Clear();
  backends_.during_engine_start = [this] { backends_.EndEngineTunnel(); };
  EXPECT_EQ(Call("startVless", StartArguments()).value, EncodableValue(false));
  EXPECT_TRUE(core_->is_running());
  ASSERT_TRUE(events_->WaitFor(3));
  EXPECT_EQ(events_->Labels(),
            (std::vector<std::string>{"CONNECTING", "DISCONNECTED", "CONNECTING"}));
}

TEST_F(CoreTest, ARestartKeepsTheSessionsSocksPortAndWritesItsOwnLines) {
  Listen();
  backends_.elevated = true;
  ASSERT_EQ(Call("startVless", StartArguments()).value, EncodableValue(false));
  ASSERT_EQ(core_->session_socks_port(), 10808);
  log_->TakeTunnelLines();

  // Unlike a connect's, a restart's failed start leaves the port to the session.
  backends_.during_engine_start = [this] { backends_.EndEngineTunnel(); };
  EXPECT_EQ(Call("restartVless", StartArguments()).code, "START_FAILED");
  backends_.during_engine_start = nullptr;
  EXPECT_EQ(Call("restartVless", StartArguments()).value, EncodableValue(false));
  EXPECT_EQ(core_->session_socks_port(), 10808);

  backends_.engine_start_hold.Arm();
  auto restart = Invoke("restartVless", StartArguments());
  ASSERT_TRUE(backends_.engine_start_hold.WaitEntered());
  EXPECT_EQ(Call("stopVless").value, EncodableValue(false));
  backends_.engine_start_hold.Release();
  const std::optional<Reply> restarted = restart->Wait();
  ASSERT_TRUE(restarted);
  EXPECT_EQ(restarted->value, EncodableValue(false));
  EXPECT_FALSE(core_->is_running());

  const std::vector<std::string> lines = log_->TakeTunnelLines();
  EXPECT_EQ(CountOf(lines, "[plugin] Restarting Xray (stop + start)..."), 3u);
  EXPECT_EQ(CountOf(lines, "[plugin] Restart aborted: disconnect requested during restart"), 1u);
  for (const char* connect_only : {"[plugin] Xray started successfully",
                                   "[plugin] Start aborted: disconnect requested during connect",
                                   "probe: session socks port = 10808"}) {
    EXPECT_THAT(lines, Not(Contains(connect_only)));
  }
}

TEST_F(CoreTest, TheStatusTimerIsStartedAndStoppedFromManyThreadsAtOnce) {
  Make(std::chrono::milliseconds(1));
  Listen();
  ConnectThroughService();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 50; ++i) {
        if ((i + t) % 2 == 0) {
          core_->StartStatusTimer();
        } else {
          core_->StopStatusTimer();
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  core_->StopStatusTimer();
  const std::size_t events = events_->All().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(events_->All().size(), events);  // stopped means stopped
}

// ---------------------------------------------------------------- Method results

TEST(InstalledServiceCache, AsksOnceAMinuteOrAfterAFailedExchange) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  int asked = 0;
  bool installed = true;
  InstalledServiceCache cache([&] { return ++asked, installed; }, [&] { return now; });
  for (int tick = 0; tick < 60; ++tick, now += std::chrono::seconds(1)) EXPECT_TRUE(cache.Get());
  EXPECT_EQ(asked, 1);
  installed = false;  // removed meanwhile: seen at the minute
  EXPECT_FALSE(cache.Get());
  EXPECT_EQ(asked, 2);
  installed = true;
  cache.Invalidate();  // an exchange failed: asked again at once
  EXPECT_TRUE(cache.Get());
  EXPECT_TRUE(cache.Get());
  EXPECT_EQ(asked, 3);
}

TEST_F(CoreTest, TunnelStateFollowsTheCarrier) {
  // The service answering running 0 and tunnel 1: the adapter counts as present.
  backends_.service_installed = true;
  backends_.SetStatus(Status(false, true, 0, 0));
  EXPECT_EQ(Call("getVpnTunnelState").value,
            Map({{"running", EncodableValue(false)},
                 {"tunnelReady", EncodableValue(true)},
                 {"adapterPresent", EncodableValue(true)}}));
  // Not answering: the plugin's own flag and nothing else.
  backends_.SetStatus(std::nullopt);
  EXPECT_EQ(Call("getVpnTunnelState").value,
            Map({{"running", EncodableValue(false)},
                 {"tunnelReady", EncodableValue(false)},
                 {"adapterPresent", EncodableValue(false)}}));
  // No service, no session: the engine is asked about the adapter only.
  backends_.service_installed = false;
  backends_.ClearCalls();
  EXPECT_EQ(Call("getVpnTunnelState").value,
            Map({{"running", EncodableValue(false)},
                 {"tunnelReady", EncodableValue(false)},
                 {"adapterPresent", EncodableValue(true)}}));
  EXPECT_THAT(backends_.Calls(), ElementsAre("engine.IsAdapterPresent"));
}

TEST_F(CoreTest, ElevationMethods) {
  struct Case {
    bool installed;
    bool elevated;
    bool restart_ok;
    const char* method;
    Reply::Kind kind;
    EncodableValue value;
    const char* code;
    std::size_t restarts;
  };
  const Case cases[] = {
      {true, false, false, "requestPermission", Reply::Kind::kSuccess, EncodableValue(true), "", 0},
      {false, false, false, "requestPermission", Reply::Kind::kSuccess, EncodableValue(false), "", 0},
      {false, true, false, "isProcessElevated", Reply::Kind::kSuccess, EncodableValue(true), "", 0},
      {false, true, false, "requestElevationRestart", Reply::Kind::kSuccess, EncodableValue(true), "", 0},
      {false, false, true, "requestElevationRestart", Reply::Kind::kSuccess, EncodableValue(true), "", 1},
      {false, false, false, "requestElevationRestart", Reply::Kind::kError, EncodableValue(),
       "ELEVATION_DENIED", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + (c.installed ? " installed" : "") +
                 (c.elevated ? " elevated" : ""));
    backends_.ClearCalls();
    backends_.service_installed = c.installed;
    backends_.elevated = c.elevated;
    backends_.elevation_restart_ok = c.restart_ok;
    const Reply reply = Call(c.method);
    EXPECT_EQ(reply.kind, c.kind);
    EXPECT_EQ(reply.value, c.value);
    EXPECT_EQ(reply.code, c.code);
    if (reply.kind == Reply::Kind::kError) EXPECT_EQ(reply.message, kElevationDeniedMessage);
    EXPECT_EQ(backends_.Count("RequestElevationRestart"), c.restarts);
  }
}

TEST_F(CoreTest, ListeningGetsTheCurrentStateAndCancellingDropsEvents) {
  core_->OnStatusListen(std::make_unique<FakeSink>(events_));
  EXPECT_THAT(events_->All(), ElementsAre(kDisconnected));
  core_->OnStatusCancel();
  core_->SendStatusToUI({EncodableValue("x")});
  EXPECT_THAT(log_->TunnelLines(),
              Contains("[plugin] Warning: status_sink_ is null, cannot send status"));
  auto second = std::make_shared<EventLog>();
  core_->OnStatusListen(std::make_unique<FakeSink>(second));
  core_->SendStatusToUI({EncodableValue("a"), EncodableValue(1)});
  EXPECT_THAT(events_->All(), ElementsAre(kDisconnected));
  EXPECT_THAT(second->All(), ElementsAre(kDisconnected, std::vector<std::string>{"a", "?"}));
  EXPECT_THAT(log_->TunnelLines(), Contains("[plugin] Status sent successfully: [a, ?]"));
}

// ---------------------------------------------------------------- UI dispatch

TEST_F(CoreTest, TasksFromThreeThreadsRunOnTheFirstMessageInQueueOrder) {
  ui_.Pause();
  std::mutex mutex;
  std::vector<int> ran;
  std::vector<std::thread::id> ran_on;
  for (int i = 0; i < 3; ++i) {
    std::thread([&, i] {
      core_->RunOnUIThread([&, i] {
        std::lock_guard<std::mutex> lock(mutex);
        ran.push_back(i);
        ran_on.push_back(std::this_thread::get_id());
      });
    }).join();
  }
  EXPECT_EQ(ui_.Posted(), 3u);
  log_->TakeTunnelLines();
  ui_.Resume();
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (log_->TunnelLines().size() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const std::string line = "[plugin] Window proc delegate called for message " +
                           std::to_string(FakeUiThread::kMessage) + ", executing ";
  EXPECT_THAT(log_->TunnelLines(),
              ElementsAre(line + "3 tasks", line + "0 tasks", line + "0 tasks"));
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_THAT(ran, ElementsAre(0, 1, 2));
  EXPECT_THAT(ran_on, ElementsAre(ui_.id(), ui_.id(), ui_.id()));
}

TEST_F(CoreTest, AThrowingTaskIsLoggedAndTheNextOneRuns) {
  ui_.Pause();
  std::atomic<bool> last_ran{false};
  core_->RunOnUIThread([] { throw std::runtime_error("boom"); });
  core_->RunOnUIThread(std::function<void()>());
  core_->RunOnUIThread([&] { last_ran = true; });
  ui_.Resume();
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!last_ran && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(last_ran);
  const std::vector<std::string> lines = log_->TunnelLines();
  EXPECT_THAT(lines, Contains("[plugin] Exception in UI callback: boom"));
  EXPECT_THAT(lines, Contains("[plugin] Unknown exception in UI callback"));
}

TEST_F(CoreTest, WithoutAPostTheTaskRunsAtOnceOnTheCallingThread) {
  struct Case {
    const char* name;
    std::uint32_t message;
    UiMessagePoster::Outcome outcome;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"no message number", 0, UiMessagePoster::Outcome::kPosted, {}},
      {"no window", FakeUiThread::kMessage, UiMessagePoster::Outcome::kNoTarget, {}},
      {"post failed", FakeUiThread::kMessage, UiMessagePoster::Outcome::kFailed,
       {std::string("[plugin] Error: PostMessage failed with error: 1400 ") + kEmDash +
        " running callback inline"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_->TakeTunnelLines();
    core_->SetUiCallbackMessage(c.message);
    ui_.next_outcome = c.outcome;
    ui_.failure_code = 1400;
    std::thread::id ran_on;
    core_->RunOnUIThread([&] { ran_on = std::this_thread::get_id(); });
    EXPECT_EQ(ran_on, std::this_thread::get_id());
    EXPECT_EQ(log_->TakeTunnelLines(), c.lines);
  }
  EXPECT_EQ(ui_.Posted(), 0u);
}

TEST_F(CoreTest, OtherMessagesAreLeftToTheWindowProcedure) {
  ui_.Pause();
  std::atomic<bool> ran{false};
  core_->RunOnUIThread([&] { ran = true; });
  EXPECT_FALSE(core_->HandleUiCallbackMessage(FakeUiThread::kMessage + 1));
  EXPECT_FALSE(ran);
  EXPECT_TRUE(core_->HandleUiCallbackMessage(FakeUiThread::kMessage));
  EXPECT_TRUE(ran);
  ui_.Resume();
}

// ---------------------------------------------------------------- Failures and shutdown

TEST_F(CoreTest, ExceptionsInWorkersAndTheSinkAreCaughtAndAnswered) {
  Listen();
  backends_.service_installed = true;
  backends_.during_service_start = [] { throw std::runtime_error("pipe exploded"); };
  const Reply reply = Call("startVless", StartArguments());
  EXPECT_EQ(reply.kind, Reply::Kind::kError);
  EXPECT_EQ(reply.code, "INTERNAL_ERROR");
  EXPECT_EQ(reply.message, "pipe exploded");
  EXPECT_EQ(reply.thread, ui_.id());
  EXPECT_THAT(log_->TunnelLines(),
              Contains("[plugin] Exception in startVless worker: pipe exploded"));

  events_->throw_on_send = true;
  core_->SendStatusToUI({EncodableValue("x")});
  EXPECT_THAT(log_->TunnelLines(), Contains("[plugin] Error sending status: sink refused"));
}

TEST_F(CoreTest, ClosingWhileTheTimerRunsAndAWorkerIsMidConnectLeavesNoThread) {
  Make(std::chrono::milliseconds(5));
  Listen();
  const std::size_t threads_before = ThreadCount();
  ConnectThroughService();
  backends_.service_start_hold.Arm();
  auto second = Invoke("startVless", StartArguments());
  ASSERT_TRUE(backends_.service_start_hold.WaitEntered());
  EXPECT_GT(ThreadCount(), threads_before);

  std::thread release([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    backends_.service_start_hold.Release();
  });
  core_->Close();
  release.join();

  EXPECT_EQ(ThreadCount(), threads_before);
  EXPECT_FALSE(backends_.HasExitCallback());
  // The connect's reply found the UI going: dropped, not sent from its thread.
  const std::optional<Reply> dropped = second->Wait(std::chrono::milliseconds(0));
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->kind, Reply::Kind::kDropped);
  const std::vector<std::string> calls = backends_.Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), "engine.Shutdown");
  EXPECT_THAT(calls, Not(Contains("service.Stop")));  // the service's tunnel outlives the UI
}

}  // namespace
}  // namespace norvane::plugin::testing
