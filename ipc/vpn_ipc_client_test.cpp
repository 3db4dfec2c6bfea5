/*
 * Exercises VpnIpcClient's static calls against FakeClientPlatform, whose fake service manager,
 * pipe and clock are arranged per test and then inspected for calls, requests, sleeps and opens.
 * Tests that build their own FakeClientPlatform expect the client to act on that one, and one test
 * swaps in a platform with a status gate through ScopedClientPlatform. Each check pairs the
 * returned bool and error text with the exact tunnel log lines that ScopedMemorySink captured, so
 * the log wording is part of the tested behaviour. The fake clock makes the 10 s pipe budget and
 * the 250 ms service polls exact and instant.
 */
#include "ipc/vpn_ipc_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "engine/log/memory_sink.h"
#include "testing/fakes/fake_client_platform.h"

namespace norvane::ipc {
namespace {

using norvane::testing::FakeClientPlatform;
using norvane::testing::FakePipe;
using norvane::testing::kFakeServicePid;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// log_ collects the tunnel log lines that TakeTunnelLines drains; fake_ is the platform for tests
// that do not build their own.
class ClientTest : public ::testing::Test {
 protected:
  log::ScopedMemorySink log_;
  FakeClientPlatform fake_;
};

// --- the service control manager ---

TEST_F(ClientTest, EnsureServiceRunningCases) {
  struct Case {
    const char* name;
    std::function<void(FakeClientPlatform&)> arrange;
    bool ok;
    std::string error;
    int starts;
    // Zero means the sleep total is not checked for that case.
    std::uint64_t slept = 0;
  };
  const std::vector<Case> cases = {
      {"not installed", [](FakeClientPlatform& f) { f.services.installed = false; }, false,
       kNotInstalledError, 0},
      {"running", [](FakeClientPlatform& f) { f.services.SetRunning(); }, true, "", 0},
      {"stopped, starts", [](FakeClientPlatform&) {}, true, "", 1},
      {"start pending: already running, then polled",
       [](FakeClientPlatform& f) {
         // Start-pending with a process: IsServiceRunning misses, so Start is called, and the
         // fake's answer is accepted, since only codes other than 0 and
         // kErrorServiceAlreadyRunning fail.
         f.services.SetState(ServiceState::kStartPending, kFakeServicePid);
         // Becomes running once the fake's query count n reaches 5, which lets PollForState return
         // early.
         f.services.on_query = [](ServiceStatus& s, int n) {
           if (n >= 5) s.state = ServiceState::kRunning;
         };
       },
       true, "", 1},
      {"start refused", [](FakeClientPlatform& f) { f.services.start_error = kErrorAccessDenied; },
       false, kStartServiceError, 1},
      {"never reaches running",
       [](FakeClientPlatform& f) {
         // The service stays pending, so PollForState misses all 40 polls and sleeps 250 ms after
         // each: 40 * 250 = 10000 ms, then kStartTimeoutError.
         f.services.on_start = [](ServiceStatus& s) { s.state = ServiceState::kStartPending; };
       },
       false, kStartTimeoutError, 1, 40 * 250},
      {"no right to start", [](FakeClientPlatform& f) { f.services.denied_rights = kServiceStart; },
       false, kCannotOpenServiceError, 0},
      {"manager unavailable for starting",
       [](FakeClientPlatform& f) { f.services.manager_denied_rights = kServiceStart; }, false,
       kNoManagerError, 0},
  };
  // A fresh fake per case keeps call counts and clock time from leaking between cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClientPlatform fake;
    c.arrange(fake);
    // The sentinel shows that success leaves the error alone: SetError is reached only on failure
    // paths.
    std::string error = "untouched";
    EXPECT_EQ(VpnIpcClient::EnsureServiceRunning(&error), c.ok);
    EXPECT_EQ(error, c.ok ? "untouched" : c.error);
    // With start rights denied, IsServiceInstalled still opens with query rights only, but the
    // open that asks for kServiceStart fails before Start can be counted.
    EXPECT_EQ(fake.services.calls().starts, c.starts);
    if (c.slept != 0) {
      EXPECT_EQ(fake.clock.slept(), c.slept);
    }
  }
}

TEST_F(ClientTest, StartPendingIsNotRunning) {
  // Start-pending is installed but not running: IsServiceRunning wants exactly kRunning.
  fake_.services.SetState(ServiceState::kStartPending, kFakeServicePid);
  EXPECT_TRUE(VpnIpcClient::IsServiceInstalled());
  EXPECT_FALSE(VpnIpcClient::IsServiceRunning());
  fake_.services.SetRunning();
  EXPECT_TRUE(VpnIpcClient::IsServiceRunning());
}

// --- one exchange ---

TEST_F(ClientTest, RequestsTravelAsFramedCommandsAndLogTheirCourse) {
  fake_.services.SetRunning();
  fake_.pipe.serve = [](const FakePipe::Request& r) -> std::optional<std::string> {
    // Command 4 is status, as the order of requests checked below shows.
    if (r.command == 4) return "OK running=1 tunnel=0 up=1024 down=4096";
    return "OK";
  };
  std::string error;
  EXPECT_TRUE(VpnIpcClient::Ping(&error));
  // The start payload is the proxy flag, a newline, then the configuration: "0\n" plus 7 bytes
  // gives the logged 9.
  EXPECT_TRUE(VpnIpcClient::Start("{\"a\":1}", false));
  EXPECT_TRUE(VpnIpcClient::Start("{}", true));
  EXPECT_TRUE(VpnIpcClient::Stop());
  StatusPayload status;
  EXPECT_TRUE(VpnIpcClient::QueryStatus(&status, &error));
  EXPECT_TRUE(status.running);
  EXPECT_FALSE(status.tunnel);
  EXPECT_EQ(status.up, 1024);
  EXPECT_EQ(status.down, 4096);

  const std::vector<FakePipe::Request> sent = fake_.pipe.requests();
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[0].command, 1u);
  EXPECT_EQ(sent[0].payload, "");
  EXPECT_EQ(sent[1].command, 2u);
  EXPECT_EQ(sent[1].payload, "0\n{\"a\":1}");
  EXPECT_EQ(sent[2].payload, "1\n{}");
  EXPECT_EQ(sent[3].command, 3u);
  EXPECT_EQ(sent[4].command, 4u);
  // The payload size logged for a start is the configuration's plus two.
  EXPECT_THAT(log_->TakeTunnelLines(),
              ElementsAre("IPC client ping request", "IPC client ping ok",
                          "IPC client start request (payload bytes=9)", "IPC client start ok",
                          "IPC client start request (payload bytes=4)", "IPC client start ok",
                          "IPC client stop request", "IPC client stop ok",
                          "IPC client status request", "IPC client status ok"));
}

