/*
 * Drives RunCli end to end against fakes. FakeCliSystem records standard output and error, serves
 * files and the tunnel log from its fields, and turns each SleepMs into one step of
 * test-controlled time. FakeClientPlatform's services and pipe members are scripted and counted
 * for everything that goes to the service. ProxyState is shared by the fake system and every
 * FakeProxySession it hands out, so a test can script and inspect a proxy session that RunCli has
 * already destroyed. Each test sets these fields, calls Run, then checks the exit code, the exact
 * text, and which pipe requests were or were not made.
 */
#include "tools/norvanectl/cli.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine/controller/tunnel_controller.h"
#include "engine/log/memory_sink.h"
#include "ipc/vpn_ipc_client.h"
#include "testing/fakes/fake_client_platform.h"
#include "tools/norvanectl/format.h"

namespace norvane::ctl {
namespace {

using norvane::testing::FakeClientPlatform;
using norvane::testing::FakePipe;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// What the proxy-mode session was asked, and how it behaves; the test keeps it.
struct ProxyState {
  // start_ok and start_error script Start's answer. running and port are what IsRunning and
  // SocksPort return, so an on_sleep hook can make the core come up or exit in the middle of a run
  // by changing them.
  bool start_ok = true;
  std::string start_error;
  std::vector<std::string> started;  // configurations Start was given
  bool running = true;
  std::uint16_t port = 0;
  std::int64_t up = 0;
  std::int64_t down = 0;
  // Counted across every session the fake system creates, since they all share this one state; a
  // test resets them by assigning a fresh ProxyState.
  int stops = 0;
  int sessions = 0;
};

// Keeps only a shared pointer to the state, so whatever RunCli did to the session stays readable
// after RunCli destroys it.
class FakeProxySession final : public ProxySession {
 public:
  explicit FakeProxySession(std::shared_ptr<ProxyState> state) : state_(std::move(state)) {}
  bool Start(const std::string& config, std::string* error) override {
    // The configuration is recorded even when Start is scripted to fail, so a refused start still
    // shows what it was given.
    state_->started.push_back(config);
    if (!state_->start_ok) *error = state_->start_error;
    return state_->start_ok;
  }
  bool IsRunning() override { return state_->running; }
  std::uint16_t SocksPort() override { return state_->port; }
  void GetTrafficStats(std::int64_t* up, std::int64_t* down) override {
    *up = state_->up;
    *down = state_->down;
  }
  // Only counts; running and port are left alone, so a test sees how many times RunCli stopped a
  // session, including zero for a session whose Start failed.
  void Stop() override { ++state_->stops; }

 private:
  std::shared_ptr<ProxyState> state_;
};

// In-memory CliSystem whose public fields are both the script and the record. RunCli sees only
// what these fields say, and the clock moves only when a test's on_sleep moves it.
class FakeCliSystem final : public CliSystem {
 public:
  // Created once per fixture and handed to every FakeProxySession, which is why tests reset it
  // with *system_.proxy = ProxyState{} rather than replacing the pointer.
  std::shared_ptr<ProxyState> proxy = std::make_shared<ProxyState>();
  std::string out;
  std::string err;
  // Path to content. Any other path fails with "not found", which the connect test expects inside
  // its "cannot read" message.
  std::map<std::string, std::string> files;
  Registration install;
  Registration uninstall;
  std::string log;
  std::string backup_log;
  bool log_exists = true;
  // Never advances on its own; the tests tie it to the sleep count, for example one second every
  // ten sleeps.
  std::int64_t now = 0;
  int sleeps = 0;
  int interrupt_after_sleeps = -1;           // Ctrl+C once this many sleeps are done
  std::function<void(int sleeps)> on_sleep;  // the world moves on while we sleep

  // False by default, so output is plain lines unless a test asks for the console spinner.
  bool terminal = false;

