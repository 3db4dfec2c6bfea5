#include "ipc/cached_service_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "engine/log/memory_sink.h"
#include "ipc/vpn_ipc_client.h"
#include "testing/fakes/fake_client_platform.h"

namespace norvane::ipc {
namespace {

using norvane::testing::FakeClock;
using norvane::testing::FakePipe;
using norvane::testing::FakeServiceManager;
using norvane::testing::kFakeServicePid;
using ::testing::ElementsAre;

class FakeIdleTimer final : public IdleTimer {
 public:
  void Arm(std::uint32_t ms) override { armed.push_back(ms); }
  std::vector<std::uint32_t> armed;
};

constexpr std::uint32_t kIdleMs = 3000;

// The client on the fake service manager, through the cache, as the Windows
// platform wires it.
class CachedClientTest : public ::testing::Test {
 protected:
  CachedClientTest() {
    pipe_.serve = [](const FakePipe::Request& r) -> std::optional<std::string> {
      if (r.command == 4) return "OK running=1 tunnel=1 up=1 down=2";
      return "OK";
    };
  }

  // What the plugin asks once a second.
  bool Tick() {
    StatusPayload status;
    return VpnIpcClient::IsServiceInstalled() && VpnIpcClient::QueryStatus(&status);
  }

  log::ScopedMemorySink log_;
  FakeClock clock_;
  FakeServiceManager services_;
  FakePipe pipe_{&clock_};
  FakeIdleTimer timer_;
  CachedServiceManager cache_{services_, clock_, timer_, kIdleMs};
  ScopedClientPlatform scope_{ClientPlatform{&cache_, &pipe_, &clock_}};
};

TEST_F(CachedClientTest, APollOfARunningServiceAsksOnlyForItsStatus) {
  services_.SetRunning();
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(Tick()) << i;
    clock_.Advance(1000);
  }
  // One open for the whole poll; then one status query per request, for the
  // server check, and none for "installed".
  EXPECT_EQ(services_.calls().opens, 2);  // the first "installed" closes at once
  EXPECT_EQ(services_.calls().queries, 20);
  EXPECT_EQ(services_.open_handles(), 1);
  EXPECT_THAT(timer_.armed, ElementsAre(kIdleMs));
}

TEST_F(CachedClientTest, AStoppedServiceIsNotHeld) {
  // Opened and never queried: closed with the caller's handle.
  EXPECT_TRUE(VpnIpcClient::IsServiceInstalled());
  EXPECT_EQ(services_.open_handles(), 0);
  // Seen stopped: not kept.
  EXPECT_FALSE(VpnIpcClient::IsServiceRunning());
  EXPECT_EQ(services_.open_handles(), 0);

  services_.SetRunning();
  EXPECT_TRUE(VpnIpcClient::IsServiceRunning());
  EXPECT_TRUE(cache_.HoldsHandle());
  // Stopped (as before a deletion): the next look lets it go, so the registration
  // can really be removed.
  services_.SetState(ServiceState::kStopPending, kFakeServicePid);
  EXPECT_FALSE(VpnIpcClient::IsServiceRunning());
  EXPECT_TRUE(cache_.HoldsHandle());
  services_.SetState(ServiceState::kStopped, 0);
  EXPECT_FALSE(VpnIpcClient::IsServiceRunning());
  EXPECT_FALSE(cache_.HoldsHandle());
  EXPECT_EQ(services_.open_handles(), 0);

  // Handles with more rights come fresh from the manager each time, and go.
  const int opens = services_.calls().opens;
  EXPECT_TRUE(VpnIpcClient::EnsureServiceRunning());
  EXPECT_EQ(services_.calls().starts, 1);
  EXPECT_GT(services_.calls().opens, opens);
  EXPECT_EQ(services_.open_handles(), 1);  // the query handle of the running service
}

TEST_F(CachedClientTest, AKeptHandleThatFailsIsReplacedOnce) {
  services_.SetRunning();
  ASSERT_TRUE(Tick());
  const int opens = services_.calls().opens;
  services_.InvalidateOpenHandles();
  EXPECT_TRUE(Tick());
  EXPECT_EQ(services_.calls().opens, opens + 1);
  EXPECT_EQ(services_.open_handles(), 1);

  // Gone for good (deleted): the server check fails as it always did.
  services_.InvalidateOpenHandles();
  services_.installed = false;
  log_->TakeTunnelLines();
  StatusPayload status;
  std::string error;
  EXPECT_FALSE(VpnIpcClient::QueryStatus(&status, &error));
  EXPECT_EQ(error, kIpcFailedError);
  EXPECT_THAT(log_->TakeTunnelLines(),
              ElementsAre("IPC client status request",
                          "IPC client status refused: pipe server pid 4242 is not the "
                          "NorvaneTunnel service (service pid 0)"));
  EXPECT_FALSE(cache_.HoldsHandle());
  EXPECT_EQ(services_.open_handles(), 0);
  EXPECT_FALSE(VpnIpcClient::IsServiceInstalled());
}

TEST_F(CachedClientTest, AnIdleHandleIsLetGo) {
  services_.SetRunning();
  ASSERT_TRUE(Tick());
  clock_.Advance(2000);
  ASSERT_TRUE(Tick());
  clock_.Advance(1000);
  // The timer armed with the first keep fires: used 1 s ago, so 2 s more.
  cache_.ReleaseIfIdle();
  EXPECT_TRUE(cache_.HoldsHandle());
  EXPECT_THAT(timer_.armed, ElementsAre(kIdleMs, 2000u));
  clock_.Advance(2000);
  cache_.ReleaseIfIdle();
  EXPECT_FALSE(cache_.HoldsHandle());
  EXPECT_EQ(services_.open_handles(), 0);

  // The next poll opens and keeps it again.
  ASSERT_TRUE(Tick());
  EXPECT_TRUE(cache_.HoldsHandle());
  cache_.Release();
  EXPECT_EQ(services_.open_handles(), 0);
}

// Pollers, a service that stops and starts, and the timer, at once: every handle
// is closed in the end and no poll sees a handle closed under it.
TEST_F(CachedClientTest, ConcurrentPollsStopsAndReleases) {
  services_.SetRunning();
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        StatusPayload status;
        VpnIpcClient::QueryStatus(&status);
        VpnIpcClient::IsServiceRunning();
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; !done.load(); ++i) {
      if (i % 2 == 0) {
        services_.SetState(ServiceState::kStopped, 0);
      } else {
        services_.SetRunning();
      }
      clock_.Advance(kIdleMs);
      cache_.ReleaseIfIdle();
      std::this_thread::yield();
    }
  });
  for (std::size_t t = 0; t + 1 < threads.size(); ++t) threads[t].join();
  done = true;
  threads.back().join();
  cache_.Release();
  EXPECT_EQ(services_.open_handles(), 0);
}

}  // namespace
}  // namespace norvane::ipc