TEST_F(ClientTest, WithAStatusGateAnsweredStatusRequestsLogOnlyChanges) {
  fake_.services.SetRunning();
  std::string answer = "OK running=1 tunnel=0 up=1 down=2";
  fake_.pipe.serve = [&](const FakePipe::Request&) -> std::optional<std::string> { return answer; };
  RepeatLogGate gate(RepeatLogGate::Repeat::kChangesOnly);
  // QueryStatus passes quiet when a gate is present, so its request and ok lines vanish and only
  // the gate's lines appear.
  ScopedClientPlatform quiet(ClientPlatform{&fake_.services, &fake_.pipe, &fake_.clock, &gate});
  StatusPayload status;
  // The first answer logs, the next two identical ones are held back, and the changed fourth one
  // logs with a count of 2.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(VpnIpcClient::QueryStatus(&status));
  answer = "OK running=1 tunnel=1 up=5 down=9";
  EXPECT_TRUE(VpnIpcClient::QueryStatus(&status));
  EXPECT_EQ(status.up, 5);
  // Ping is never quiet, so it logs its request and its ok line as usual.
  EXPECT_TRUE(VpnIpcClient::Ping());
  answer = "not ok";
  // "not ok" is not a rejection, so the exchange succeeds, but parsing fails and, with a gate, the
  // reply's first 200 bytes are logged.
  EXPECT_FALSE(VpnIpcClient::QueryStatus(&status));
  EXPECT_THAT(log_->TakeTunnelLines(),
              ElementsAre("IPC client status ok (running=1 tunnel=0)",
                          "IPC client status ok (running=1 tunnel=1; 2 more since the last line)",
                          "IPC client ping request", "IPC client ping ok",
                          "IPC client status answer not understood: not ok"));
}