  void Out(std::string_view text) override { out.append(text); }
  bool OutIsTerminal() override { return terminal; }
  void Err(std::string_view text) override { err.append(text); }
  bool ReadFile(const std::string& path, std::string* content, std::string* error) override {
    const auto found = files.find(path);
    if (found == files.end()) {
      *error = "not found";
      return false;
    }
    *content = found->second;
    return true;
  }
  Registration InstallService() override { return install; }
  Registration UninstallService() override { return uninstall; }
  bool ReadLog(LogFile file, std::uint64_t offset, std::string* text,
               std::uint64_t* size) override {
    // With log_exists false both the current log and the backup are unreadable, which is the case
    // the log command reports with LogPath.
    if (!log_exists) return false;
    const std::string& whole = file == LogFile::kCurrent ? log : backup_log;
    *size = whole.size();
    *text = offset < whole.size() ? whole.substr(offset) : "";
    return true;
  }
  std::string LogPath() override { return "C:\\ProgramData\\Norvane\\logs\\tunnel.log"; }
  std::unique_ptr<ProxySession> NewProxySession() override {
    ++proxy->sessions;
    return std::make_unique<FakeProxySession>(proxy);
  }
  // -1 never interrupts. Otherwise it is true from the given sleep count on and stays true for the
  // rest of the run, since sleeps only grows until a test resets it.
  bool Interrupted() override {
    return interrupt_after_sleeps >= 0 && sleeps >= interrupt_after_sleeps;
  }
  // No real waiting. The count goes up first and on_sleep gets the new value, so a hook testing
  // sleeps % 10 == 0 fires on the 10th, 20th and later sleeps.
  void SleepMs(std::uint32_t) override {
    ++sleeps;
    if (on_sleep) on_sleep(sleeps);
  }
  std::int64_t NowSeconds() override { return now; }
};

class CliTest : public ::testing::Test {
 protected:
  // Clears only out and err, so each check sees this run's text alone. Sleeps, now, files and
  // proxy state carry over between runs unless a test resets them.
  int Run(std::vector<std::string> args) {
    system_.out.clear();
    system_.err.clear();
    return RunCli(args, system_);
  }
  // What the service knows, in turn (the last one repeats): the status line, and
  // after it the progress reply's words (" stage=S failure=F"), which the next
  // progress request gets. Without them the service is one from before the
  // progress command and rejects it.
  void StatusReplies(std::vector<std::string> replies) {
    // Shared by copies of the serve lambda so the queue's position survives between requests
    // within and across runs.
    auto queue = std::make_shared<std::deque<std::string>>(replies.begin(), replies.end());
    // Starts as the rejection, so a progress request made before any status reply, or after a
    // reply without stage words, looks like an older service's answer.
    auto progress = std::make_shared<std::string>("ERR:Unknown command.");
    fake_.pipe.serve = [queue, progress](const FakePipe::Request& r) -> std::optional<std::string> {
      // Command 5 gets whatever the latest status reply left. Every command other than 4 and 5
      // simply succeeds.
      if (r.command == 5) return *progress;
      if (r.command != 4) return "OK";
      std::string reply = queue->front();
      // The last reply is never popped, so it answers every later status request; a one-reply list
      // means a status that never changes.
      if (queue->size() > 1) queue->pop_front();
      // Example: "OK running=1 tunnel=0 up=0 down=0 stage=core" returns "OK running=1 tunnel=0
      // up=0 down=0" now, and the next progress request gets "OK stage=core". With no " stage=",
      // substr(0, npos) returns the whole reply.
      const std::size_t words = reply.find(" stage=");
      *progress = words == std::string::npos ? "ERR:Unknown command." : "OK" + reply.substr(words);
      return reply.substr(0, words);
    };
  }

  log::ScopedMemorySink log_;
  FakeClientPlatform fake_;
  FakeCliSystem system_;
};

// Each row gives the exact exit code, a prefix standard output must start with, and a piece
// standard error must contain. An empty expectation matches any text.
TEST_F(CliTest, HelpAndUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out_start;
    std::string err_part;
  };
  const std::vector<Case> cases = {
      {{}, kExitUsage, "", "Usage: norvanectl <command>"},
      {{"--help"}, kExitOk, "Usage: norvanectl <command>", ""},
      {{"help"}, kExitOk, "Usage: norvanectl <command>", ""},
      {{"help", "status"}, kExitOk, "Usage: norvanectl status", ""},
      {{"help", "nope"}, kExitUsage, "", "unknown command 'nope'"},
      {{"frobnicate"},
       kExitUsage,
       "",
       "norvanectl: unknown command 'frobnicate'\nRun 'norvanectl help'"},
      {{"status", "--bogus"},
       kExitUsage,
       "",
       "unknown option '--bogus'\nRun 'norvanectl help status'"},
      {{"status", "--count", "3"}, kExitUsage, "", "--count goes with --watch"},
      {{"status", "--watch", "--count", "0"}, kExitUsage, "", "--count wants a positive number"},
      {{"connect"}, kExitUsage, "", "missing the configuration FILE"},
      {{"connect", "a.json", "b.json"}, kExitUsage, "", "one configuration file only"},
      {{"connect", "a.json", "--tun"}, kExitUsage, "", "unknown option '--tun'"},
      {{"connect", "a.json", "--proxy", "--no-wait"}, kExitUsage, "", "--no-wait is for VPN mode only"},
      {{"log", "-n", "ten"}, kExitUsage, "", "-n wants a number of lines"},
      {{"install", "now"}, kExitUsage, "", "unexpected argument 'now'"},
      {{"disconnect", "now"}, kExitUsage, "", "unexpected argument 'now'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(Run(c.args), c.code);
    EXPECT_THAT(system_.out, StartsWith(c.out_start));
    EXPECT_THAT(system_.err, HasSubstr(c.err_part));
  }
  // Every command, including help itself, is checked with an unknown option before --help.
  for (const char* command :
       {"install", "uninstall", "connect", "disconnect", "status", "ping", "log", "help"}) {
    SCOPED_TRACE(command);
    // Help wins over everything else on the line, even a missing argument.
    EXPECT_EQ(Run({command, "--bogus", "--help"}), kExitOk);
    EXPECT_THAT(system_.out, StartsWith(std::string("Usage: norvanectl ") + command));
    EXPECT_EQ(system_.err, "");
  }
  // Neither the help text nor any usage error reached the service's pipe.
  EXPECT_EQ(fake_.pipe.opens(), 0);
}

// Every command that talks to the service stops at the install check with exit code 3, before it
// opens the pipe and with nothing on standard output.
TEST_F(CliTest, CommandsForTheServiceNeedItInstalled) {
  fake_.services.installed = false;
  system_.files["cfg.json"] = "{}";
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"connect", "cfg.json"}, {"disconnect"}, {"status"}, {"status", "--watch"}, {"ping"}}) {
    SCOPED_TRACE(args[0]);
    EXPECT_EQ(Run(args), kExitNotInstalled);
    EXPECT_EQ(system_.err, std::string("norvanectl: ") + ipc::kNotInstalledError + "\n");
    EXPECT_EQ(system_.out, "");
  }
  EXPECT_EQ(fake_.pipe.opens(), 0);
}

