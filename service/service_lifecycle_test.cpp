/*
 * Drives RunServiceMain and HandleServiceControl against RecordingSystem, a fake ServiceSystem
 * that turns every call into a string in one list, with tunnel-log lines from a memory sink
 * drained in just before each entry. Each test sets the fake's fields to choose which steps fail,
 * runs the routine, then compares the whole sequence returned by Take. A control arrives through
 * on_wait, which calls the handler on the same thread while the main routine is in its wait. So
 * the handler's reports land between "wait" and the main routine's own stop steps.
 */
#include "service/service_lifecycle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/log/memory_sink.h"

namespace norvane::service {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Records every system operation and every tunnel-log line in one sequence.
class RecordingSystem : public ServiceSystem {
 public:
  // Knobs read by the overrides below; the defaults let every step succeed.
  bool register_ok = true;
  // A nonzero value becomes the exit code of the stopped report, e.g. 8 gives "status 1/1/8/0".
  std::uint32_t event_error = 0;
  bool adapter_ok = true;
  std::uint32_t thread_error = 0;
  bool has_handle = true;
  // Kept so JoinPipeServer can show whether the flag was set by then; it stays null when
  // StartPipeServer is never reached.
  std::atomic<bool>* pipe_flag = nullptr;
  // Lets a test deliver a control while the service waits.
  std::function<void()> on_wait;
  std::vector<std::string> events;
  log::ScopedMemorySink sink;

  // Log lines are drained before the operation is recorded, so a line written before a call is
  // listed before it.
  void Note(const std::string& what) {
    for (std::string& line : sink->TakeTunnelLines()) events.push_back("log " + line);
    events.push_back(what);
  }
  // The marker flushes any log lines written since the last call; it is popped again, and the list
  // is emptied for the next run.
  std::vector<std::string> Take() {
    Note("end");
    events.pop_back();
    return std::exchange(events, {});
  }