TEST_F(ClientTest, RepliesThatAreNotOk) {
  fake_.services.SetRunning();
  struct Case {
    const char* reply;
    bool ping_ok;
    std::string error;
  };
  // "ERR:" alone is a rejection with an empty text; a reply that only begins with
  // "OK" succeeds; anything else fails with the whole reply.
  const std::vector<Case> cases = {
      {"ERR:", false, ""},
      {"ERR:Invalid VPN configuration.", false, "Invalid VPN configuration."},
      {"OKAY and more", true, "untouched"},
      {"O", false, "O"},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    // Capturing c by reference is fine here: each Ping finishes before the loop moves on.
    fake_.pipe.serve = [&](const FakePipe::Request&) {
      return std::optional<std::string>(c.reply);
    };
    std::string error = "untouched";
    EXPECT_EQ(VpnIpcClient::Ping(&error), c.ping_ok);
    EXPECT_EQ(error, c.error);
  }
  // The bare "ERR:" case logs the rejection with an empty text, hence the trailing space.
  EXPECT_THAT(log_->TakeTunnelLines(), ::testing::Contains("IPC client ping rejected: "));

  // "NOPE" passes the exchange, but ParseStatusResponse fails and leaves its text as the error.
  fake_.pipe.serve = [](const FakePipe::Request&) { return std::optional<std::string>("NOPE"); };
  std::string error;
  StatusPayload status;
  status.up = 7;
  EXPECT_FALSE(VpnIpcClient::QueryStatus(&status, &error));
  EXPECT_EQ(error, "NOPE");
  // The caller's status stays unchanged because the parsed value is copied out only after a
  // successful parse.
  EXPECT_EQ(status.up, 7);
}