// Maps each Registration result to its exit code and exact text. kUpdated's warnings go to
// standard error with a "warning:" prefix while the exit code stays 0. For kProgramMissing and
// kFailed the detail is printed, once as a path and once as the reason itself.
TEST_F(CliTest, InstallAndUninstallOutcomes) {
  using Result = Registration::Result;
  struct Case {
    bool install;
    Registration registration;
    int code;
    std::string out;
    std::string err;
  };
  const std::string program = "C:\\Program Files\\Norvane\\NorvaneTunnel.exe";
  const std::vector<Case> cases = {
      {true,
       {Result::kInstalled, program, {}},
       kExitOk,
       "Installed service NorvaneTunnel (" + program +
           "): it starts with Windows and restarts when it fails.\n",
       ""},
      {true,
       {Result::kUpdated, program, {"could not set the restart on failure (error 50)"}},
       kExitOk,
       "Updated service NorvaneTunnel (" + program + ").\n",
       "norvanectl: warning: could not set the restart on failure (error 50)\n"},
      {true,
       {Result::kAccessDenied, "", {}},
       kExitAccessDenied,
       "",
       "norvanectl: access denied: installing the service needs administrator rights; run "
       "norvanectl "
       "from an elevated prompt.\n"},
      {true,
       {Result::kProgramMissing, program, {}},
       kExitFailure,
       "",
       "norvanectl: NorvaneTunnel.exe is not next to norvanectl (" + program + ").\n"},
      {true,
       {Result::kFailed, "CreateService failed (error 1072).", {}},
       kExitFailure,
       "",
       "norvanectl: CreateService failed (error 1072).\n"},
      {false, {Result::kRemoved, "", {}}, kExitOk, "Removed service NorvaneTunnel.\n", ""},
      {false,
       {Result::kNotInstalled, "", {}},
       kExitNotInstalled,
       "",
       "norvanectl: the NorvaneTunnel service is not installed.\n"},
      {false,
       {Result::kAccessDenied, "", {}},
       kExitAccessDenied,
       "",
       "norvanectl: access denied: removing the service needs administrator rights; run norvanectl "
       "from an elevated prompt.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out + c.err);
    (c.install ? system_.install : system_.uninstall) = c.registration;
    EXPECT_EQ(Run({c.install ? "install" : "uninstall"}), c.code);
    EXPECT_EQ(system_.out, c.out);
    EXPECT_EQ(system_.err, c.err);
  }
}

// With --no-wait the command returns once the configuration is accepted. Exactly one pipe request
// is made, and the stopped service is started once first.
TEST_F(CliTest, ConnectSendsTheFileThroughAStartedService) {
  system_.files["cfg.json"] = "{\"outbounds\":[]}";
  EXPECT_EQ(Run({"connect", "cfg.json", "--no-wait"}), kExitOk);
  EXPECT_EQ(system_.out,
            "Connecting: the tunnel service accepted the configuration; 'norvanectl status' shows when the "
            "tunnel is up.\n");
  EXPECT_EQ(fake_.services.calls().starts, 1);
  ASSERT_EQ(fake_.pipe.requests().size(), 1u);
  EXPECT_EQ(fake_.pipe.requests()[0].command, 2u);
  // The file's text follows a "0\n" prefix byte for byte.
  EXPECT_EQ(fake_.pipe.requests()[0].payload, "0\n{\"outbounds\":[]}");
}

// The connect is followed until its outcome: the stages the service reports, then
// "connected" or the reason it gave.
TEST_F(CliTest, ConnectWaitsForTheOutcome) {
  system_.files["cfg.json"] = "{}";
  const std::string accepted = "Connecting: the tunnel service accepted the configuration.\n";
  // Builds a reply with the tunnel not yet up, so only the stage words vary between steps.
  const auto at = [](const std::string& fields) { return "OK running=1 tunnel=0 up=0 down=0 " + fields; };
  struct Case {
    const char* name;
    std::vector<std::string> replies;
    int code;
    std::string out;
    std::string err;
  };
  // The repeated stage=core in "connected" is printed once. The failure text is shown with its %20
  // escapes turned into spaces.
  const std::vector<Case> cases = {
      {"connected",
       {at("stage=starting"), at("stage=core"), at("stage=core"), at("stage=adapter"), at("stage=routes"),
        "OK running=1 tunnel=1 up=0 down=0 stage=ready"},
       kExitOk,
       accepted + "preparing the core's configuration\nstarting the core\nbringing up the Norvane adapter\n"
                  "routing through the tunnel\nconnected\n",
       ""},
      // The reason is told once the service has undone the session.
      {"failed",
       {at("stage=routes"), at("stage=failed failure=could%20not%20resolve%20VPN%20server%20address:%20vpn.example"),
        "OK running=0 tunnel=0 up=0 down=0 stage=failed failure=could%20not%20resolve%20VPN%20server%20address:"
        "%20vpn.example"},
       kExitFailure, accepted + "routing through the tunnel\n",
       "norvanectl: connect failed: could not resolve VPN server address: vpn.example\n"},
      {"stopped meanwhile",
       {at("stage=adapter"), "OK running=0 tunnel=0 up=0 down=0 stage=stopped"},
       kExitFailure, accepted + "bringing up the Norvane adapter\n",
       "norvanectl: the connect was stopped before the tunnel was up.\n"},
      // A service that does not tell its stages: its two flags still decide.
      {"no stages", {"OK running=1 tunnel=0 up=0 down=0", "OK running=1 tunnel=1 up=0 down=0"}, kExitOk,
       accepted + "connected\n", ""},
      {"no stages, ended", {"OK running=0 tunnel=0 up=0 down=0"}, kExitFailure, accepted,
       "norvanectl: the tunnel service ended the connect; 'norvanectl log' shows why.\n"},
      {"never up", {at("stage=adapter")}, kExitFailure, accepted + "bringing up the Norvane adapter\n",
       "norvanectl: the tunnel is not up after 90 seconds; 'norvanectl status' shows how it goes, "
       "'norvanectl disconnect' ends it.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a running service and a fresh script, but the clock keeps what earlier
    // cases left.
    fake_.services.SetRunning();
    StatusReplies(c.replies);
    // Four sleeps make a second. The "never up" case therefore keeps polling its repeating adapter
    // stage until the clock has moved 90 seconds past its start.
    system_.on_sleep = [this](int sleeps) {
      if (sleeps % 4 == 0) ++system_.now;
    };
    const std::size_t before = fake_.pipe.requests().size();
    EXPECT_EQ(Run({"connect", "cfg.json"}), c.code);
    EXPECT_EQ(system_.out, c.out);
    EXPECT_EQ(system_.err, c.err);
    // A service that rejected the progress command is not asked again.
    if (std::string(c.name).rfind("no stages", 0) == 0) {
      const auto& requests = fake_.pipe.requests();
      EXPECT_EQ(std::count_if(requests.begin() + static_cast<std::ptrdiff_t>(before), requests.end(),
                              [](const FakePipe::Request& r) { return r.command == 5; }),
                1);
    }
  }
}

TEST_F(CliTest, ConnectOnAConsoleShowsASpinnerAndCanBeLeft) {
  system_.files["cfg.json"] = "{}";
  system_.terminal = true;
  fake_.services.SetRunning();
  StatusReplies({"OK running=1 tunnel=0 up=0 down=0 stage=core", "OK running=1 tunnel=0 up=0 down=0 stage=core",
                 "OK running=1 tunnel=1 up=0 down=0 stage=ready"});
  EXPECT_EQ(Run({"connect", "cfg.json"}), kExitOk);
  // Clears a 60-column spinner line before the final message.
  const std::string blank = "\r" + std::string(60, ' ') + "\r";
  // Each frame is a carriage return, the spinner character, a space and the stage text, padded to
  // 60 columns: 2 + 17 + 41. Two core replies give the frames '|' and '/'.
  const auto spin = [](char c) { return "\r" + (std::string(1, c) + " starting the core").append(41, ' '); };
  EXPECT_EQ(system_.out,
            "Connecting: the tunnel service accepted the configuration.\n" + spin('|') + spin('/') + blank + "connected\n");

  // Ctrl+C ends the wait, not the connect.
  StatusReplies({"OK running=1 tunnel=0 up=0 down=0 stage=adapter"});
  system_.sleeps = 0;
  // Ctrl+C three sleeps into the wait. The reply always reports the adapter stage, so only the
  // interrupt ends the wait.
  system_.interrupt_after_sleeps = 3;
  const std::size_t stops = fake_.pipe.requests().size();
  EXPECT_EQ(Run({"connect", "cfg.json"}), kExitFailure);
  EXPECT_EQ(system_.err, "norvanectl: stopped waiting; the connect goes on ('norvanectl disconnect' ends it).\n");
  // No request made during this run may be command 3, the one the disconnect test expects for a
  // disconnect.
  for (std::size_t i = stops; i < fake_.pipe.requests().size(); ++i) EXPECT_NE(fake_.pipe.requests()[i].command, 3u);
}

TEST_F(CliTest, AConfigurationTooLargeForThePipeIsRefusedBeforeTheService) {
  // 16 MiB of spaces, printed as 16.0 MiB against the 15.9 MiB limit. It is refused before the
  // service is started or the pipe opened.
  system_.files["big.json"] = std::string(16u * 1024 * 1024, ' ');
  EXPECT_EQ(Run({"connect", "big.json"}), kExitFailure);
  EXPECT_EQ(system_.err,
            "norvanectl: The configuration is 16.0 MiB; the largest the tunnel service accepts is 15.9 MiB.\n");
  EXPECT_EQ(fake_.pipe.opens(), 0);
  EXPECT_EQ(fake_.services.calls().starts, 0);
}

TEST_F(CliTest, ConnectFailures) {
  fake_.services.SetRunning();
  // Only the start request (command 2) is rejected; its "ERR:" prefix is dropped in the printed
  // message.
  fake_.pipe.serve = [](const FakePipe::Request& r) -> std::optional<std::string> {
    if (r.command == 2)
      return "ERR:Invalid VPN configuration. The server config could not be parsed.";
    return "OK";
  };
  system_.files["bad.json"] = "nope";
  EXPECT_EQ(Run({"connect", "bad.json"}), kExitFailure);
  EXPECT_EQ(system_.err,
            "norvanectl: Invalid VPN configuration. The server config could not be parsed.\n");
  EXPECT_EQ(system_.out, "");

  // The file read fails inside the fake, and its reason follows the path.
  EXPECT_EQ(Run({"connect", "missing.json"}), kExitFailure);
  EXPECT_EQ(system_.err, "norvanectl: cannot read missing.json: not found\n");

  // Ping, then the rejected start and its one retry; nothing for the missing file.
  EXPECT_EQ(fake_.pipe.requests().size(), 3u);
}

// Proxy mode runs here, never through the service: a line a second until Ctrl+C,
// then the session is stopped, which puts the user's proxy settings back.
TEST_F(CliTest, ConnectProxyRunsInThisProcessUntilCtrlC) {
  // The leading space is kept: Start must get the file exactly as read.
  system_.files["cfg.json"] = " {\"inbounds\":[]}";
  ProxyState& proxy = *system_.proxy;
  // Each tenth sleep is one second. The port appears at the first second, and each second adds
  // 2048 bytes up and 3 MiB down, so the rates stay at 2.0 KiB/s and 3.0 MiB/s while the totals
  // grow.
  system_.on_sleep = [&](int sleeps) {
    if (sleeps % 10 != 0) return;
    ++system_.now;
    if (sleeps == 10) proxy.port = 10808;  // set up during the first second
    proxy.up += 2048;
    proxy.down += 3 * 1048576;
  };
  // 35 sleeps is three and a half seconds: the opening line, stat lines after seconds 1, 2 and 3,
  // then the disconnect line, five in all.
  system_.interrupt_after_sleeps = 35;
  EXPECT_EQ(Run({"connect", "cfg.json", "--proxy"}), kExitOk);
  std::vector<std::string> lines;
  for (std::size_t at = 0, end; (end = system_.out.find('\n', at)) != std::string::npos;
       at = end + 1) {
    lines.push_back(system_.out.substr(at, end - at));
  }
  ASSERT_EQ(lines.size(), 5u) << system_.out;
  EXPECT_THAT(lines[0], StartsWith("Proxy mode: connecting. Press Ctrl+C"));
  EXPECT_THAT(lines[1], StartsWith("connected     00:00:01  up    2.0 KiB/s  down    3.0 MiB/s  "
                                   "sent     2.0 KiB  received     3.0 MiB"));
  // After three seconds the totals are 3 × 2048 bytes = 6.0 KiB and 3 × 3 MiB = 9.0 MiB.
  EXPECT_THAT(lines[3], StartsWith("connected     00:00:03  up    2.0 KiB/s  down    3.0 MiB/s  "
                                   "sent     6.0 KiB  received     9.0 MiB"));
  EXPECT_EQ(lines[4], "Disconnected: the previous proxy settings are back.");
  EXPECT_EQ(system_.err, "");
  EXPECT_THAT(proxy.started, ::testing::ElementsAre(" {\"inbounds\":[]}"));
  EXPECT_EQ(proxy.stops, 1);
  // Neither the service manager nor the pipe was asked anything.
  EXPECT_EQ(fake_.services.calls().opens, 0);
  EXPECT_EQ(fake_.pipe.opens(), 0);

  // Still setting up at the first line; Ctrl+C at once ends with no line at all.
  *system_.proxy = ProxyState{};
  system_.on_sleep = nullptr;
  system_.sleeps = 0;
  // Without on_sleep the port stays 0 and the clock stays put. The one line printed before the
  // interrupt at sleep 12 reads "connecting" at 00:00:00 with 0 B/s.
  system_.interrupt_after_sleeps = 12;
  EXPECT_EQ(Run({"connect", "--proxy", "cfg.json"}), kExitOk);
  EXPECT_THAT(system_.out, HasSubstr("\nconnecting    00:00:00  up        0 B/s"));
  system_.sleeps = 0;
  // Interrupted before the first sleep: only the opening line and the disconnect line, yet the
  // session is still stopped, making two stops since the reset.
  system_.interrupt_after_sleeps = 0;
  EXPECT_EQ(Run({"connect", "cfg.json", "--proxy"}), kExitOk);
  EXPECT_EQ(std::count(system_.out.begin(), system_.out.end(), '\n'), 2);
  EXPECT_EQ(system_.proxy->stops, 2);
}

// Every case exits 1. A core that was up (port 1080) before exiting reports "ended", while one
// that never got a port reports "could not start". A refused Start is never stopped, and a file
// that is not JSON, or only whitespace, never gets a session.
TEST_F(CliTest, ConnectProxyEndsWithItsSessionAndReportsFailures) {
  struct Case {
    const char* name;
    std::string config;
    std::function<void(ProxyState&)> arrange;
    std::string err;
    int stops;
  };
  const std::string ended =
      "norvanectl: proxy mode ended: the Xray core is not running (its output is above). The "
      "previous proxy settings are back.\n";
  const std::string never_up =
      "norvanectl: proxy mode could not start: the Xray core is not running (its output is above). The "
      "previous proxy settings are back.\n";
  const std::string invalid = std::string("norvanectl: ") + controller::kInvalidConfigError + "\n";
  const std::vector<Case> cases = {
      {"the core exits", "{}", [](ProxyState& p) { p.port = 1080; }, ended, 1},
      {"the set-up fails", "{}", [](ProxyState& p) { p.running = false; }, never_up, 1},
      {"the core exits before it is up", "{}", nullptr, never_up, 1},
      {"refused",
       "{}",
       [](ProxyState& p) {
         p.start_ok = false;
         p.start_error = "no core";
       },
       "norvanectl: no core\n", 0},
      {"not json", "nope", nullptr, invalid, 0},
      {"empty", " \r\n\t", nullptr, invalid, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    *system_.proxy = ProxyState{};
    if (c.arrange) c.arrange(*system_.proxy);
    system_.files["cfg.json"] = c.config;
    system_.sleeps = 0;
    // The core exits during the third second.
    system_.on_sleep = [this](int sleeps) {
      if (sleeps == 25) system_.proxy->running = false;
    };
    EXPECT_EQ(Run({"connect", "cfg.json", "--proxy"}), kExitFailure);
    EXPECT_EQ(system_.err, c.err);
    EXPECT_EQ(system_.proxy->stops, c.stops);
    // Only the JSON cases create a session; the others must fail on the configuration first.
    if (c.config != "{}") {
      EXPECT_EQ(system_.proxy->sessions, 0);  // nothing is started for a file that is not JSON
    }
  }
  EXPECT_EQ(fake_.pipe.opens(), 0);
}

// The service is not running by default: disconnect still succeeds with "Not connected", ping
// fails, and neither opens the pipe.
TEST_F(CliTest, DisconnectAndPing) {
  EXPECT_EQ(Run({"disconnect"}), kExitOk);
  EXPECT_EQ(system_.out, "Not connected: the tunnel service is not running.\n");
  EXPECT_EQ(Run({"ping"}), kExitFailure);
  EXPECT_EQ(system_.err, "norvanectl: Norvane tunnel service is not running.\n");
  EXPECT_EQ(fake_.pipe.opens(), 0);

  fake_.services.SetRunning();
  EXPECT_EQ(Run({"ping"}), kExitOk);
  EXPECT_EQ(system_.out, "The tunnel service answers.\n");
  EXPECT_EQ(Run({"disconnect"}), kExitOk);
  EXPECT_EQ(system_.out, "Disconnected.\n");
  // One request for the ping and one for the disconnect.
  ASSERT_EQ(fake_.pipe.requests().size(), 2u);
  EXPECT_EQ(fake_.pipe.requests()[1].command, 3u);

  // A pipe that never answers turns into the client's IPC failure text and exit code 1.
  fake_.pipe.serve = [](const FakePipe::Request&) { return std::nullopt; };
  EXPECT_EQ(Run({"disconnect"}), kExitFailure);
  EXPECT_EQ(system_.err, std::string("norvanectl: ") + ipc::kIpcFailedError + "\n");
}

// A stopped service is reported without the pipe. JSON then gives a null duration and zero rates
// and totals.
TEST_F(CliTest, StatusOfAStoppedService) {
  EXPECT_EQ(Run({"status"}), kExitOk);
  EXPECT_EQ(system_.out, "Service:   stopped\nState:     disconnected\n");
  EXPECT_EQ(Run({"status", "--json"}), kExitOk);
  EXPECT_EQ(system_.out,
            "{\"service\":\"stopped\",\"state\":\"disconnected\",\"duration_seconds\":null,"
            "\"upload_bytes_per_second\":0,\"download_bytes_per_second\":0,\"uploaded_bytes\":0,"
            "\"downloaded_bytes\":0}\n");
  EXPECT_EQ(fake_.pipe.opens(), 0);
}

// Speeds are measured over one second between two status questions; the duration
// runs from the service's last accepted start in the tunnel log.
TEST_F(CliTest, StatusOfAConnectedTunnel) {
  fake_.services.SetRunning();
  system_.log =
      "2026-03-09 07:00:00 IPC start accepted\r\n2026-03-09 07:10:00 IPC start accepted\r\n"
      "2026-03-09 07:10:01 IPC server command 4 received\r\n";
  // The last "start accepted" line is at 07:10:00, so at 08:12:03 the duration is 01:02:03; the
  // earlier 07:00:00 start is ignored.
  system_.now = *ParseLogTime("2026-03-09 08:12:03");
  StatusReplies(
      {"OK running=1 tunnel=1 up=1000 down=5000", "OK running=1 tunnel=1 up=3048 down=1053576"});
  EXPECT_EQ(Run({"status"}), kExitOk);
  EXPECT_EQ(system_.out,
            "Service:   running\nState:     connected\nDuration:  01:02:03\n"
            "Upload:    2.0 KiB/s (3.0 KiB in total)\nDownload:  1.0 MiB/s (1.0 MiB in total)\n");
  // The one-second measurement is waited out as ten sleeps.
  EXPECT_EQ(system_.sleeps, 10);

  StatusReplies({"OK running=1 tunnel=0 up=0 down=0"});
  system_.log.clear();
  // With the current log empty, the start is found in the backup: 08:12:00 to 08:12:03 gives 3
  // seconds.
  system_.backup_log = "2026-03-09 08:12:00 IPC start accepted\r\n";
  EXPECT_EQ(Run({"status", "--json"}), kExitOk);
  EXPECT_EQ(system_.out,
            "{\"service\":\"running\",\"state\":\"connecting\",\"duration_seconds\":3,"
            "\"upload_bytes_per_second\":0,\"download_bytes_per_second\":0,\"uploaded_bytes\":0,"
            "\"downloaded_bytes\":0}\n");

  system_.backup_log.clear();
  // With no start line in either log, the duration is printed as unknown.
  StatusReplies({"OK running=1 tunnel=1 up=5 down=5"});
  EXPECT_EQ(Run({"status"}), kExitOk);
  EXPECT_THAT(system_.out, HasSubstr("Duration:  unknown\n"));

  fake_.pipe.serve = [](const FakePipe::Request&) {
    return std::optional<std::string>("ERR:busy");
  };
  EXPECT_EQ(Run({"status"}), kExitFailure);
  EXPECT_EQ(system_.err, "norvanectl: busy\n");
}

TEST_F(CliTest, StatusWatchPrintsALineASecondUntilCountOrCtrlC) {
  fake_.services.SetRunning();
  system_.log = "2026-03-09 07:10:00 IPC start accepted\r\n";
  // Five seconds after the start. With one second every ten sleeps, the first printed line already
  // shows 00:00:06.
  system_.now = *ParseLogTime("2026-03-09 07:10:05");
  StatusReplies({"OK running=1 tunnel=0 up=0 down=0", "OK running=1 tunnel=0 up=0 down=0",
                 "OK running=1 tunnel=1 up=2048 down=4096", "ERR:busy",
                 "OK running=0 tunnel=0 up=0 down=0"});
  system_.on_sleep = [this](int sleeps) {
    if (sleeps % 10 == 0) ++system_.now;
  };
  // Four ticks: connecting, connected (2048 bytes up in a second is 2.0 KiB/s), the "busy" error
  // on standard error, and the disconnected line. The error counts as a tick and does not change
  // the exit code.
  EXPECT_EQ(Run({"status", "--watch", "--count", "4"}), kExitOk);
  std::vector<std::string> lines;
  for (std::size_t at = 0, end; (end = system_.out.find('\n', at)) != std::string::npos;
       at = end + 1) {
    lines.push_back(system_.out.substr(at, end - at));
  }
  ASSERT_EQ(lines.size(), 3u) << system_.out;
  EXPECT_THAT(lines[0], StartsWith("connecting    00:00:06  up        0 B/s"));
  EXPECT_THAT(lines[1],
              StartsWith("connected     00:00:07  up    2.0 KiB/s  down    4.0 KiB/s  sent"));
  // Here running=0 is the tunnel's flag, while the service itself still runs in the fake.
  EXPECT_EQ(lines[2], "disconnected (service running)");
  EXPECT_EQ(system_.err, "norvanectl: busy\n");

  // Ctrl+C ends it with success; JSON comes a line at a time.
  StatusReplies({"OK running=0 tunnel=0 up=0 down=0"});
  // Two and a half seconds from now: two JSON lines, each stating that the service runs with the
  // tunnel disconnected, then Ctrl+C ends with exit code 0.
  system_.interrupt_after_sleeps = system_.sleeps + 25;
  EXPECT_EQ(Run({"status", "--watch", "--json"}), kExitOk);
  EXPECT_EQ(std::count(system_.out.begin(), system_.out.end(), '\n'), 2);
  EXPECT_THAT(system_.out, StartsWith("{\"service\":\"running\",\"state\":\"disconnected\""));
}

TEST_F(CliTest, LogShowsTheTailAndFollowsNewLinesAcrossRotation) {
  system_.log =
      "2026-03-09 07:00:00 one\r\n2026-03-09 07:00:01 two\r\n2026-03-09 07:00:02 three\r\n";
  EXPECT_EQ(Run({"log", "-n", "2"}), kExitOk);
  // Only the last two lines, with each CRLF printed as a bare newline.
  EXPECT_EQ(system_.out, "2026-03-09 07:00:01 two\n2026-03-09 07:00:02 three\n");
  EXPECT_EQ(Run({"log"}), kExitOk);
  // Without -n, all three lines of this short log are shown.
  EXPECT_EQ(std::count(system_.out.begin(), system_.out.end(), '\n'), 3);

  // At sleep 3 a whole line and an unfinished "fi" arrive; "ve\r\n" completes it at sleep 6. At
  // sleep 9 the log is replaced by a shorter one, which is read from its start.
  system_.on_sleep = [this](int sleeps) {
    if (sleeps == 3) system_.log += "2026-03-09 07:00:03 four\r\n2026-03-09 07:00:04 fi";
    if (sleeps == 6) system_.log += "ve\r\n";
    if (sleeps == 9) system_.log = "2026-03-09 07:00:05 six\r\n";  // rotated
  };
  system_.interrupt_after_sleeps = 12;
  // The unfinished line is held back until its end arrives, so "five" is printed once and whole,
  // and the rotated log's first line follows.
  EXPECT_EQ(Run({"log", "--lines", "1", "--follow"}), kExitOk);
  EXPECT_EQ(system_.out,
            "2026-03-09 07:00:02 three\n2026-03-09 07:00:03 four\n2026-03-09 07:00:04 five\n"
            "2026-03-09 07:00:05 six\n");

  // The failure names the path LogPath gives and exits 1.
  system_.log_exists = false;
  EXPECT_EQ(Run({"log"}), kExitFailure);
  EXPECT_EQ(system_.err,
            "norvanectl: cannot read the tunnel log C:\\ProgramData\\Norvane\\logs\\tunnel.log.\n");
}

}  // namespace
}  // namespace norvane::ctl
