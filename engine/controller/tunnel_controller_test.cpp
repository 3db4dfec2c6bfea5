#include "engine/controller/tunnel_controller.h"

#include <gtest/gtest.h>

#include "engine/log/memory_sink.h"
#include "testing/fakes/fake_mode_services.h"

#include <atomic>
#include <thread>
#include <vector>

namespace norvane::controller {
namespace {

using testing::Calls;
using testing::FakeProxy;
using testing::FakeVpn;
using testing::Fixture;

TEST(LooksLikeJson, FirstCharacterAfterTheFourBlanks) {
  const struct {
    std::string text;
    bool ok;
  } cases[] = {
      {"", false},         {" \t\r\n", false},     {" \n\t[1]", true},  {"{}", true},
      {"\f{}", false},     {"\xEF\xBB\xBF{}", false}, {"x{}", false}, {"\v{", false},
      {std::string("\0{", 2), false},
  };
  for (const auto& c : cases) EXPECT_EQ(LooksLikeJson(c.text), c.ok) << c.text;
}

TEST(TunnelController, VpnStartSucceedsAndStatusGoesToVpn) {
  Fixture f;
  std::string error = "untouched";
  ASSERT_TRUE(f.controller.Start("{\"a\":1}", false, &error));
  EXPECT_EQ(error, "untouched");
  EXPECT_TRUE(f.controller.IsRunning());
  EXPECT_FALSE(f.controller.IsTunnelReady());
  f.vpn->tunnel_ready = true;
  EXPECT_TRUE(f.controller.IsTunnelReady());
  EXPECT_TRUE(f.controller.IsAdapterPresent());
  std::int64_t up = -1, down = -1;
  f.controller.GetTrafficStats(up, down);
  EXPECT_EQ(up, 11);
  EXPECT_EQ(down, 22);
  EXPECT_EQ(f.controller.MeasureDelay("u"), 42);
  EXPECT_EQ(f.controller.MeasureConfigDelay("{}", "u"), 8);
  EXPECT_EQ(f.controller.GetCoreVersion(), "Xray 1.8.4");
}

TEST(TunnelController, ProxyModeAnswersFromTheProxyAndTheRunningFlag) {
  Fixture f;
  ASSERT_TRUE(f.controller.Start("[]", true));
  EXPECT_TRUE(f.controller.IsTunnelReady());
  EXPECT_FALSE(f.controller.IsAdapterPresent());
  std::int64_t up = 0, down = 0;
  f.controller.GetTrafficStats(up, down);
  EXPECT_EQ(up, 33);
  EXPECT_EQ(down, 44);
  EXPECT_EQ(f.controller.MeasureDelay("u"), 7);
  f.controller.Stop();
  EXPECT_FALSE(f.controller.IsTunnelReady());
  EXPECT_EQ(f.calls.log, (std::vector<std::string>{"proxy.Start []", "proxy.Stop"}));
}

TEST(TunnelController, ProxySessionThatEndedByItselfIsNeitherRunningNorReady) {
  Fixture f;
  int exits = 0;
  f.controller.SetExitCallback([&] { ++exits; });
  ASSERT_TRUE(f.controller.Start("{}", true));
  EXPECT_TRUE(f.controller.IsRunning());
  f.proxy->session_running = false;  // its core died
  f.proxy->end();
  EXPECT_EQ(exits, 1);  // the session's end reaches whoever shows it
  EXPECT_FALSE(f.controller.IsRunning());
  EXPECT_FALSE(f.controller.IsTunnelReady());
  // Nothing runs, so the next start stops nothing (the proxy's own Start reaps
  // the ended session).
  ASSERT_TRUE(f.controller.Start("[]", true));
  EXPECT_TRUE(f.controller.IsTunnelReady());
  EXPECT_EQ(f.calls.log, (std::vector<std::string>{"proxy.Start {}", "proxy.Start []"}));
}

TEST(TunnelController, FailedStartsReportTheirTexts) {
  Fixture f;
  std::string error;
  EXPECT_FALSE(f.controller.Start("  ", false, &error));
  EXPECT_EQ(error, kInvalidConfigError);
  f.vpn->start_error = "xray.exe not found.";
  EXPECT_FALSE(f.controller.Start("{}", false, &error));
  EXPECT_EQ(error, "xray.exe not found.");
  f.proxy->start_ok = false;
  EXPECT_FALSE(f.controller.Start("{}", true, &error));
  EXPECT_EQ(error, kProxyStartError);
  EXPECT_FALSE(f.controller.IsRunning());
}

TEST(TunnelController, InvalidConfigStopsTheRunningTunnelAndKeepsItsMode) {
  Fixture f;
  ASSERT_TRUE(f.controller.Start("{}", true));
  std::string error;
  EXPECT_FALSE(f.controller.Start("nope", false, &error));
  EXPECT_EQ(error, kInvalidConfigError);
  EXPECT_FALSE(f.controller.IsRunning());
  // The mode stays proxy, so the next stop still goes to the proxy service.
  f.controller.Stop();
  EXPECT_EQ(f.calls.log,
            (std::vector<std::string>{"proxy.Start {}", "proxy.Stop", "proxy.Stop"}));
}

TEST(TunnelController, FailedVpnStartAfterProxyRecordsVpnMode) {
  Fixture f;
  ASSERT_TRUE(f.controller.Start("{}", true));
  f.vpn->start_error = "wintun.dll missing in the xray folder next to norvane.exe.";
  EXPECT_FALSE(f.controller.Start("{\"v\":1}", false));
  f.controller.Stop();
  EXPECT_EQ(f.calls.log, (std::vector<std::string>{"proxy.Start {}", "proxy.Stop",
                                                   "vpn.Start {\"v\":1}", "vpn.Stop"}));
}

TEST(TunnelController, StopOnIdleStillStopsRecordedModeAndCleanupIsAlwaysVpn) {
  Fixture f;
  f.controller.Stop();
  ASSERT_TRUE(f.controller.Start("{}", true));
  f.controller.ForceCleanup();
  EXPECT_FALSE(f.controller.IsRunning());
  EXPECT_EQ(f.calls.log,
            (std::vector<std::string>{"vpn.Stop", "proxy.Start {}", "vpn.ForceCleanup"}));
}

TEST(TunnelController, StartWhileRunningStopsThePreviousModeFirst) {
  Fixture f;
  ASSERT_TRUE(f.controller.Start("{}", false));
  ASSERT_TRUE(f.controller.Start("[]", true));
  EXPECT_EQ(f.calls.log,
            (std::vector<std::string>{"vpn.Start {}", "vpn.Stop", "proxy.Start []"}));
}

TEST(TunnelController, DestructionStopsTheRecordedMode) {
  Calls calls;
  {
    TunnelController c(std::make_unique<FakeProxy>(&calls), std::make_unique<FakeVpn>(&calls));
    ASSERT_TRUE(c.Start("{}", true));
  }
  EXPECT_EQ(calls.log, (std::vector<std::string>{"proxy.Start {}", "proxy.Stop"}));
}

TEST(TunnelController, MissingServicesGiveTheirDefinedAnswers) {
  TunnelController c(nullptr, nullptr);
  std::string error;
  EXPECT_FALSE(c.Start("{}", false, &error));
  EXPECT_EQ(error, kVpnUnavailableError);
  EXPECT_FALSE(c.IsTunnelReady());
  EXPECT_FALSE(c.IsAdapterPresent());
  EXPECT_EQ(c.MeasureDelay("u"), -1);
  EXPECT_EQ(c.MeasureConfigDelay("{}", "u"), -1);
  EXPECT_EQ(c.GetCoreVersion(), "Unknown");
  std::int64_t up = 5, down = 5;
  c.GetTrafficStats(up, down);
  EXPECT_EQ(up, 0);
  EXPECT_EQ(down, 0);
  EXPECT_FALSE(c.Start("{}", true, &error));
  EXPECT_EQ(error, kProxyUnavailableError);
  EXPECT_FALSE(c.IsTunnelReady());
  EXPECT_EQ(c.MeasureDelay("u"), -1);
  c.Stop();
  c.ForceCleanup();
  EXPECT_FALSE(c.IsRunning());
}

TEST(TunnelController, ProcessWideInstanceIsOne) {
  EXPECT_EQ(&TunnelController::Instance(), &TunnelController::Instance());
}

#ifndef _WIN32
// Off Windows the process-wide controller has no mode service (VPN mode needs the
// real system). On Windows it carries VpnService, whose every stop changes the
// network: it is exercised in the simulated host only.
TEST(TunnelController, ProcessWideInstanceOffWindowsHasNoModeServices) {
  log::ScopedMemorySink sink;
  TunnelController& c = TunnelController::Instance();
  std::string error;
  EXPECT_FALSE(c.Start("{}", false, &error));
  EXPECT_EQ(error, kVpnUnavailableError);
  EXPECT_EQ(sink->TakeErrors(),
            "Starting VPN mode with Tun2Socks...\n" + std::string(kVpnUnavailableError) + "\n");

  // Shutdown stops and forgets the callback; the controller stays usable.
  int exits = 0;
  c.SetExitCallback([&] { ++exits; });
  TunnelController::Shutdown();
  EXPECT_FALSE(c.IsRunning());
  EXPECT_FALSE(c.Start("x", true, &error));
  EXPECT_EQ(error, kInvalidConfigError);
  EXPECT_EQ(exits, 0);
}
#endif

TEST(TunnelController, EndOfTunnelClearsRunningAndCallsTheExitCallbackOnce) {
  Fixture f;
  std::atomic<int> exits{0};
  f.controller.SetExitCallback([&] { ++exits; });
  ASSERT_TRUE(f.controller.Start("{}", false));

  // The VPN worker ends on its own thread while the UI polls status.
  std::atomic<bool> done{false};
  std::thread poller([&] {
    std::int64_t up, down;
    while (!done) {
      f.controller.IsRunning();
      f.controller.IsTunnelReady();
      f.controller.GetTrafficStats(up, down);
    }
  });
  std::thread worker([&] { f.vpn->exit(); });
  worker.join();
  done = true;
  poller.join();

  EXPECT_FALSE(f.controller.IsRunning());
  EXPECT_EQ(exits.load(), 1);
}

TEST(TunnelController, ExitCallbackMayBeReplacedWhileTheWorkerEnds) {
  Fixture f;
  std::atomic<int> first{0}, second{0};
  f.controller.SetExitCallback([&] { ++first; });
  std::thread worker([&] { f.vpn->exit(); });
  f.controller.SetExitCallback([&] { ++second; });
  worker.join();
  EXPECT_EQ(first + second, 1);
}

// The service's shutdown overlaps a request being served, and the plugin's workers
// call from several threads: starts, stops and cleanups must not interleave inside
// the controller or its mode services (ThreadSanitizer in host-tsan), while the
// status questions go on without waiting.
TEST(TunnelController, OperationsFromSeveralThreadsAreSerialised) {
  log::ScopedMemorySink sink;
  Fixture f;
  constexpr int kRounds = 200;
  std::atomic<bool> done{false};
  std::thread starter([&] {
    for (int i = 0; i < kRounds; ++i) f.controller.Start(i % 2 ? "{}" : "[]", i % 3 == 0);
  });
  std::thread stopper([&] {
    for (int i = 0; i < kRounds; ++i) {
      f.controller.Stop();
      f.controller.ForceCleanup();
    }
  });
  std::thread status([&] {
    std::int64_t up, down;
    while (!done) {
      f.controller.IsRunning();
      f.controller.IsTunnelReady();
      f.controller.IsAdapterPresent();
      f.controller.GetTrafficStats(up, down);
    }
  });
  starter.join();
  stopper.join();
  done = true;
  status.join();
  int starts = 0, cleanups = 0;
  for (const std::string& call : f.calls.log) {
    starts += call.rfind("vpn.Start ", 0) == 0 || call.rfind("proxy.Start ", 0) == 0;
    cleanups += call == "vpn.ForceCleanup";
  }
  EXPECT_EQ(starts, kRounds);
  EXPECT_EQ(cleanups, kRounds);
}

}  // namespace
}  // namespace norvane::controller