TEST_F(ClientTest, TransportAndPipeFailures) {
  fake_.services.SetRunning();
  struct Case {
    const char* name;
    std::vector<FakePipe::Step> steps;
    bool no_reply;
    std::string error;
    std::string log_line;
  };
  const std::vector<Case> cases = {
      {"no reply", {}, true, kIpcFailedError, "IPC client stop transport failed: 109"},
      {"wait times out",
       {{121, 0, 10000}},
       false,
       kNotRespondingError,
       "IPC client stop WaitNamedPipe failed: 121"},
      {"open refused",
       {{0, 5, 0}},
       false,
       "Cannot connect to Norvane tunnel service (error 5).",
       "IPC client stop CreateFile failed: 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.pipe.Script(c.steps);
    fake_.pipe.serve = [&](const FakePipe::Request&) {
      return c.no_reply ? std::nullopt : std::optional<std::string>("OK");
    };
    std::string error;
    EXPECT_FALSE(VpnIpcClient::Stop(&error));
    EXPECT_EQ(error, c.error);
    EXPECT_THAT(log_->TakeTunnelLines(), ElementsAre("IPC client stop request", c.log_line));
  }
}

// The pipe is busy while another client is served, and absent for a moment while
// the service (re)starts: both are waited out within the 10 s budget.
TEST_F(ClientTest, BusyAndMissingPipesAreRetriedWithinTheBudget) {
  fake_.services.SetRunning();
  // Busy opens are retried at once; not-found waits are retried after 50 ms sleeps because
  // PipeMayAppear sees a running service; the fifth step opens.
  fake_.pipe.Script({{0, kErrorPipeBusy, 0},
                     {0, kErrorPipeBusy, 0},
                     {kErrorFileNotFound, 0, 0},
                     {kErrorFileNotFound, 0, 0},
                     {0, 0, 3000}});
  std::string error;
  EXPECT_TRUE(VpnIpcClient::Ping(&error)) << error;
  EXPECT_THAT(log_->TakeTunnelLines(),
              ElementsAre("IPC client ping request", "IPC client ping ok"));

  // No pipe at all: the whole budget, then the wait's failure.
  fake_.pipe.listening = false;
  const std::uint64_t before = fake_.clock.NowMs();
  EXPECT_FALSE(VpnIpcClient::Ping(&error));
  EXPECT_EQ(error, kNotRespondingError);
  EXPECT_GE(fake_.clock.NowMs() - before, 10000u);
  EXPECT_LE(fake_.clock.NowMs() - before, 10050u);
  EXPECT_THAT(log_->TakeTunnelLines(),
              ElementsAre("IPC client ping request", "IPC client ping WaitNamedPipe failed: 2"));

  // A stopped service creates no pipe: failing at once, not after 10 s.
  fake_.services.SetState(ServiceState::kStopped, 0);
  const std::uint64_t stopped_at = fake_.clock.NowMs();
  EXPECT_FALSE(VpnIpcClient::Ping(&error));
  EXPECT_EQ(error, kNotRespondingError);
  EXPECT_EQ(fake_.clock.NowMs(), stopped_at);
  fake_.services.SetRunning();

  // A pipe that stays busy past the budget reports the open's error.
  fake_.pipe.listening = true;
  // Two busy opens, each with 6000 in its third field, run past the budget; since the wait
  // succeeded, the open's code 231 is reported.
  fake_.pipe.Script({{0, kErrorPipeBusy, 6000}, {0, kErrorPipeBusy, 6000}});
  EXPECT_FALSE(VpnIpcClient::Ping(&error));
  EXPECT_EQ(error, "Cannot connect to Norvane tunnel service (error 231).");
}

// Only the process the service manager reports for the service may receive a
// request; anyone else who owns the pipe name gets nothing.
TEST_F(ClientTest, RefusesAPipeServedByAnotherProcess) {
  struct Case {
    const char* name;
    std::function<void(FakeClientPlatform&)> arrange;
    std::string log_line;
  };
  const std::vector<Case> cases = {
      {"other pid",
       [](FakeClientPlatform& f) {
         f.services.SetRunning();
         f.pipe.server_pid = 777;
       },
       "IPC client start refused: pipe server pid 777 is not the NorvaneTunnel service (service "
       "pid "
       "4242)"},
      {"service stopped",
       [](FakeClientPlatform& f) {
         f.services.SetState(ServiceState::kStopped, 0);
         f.pipe.server_pid = 777;
       },
       "IPC client start refused: pipe server pid 777 is not the NorvaneTunnel service (service "
       "pid 0)"},
      {"service not installed",
       [](FakeClientPlatform& f) {
         // With no service the reported pid is 0, and a server pid of 0 still fails because a pid
         // of 0 never counts as a match.
         f.services.installed = false;
         f.pipe.server_pid = 0;
       },
       "IPC client start refused: pipe server pid 0 is not the NorvaneTunnel service (service pid "
       "0)"},
      {"server pid unreadable",
       [](FakeClientPlatform& f) {
         f.services.SetRunning();
         // An unreadable server pid is refused before the service manager is even asked.
         f.pipe.server_pid_known = false;
       },
       "IPC client start refused: pipe server process unknown (error 1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log::ScopedMemorySink log;
    FakeClientPlatform fake;
    c.arrange(fake);
    std::string error;
    // The 21-byte configuration plus its two-byte prefix gives the logged 23 bytes.
    EXPECT_FALSE(VpnIpcClient::Start("{\"password\":\"secret\"}", false, &error));
    EXPECT_EQ(error, kIpcFailedError);
    // The pipe is opened once, but ServedByTheService runs before SetByteReadMode and
    // WriteRequest, so no request and no stray byte reaches it.
    EXPECT_EQ(fake.pipe.opens(), 1);
    EXPECT_THAT(fake.pipe.requests(), IsEmpty());
    EXPECT_EQ(fake.pipe.stray_bytes(), 0u);
    EXPECT_THAT(log->TakeTunnelLines(),
                ElementsAre("IPC client start request (payload bytes=23)", c.log_line));
  }
}

// --- start with the service made ready first ---

TEST_F(ClientTest, StartWithEnsureWhenNotInstalled) {
  fake_.services.installed = false;
  std::string error;
  EXPECT_FALSE(VpnIpcClient::StartWithEnsure("{}", false, &error));
  EXPECT_EQ(error, kNotInstalledError);
  // The install check comes before any ping or start, so no pipe is opened.
  EXPECT_EQ(fake_.pipe.opens(), 0);
  EXPECT_THAT(log_->TakeTunnelLines(),
              ElementsAre("IPC client start blocked: tunnel service not installed"));
}

TEST_F(ClientTest, AConfigurationTooLargeForARequestIsRefusedBeforeAnythingHappens) {
  // A stopped service would be started first, and the request sent: neither happens.
  const std::string largest(kMaxConfigBytes, 'x');
  // One byte past the limit: the log shows 16777215 bytes, so kMaxConfigBytes is 16777214.
  const std::string over = largest + "x";
  // Both entry points call RefuseOversizedConfig first, before any service start or pipe open.
  for (const bool ensure : {true, false}) {
    SCOPED_TRACE(ensure ? "StartWithEnsure" : "Start");
    std::string error;
    EXPECT_FALSE(ensure ? VpnIpcClient::StartWithEnsure(over, false, &error) : VpnIpcClient::Start(over, false, &error));
    EXPECT_EQ(error, "The configuration is 16.0 MiB; the largest the tunnel service accepts is 15.9 MiB.");
    EXPECT_EQ(fake_.services.calls().starts, 0);
    EXPECT_EQ(fake_.pipe.opens(), 0);
    EXPECT_THAT(log_->TakeTunnelLines(),
                ElementsAre("IPC client start refused: configuration of 16777215 bytes does not fit a request"));
  }
  // The largest that fits goes out whole.
  EXPECT_TRUE(VpnIpcClient::StartWithEnsure(largest, false));
  ASSERT_EQ(fake_.pipe.requests().size(), 1u);
  // The largest configuration plus its two-byte prefix exactly fills kMaxFrameBytes.
  EXPECT_EQ(fake_.pipe.requests()[0].payload.size(), kMaxFrameBytes);
}

TEST_F(ClientTest, StartWithEnsureStartsAStoppedOrPendingService) {
  // The default fake service is stopped, so StartWithEnsure starts it once before sending.
  EXPECT_TRUE(VpnIpcClient::StartWithEnsure("{}", false));
  EXPECT_EQ(fake_.services.calls().starts, 1);
  EXPECT_THAT(log_->TakeTunnelLines(),
              ElementsAre("IPC client start: tunnel service stopped, starting service",
                          "IPC client start request (payload bytes=4)", "IPC client start ok"));

  // Start-pending counts as not running: the start call finds it already running
  // and the poll waits for it.
  FakeClientPlatform pending;
  pending.services.SetState(ServiceState::kStartPending, kFakeServicePid);
  pending.services.on_query = [](ServiceStatus& s, int n) {
    // Running from the fake's fourth query on, within EnsureServiceRunning's poll.
    if (n >= 4) s.state = ServiceState::kRunning;
  };
  std::string error;
  EXPECT_TRUE(VpnIpcClient::StartWithEnsure("{}", true, &error)) << error;
  EXPECT_EQ(pending.services.calls().starts, 1);
  ASSERT_EQ(pending.pipe.requests().size(), 1u);
  EXPECT_EQ(pending.pipe.requests()[0].payload, "1\n{}");
}

TEST_F(ClientTest, StartWithEnsureRestartsARunningServiceWhosePipeIsDead) {
  fake_.services.SetRunning();
  // The service is running but has no pipe, so the first ping spends the whole budget and fails,
  // which leads to RestartService.
  fake_.pipe.listening = false;
  int restarts = 0;
  fake_.services.on_start = [&](ServiceStatus& s) {
    // The restarted service reports a new pid that the pipe server also reports, so
    // ServedByTheService accepts it.
    s = {ServiceState::kRunning, kFakeServicePid + 1};
    fake_.pipe.server_pid = kFakeServicePid + 1;
    fake_.pipe.listening = true;
    ++restarts;
  };
  EXPECT_TRUE(VpnIpcClient::StartWithEnsure("{}", false));
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(fake_.services.calls().stops, 1);
  EXPECT_EQ(fake_.pipe.requests().size(), 1u);  // the start, after the restart
  EXPECT_THAT(log_->TakeTunnelLines(),
              ElementsAre("IPC client ping request", "IPC client ping WaitNamedPipe failed: 2",
                          "IPC client start: service running but pipe dead, restarting: "
                          "Norvane tunnel service is not responding.",
                          "IPC client start request (payload bytes=4)", "IPC client start ok"));
}

// A healthy service that is busy with another client is not restarted.
TEST_F(ClientTest, StartWithEnsureWaitsForABusyServiceInsteadOfRestartingIt) {
  fake_.services.SetRunning();
  // Ping rides out the busy step and succeeds, so neither a restart nor a service start happens.
  fake_.pipe.Script({{0, kErrorPipeBusy, 0}, {0, 0, 4000}});
  EXPECT_TRUE(VpnIpcClient::StartWithEnsure("{}", false));
  EXPECT_EQ(fake_.services.calls().stops, 0);
  EXPECT_EQ(fake_.services.calls().starts, 0);
}

TEST_F(ClientTest, StartWithEnsureSendsARejectedStartTwice) {
  fake_.services.SetRunning();
  fake_.pipe.serve = [](const FakePipe::Request& r) -> std::optional<std::string> {
    if (r.command == 2) return "ERR:Invalid VPN configuration.";
    return "OK";
  };
  // No error text from the caller: the log still shows it.
  EXPECT_FALSE(VpnIpcClient::StartWithEnsure("nope", false));
  const std::vector<FakePipe::Request> sent = fake_.pipe.requests();
  // The retry goes through EnsureServiceRunning, which finds the service running, then sends the
  // start once more.
  ASSERT_EQ(sent.size(), 3u);  // ping, start, start
  EXPECT_EQ(sent[1].command, 2u);
  EXPECT_EQ(sent[2].command, 2u);
  EXPECT_THAT(log_->TakeTunnelLines(),
              ElementsAre("IPC client ping request", "IPC client ping ok",
                          "IPC client start request (payload bytes=6)",
                          "IPC client start rejected: Invalid VPN configuration.",
                          "IPC client start failed, retrying once: Invalid VPN configuration.",
                          "IPC client start request (payload bytes=6)",
                          "IPC client start rejected: Invalid VPN configuration."));

  int starts = 0;
  fake_.pipe.serve = [&](const FakePipe::Request& r) -> std::optional<std::string> {
    // Only the first start is rejected, so the retry succeeds and start is sent twice.
    if (r.command == 2 && ++starts == 1) return "ERR:busy";
    return "OK";
  };
  std::string error;
  EXPECT_TRUE(VpnIpcClient::StartWithEnsure("{}", false, &error));
  EXPECT_EQ(starts, 2);
}

// --- one exchange at a time per process ---

TEST_F(ClientTest, ExchangesOfOneProcessNeverOverlap) {
  fake_.services.SetRunning();
  std::atomic<int> in_flight{0};
  std::atomic<int> overlaps{0};
  fake_.pipe.serve = [&](const FakePipe::Request&) {
    // A non-zero count on entry would mean two exchanges were in the pipe at once; the 200 µs
    // sleep widens that window.
    if (in_flight.fetch_add(1) != 0) ++overlaps;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    in_flight.fetch_sub(1);
    return std::optional<std::string>("OK running=1 tunnel=1 up=1 down=2");
  };
  std::atomic<int> failures{0};
  std::vector<std::thread> pollers;
  // Four threads doing 25 polls each give the 100 requests; RequestMutex lets only one Exchange
  // run at a time, so no overlap is seen.
  for (int t = 0; t < 4; ++t) {
    pollers.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        StatusPayload status;
        if (!VpnIpcClient::QueryStatus(&status) || !status.tunnel) ++failures;
      }
    });
  }
  for (std::thread& poller : pollers) poller.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(fake_.pipe.requests().size(), 100u);
}

}  // namespace
}  // namespace norvane::ipc