  bool RegisterControlHandler() override {
    Note("register");
    return register_ok;
  }
  bool HasStatusHandle() const override { return has_handle; }
  void ReportStatus(std::uint32_t state, std::uint32_t controls, std::uint32_t exit_code,
                    std::uint32_t wait_hint) override {
    // Recorded as state/controls/exit/wait, e.g. "4/257/0/0" is running while accepting stop and
    // pre-shutdown (1 | 0x100).
    Note("status " + std::to_string(state) + "/" + std::to_string(controls) + "/" +
         std::to_string(exit_code) + "/" + std::to_string(wait_hint));
  }
  std::uint32_t CreateStopEvent() override {
    Note("create event");
    return event_error;
  }
  void SignalStopEvent() override { Note("signal"); }
  void WaitForStopEvent() override {
    Note("wait");
    // Nothing blocks here, so without on_wait the service goes straight on to stopping.
    if (on_wait) on_wait();
  }
  void CloseStopEvent() override { Note("close event"); }
  bool EnsureAdapter() override {
    Note("adapter");
    return adapter_ok;
  }
  std::uint32_t StartPipeServer(std::atomic<bool>* stop_requested) override {
    pipe_flag = stop_requested;
    Note(std::string("pipe start, flag ") + (stop_requested->load() ? "set" : "clear"));
    return thread_error;
  }
  void JoinPipeServer() override {
    Note(std::string("join, flag ") + (pipe_flag != nullptr && pipe_flag->load() ? "set" : "clear"));
  }
  void WakePipeServer() override { Note("wake"); }
  void StopAndCleanUpTunnel() override { Note("tunnel stop+cleanup"); }
  void ShutDownEngine() override { Note("engine shutdown"); }
  std::vector<std::string> SecureFolders() override {
    Note("secure folders");
    return folder_lines;
  }
  void RecoverLeftovers() override { Note("recover"); }
  // Returned by SecureFolders; each is logged just after the starting line.
  std::vector<std::string> folder_lines;
};

class ServiceLifecycleTest : public ::testing::Test {
 protected:
  RecordingSystem system;
  // Starts set, so "pipe start, flag clear" proves the main routine clears it before the pipe
  // thread starts.
  std::atomic<bool> stop_requested{true};
};

// The tunnel is stopped before the pipe thread is joined (so that a request being
// served ends quickly) and once more after it: a start served meanwhile may have
// launched a tunnel after the first pass.
TEST_F(ServiceLifecycleTest, FullLifeReportsInTableOrder) {
  // The handler adds its own stop-pending report, wake and signal after "wait", which is why two
  // wakes and two stop-pending reports are expected.
  system.on_wait = [&] { HandleServiceControl(system, kControlStop, stop_requested); };
  RunServiceMain(system, stop_requested);
  EXPECT_THAT(system.Take(),
              ElementsAre("secure folders", "log NorvaneTunnel service starting", "register",
                          "status 2/0/0/3000", "create event", "recover", "adapter", "pipe start, flag clear",
                          "status 4/257/0/0", "wait", "status 3/1/0/45000", "wake", "signal", "wake",
                          "log NorvaneTunnel: stopping tunnel", "status 3/1/0/45000",
                          "tunnel stop+cleanup", "join, flag set", "tunnel stop+cleanup",
                          "engine shutdown", "close event",
                          AllOf(StartsWith("log NorvaneTunnel: stop took "), HasSubstr(" ms (tunnel "),
                                HasSubstr(", pipe thread "), HasSubstr(", last pass "), HasSubstr(", engine ")),
                          "log NorvaneTunnel: stopped",
                          "status 1/1/0/0"));
}

TEST_F(ServiceLifecycleTest, FailedAdapterIsLoggedAndTheServiceRuns) {
  system.adapter_ok = false;
  RunServiceMain(system, stop_requested);
  const std::vector<std::string> events = system.Take();
  // Entries 0 to 5 run from "secure folders" to "recover", so the adapter is at index 6.
  ASSERT_GE(events.size(), 10u);
  EXPECT_EQ(events[6], "adapter");
  EXPECT_EQ(events[7],
            "log NorvaneTunnel: persistent adapter setup failed (will retry on disconnect)");
  EXPECT_EQ(events[8], "pipe start, flag clear");
  EXPECT_EQ(events.back(), "status 1/1/0/0");
}

TEST_F(ServiceLifecycleTest, EarlyEnds) {
  system.register_ok = false;
  system.folder_lines = {"WARNING: log folder replaced"};
  RunServiceMain(system, stop_requested);
  EXPECT_THAT(system.Take(), ElementsAre("secure folders", "log NorvaneTunnel service starting",
                                         "log WARNING: log folder replaced", "register"));
  // Cleared so the later runs in this test log no warning line.
  system.folder_lines.clear();

  system.register_ok = true;
  system.event_error = 8;
  RunServiceMain(system, stop_requested);
  EXPECT_THAT(system.Take(), ElementsAre("secure folders", "log NorvaneTunnel service starting", "register",
                                         "status 2/0/0/3000", "create event", "status 1/1/8/0"));

  system.event_error = 0;
  // The stop event is closed but the service never reports running; error 11 ends up as the exit
  // code.
  system.thread_error = 11;
  RunServiceMain(system, stop_requested);
  EXPECT_THAT(system.Take(),
              ElementsAre("secure folders", "log NorvaneTunnel service starting", "register",
                          "status 2/0/0/3000", "create event", "recover", "adapter", "pipe start, flag clear",
                          "log NorvaneTunnel: pipe server thread could not be started",
                          "close event", "status 1/1/11/0"));
}

TEST_F(ServiceLifecycleTest, PreshutdownAndShutdownStopAsAStopDoes) {
  // Both controls go through the same path as a stop, so each run needs only the key steps.
  for (const std::uint32_t control : {kControlPreshutdown, kControlShutdown}) {
    system.on_wait = [&] { HandleServiceControl(system, control, stop_requested); };
    RunServiceMain(system, stop_requested);
    const std::vector<std::string> events = system.Take();
    EXPECT_THAT(events, ::testing::Contains("status 4/257/0/0"));  // pre-shutdown accepted
    EXPECT_THAT(events, ::testing::IsSupersetOf({"signal", "tunnel stop+cleanup", "status 1/1/0/0"}));
  }
}

TEST_F(ServiceLifecycleTest, ControlHandlerIgnoresOtherControls) {
  stop_requested = false;
  // None of these is stop, shutdown or pre-shutdown, so each must leave no trace and keep the flag
  // clear.
  for (std::uint32_t control : {0u, 2u, 3u, 4u, 0x40u}) {
    HandleServiceControl(system, control, stop_requested);
  }
  EXPECT_TRUE(system.Take().empty());
  EXPECT_FALSE(stop_requested.load());
  HandleServiceControl(system, kControlStop, stop_requested);
  // A second stop is not filtered out: it reports, wakes and signals again.
  HandleServiceControl(system, kControlStop, stop_requested);
  EXPECT_TRUE(stop_requested.load());
  EXPECT_THAT(system.Take(), ElementsAre("status 3/1/0/45000", "wake", "signal",
                                         "status 3/1/0/45000", "wake", "signal"));
  // Without a status handle nothing is reported, but the flag, wake and signal still happen.
  system.has_handle = false;
  HandleServiceControl(system, kControlStop, stop_requested);
  EXPECT_THAT(system.Take(), ElementsAre("wake", "signal"));
}

TEST(IsConsoleSwitch, OnlyTheExactSwitch) {
  EXPECT_TRUE(IsConsoleSwitch("--console"));
  // Letter case, surrounding spaces, prefixes and suffixes each disqualify the switch.
  for (const char* other : {"--Console", "--CONSOLE", "--console2", "-console", "console",
                            " --console", "--console ", ""}) {
    EXPECT_FALSE(IsConsoleSwitch(other)) << other;
  }
  EXPECT_FALSE(IsConsoleSwitch(nullptr));
}

}  // namespace
}  // namespace norvane::service
