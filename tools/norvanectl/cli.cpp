/*
 * Maps a command-line argument list to one of the norvanectl commands and returns its exit code.
 * RunCli looks the first word up in kCommands, shows the help text when any help option is
 * present, and otherwise hands the rest of the arguments to that command's handler. The handlers
 * reach the tunnel service through VpnIpcClient and the client platform's service manager. Console
 * output, the clock, sleeping, Ctrl+C, reading files and the tunnel log all go through the
 * CliSystem passed in. Every error line goes through Fail or UsageError, so each has the
 * "norvanectl: " prefix and a matching exit code.
 */
#include "tools/norvanectl/cli.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>

#include "engine/controller/tunnel_controller.h"
#include "ipc/client_platform.h"
#include "ipc/vpn_ipc_client.h"
#include "tools/norvanectl/format.h"

namespace norvane::ctl {
namespace {

using ipc::VpnIpcClient;

// RunCli writes this to standard output when asked for help, and to standard error (with the usage
// exit code) when no command is given.
constexpr char kMainHelp[] =
    "Usage: norvanectl <command> [options]\n"
    "\n"
    "Drives the Norvane tunnel service (NorvaneTunnel) from the command line.\n"
    "\n"
    "Commands:\n"
    "  install                   register the NorvaneTunnel service (administrators)\n"
    "  uninstall                 stop and remove the service (administrators)\n"
    "  connect FILE              connect in VPN mode with the Xray configuration in FILE\n"
    "                            and wait until the tunnel is up (--no-wait: do not)\n"
    "  connect FILE --proxy      proxy mode in this window, until Ctrl+C\n"
    "  disconnect                disconnect the tunnel\n"
    "  status [--watch] [--json] state, duration, speeds and totals\n"
    "  ping                      check that the service answers\n"
    "  log [-n N] [--follow]     show the end of the tunnel log\n"
    "  help [COMMAND]            show this text, or a command's\n"
    "\n"
    "Run 'norvanectl COMMAND --help' for a command's options. norvanectl must sit\n"
    "next to NorvaneTunnel.exe: the service answers only programs from its folder.\n"
    "\n"
    "Exit codes: 0 success; 1 failure, with the reason on standard error; 2 wrong\n"
    "usage; 3 service not installed; 5 administrator rights needed.\n";

// Each command's help text is tied to its name in kCommands. "help COMMAND" shows it, and so does
// a help option anywhere among that command's arguments.
constexpr char kInstallHelp[] =
    "Usage: norvanectl install\n"
    "\n"
    "Registers the NorvaneTunnel service for the NorvaneTunnel.exe in this program's\n"
    "folder: a process of its own, started with Windows and restarted when it fails.\n"
    "An existing registration is updated to that program. Needs administrator rights.\n";

constexpr char kUninstallHelp[] =
    "Usage: norvanectl uninstall\n"
    "\n"
    "Stops the NorvaneTunnel service, which ends a running tunnel and restores the\n"
    "network, and removes its registration. Needs administrator rights.\n";

constexpr char kConnectHelp[] =
    "Usage: norvanectl connect FILE [--no-wait | --proxy]\n"
    "\n"
    "Connects in VPN mode with the Xray client configuration in FILE, through the\n"
    "NorvaneTunnel service, which is started first when it is not running, and waits\n"
    "for the outcome: it shows each stage of the connect and ends with \"connected\"\n"
    "(exit code 0) once the tunnel is up, or with the reason the connect failed (exit\n"
    "code 1), within 90 seconds. With --no-wait it returns as soon as the service has\n"
    "accepted the configuration; 'norvanectl status' then shows when the tunnel is up.\n"
    "\n"
    "With --proxy, connects in proxy mode instead, in this program and without the\n"
    "service: the Xray core from the \"xray\" folder next to norvanectl serves the\n"
    "configuration, and the Windows proxy settings of this account point at it.\n"
    "norvanectl stays in the foreground with a status line a second until Ctrl+C\n"
    "(or the console closes), then puts the previous proxy settings back. If the\n"
    "core exits by itself, the settings are put back too and norvanectl exits with\n"
    "code 1. Needs no administrator rights.\n"
    "\n"
    "Options:\n"
    "  --no-wait  return once the service has accepted the configuration\n"
    "  --proxy    proxy mode in this program (the Windows proxy of this account)\n";

constexpr char kDisconnectHelp[] =
    "Usage: norvanectl disconnect\n"
    "\n"
    "Disconnects the tunnel carried by the service and restores the network. The\n"
    "service keeps running.\n";

constexpr char kStatusHelp[] =
    "Usage: norvanectl status [--watch [--count N]] [--json]\n"
    "\n"
    "Shows the service's state; the tunnel's state (connected, connecting or\n"
    "disconnected); how long it has been up; the upload and download speeds,\n"
    "measured over one second; and the totals sent and received.\n"
    "\n"
    "Options:\n"
    "  --watch     one line a second until Ctrl+C\n"
    "  --count N   with --watch: stop after N lines\n"
    "  --json      a JSON object instead (one per line with --watch)\n";

constexpr char kPingHelp[] =
    "Usage: norvanectl ping\n"
    "\n"
    "Checks that the NorvaneTunnel service answers on its pipe.\n";

constexpr char kLogHelp[] =
    "Usage: norvanectl log [-n N] [--follow]\n"
    "\n"
    "Shows the last lines of the tunnel log, which the service and the app share.\n"
    "\n"
    "Options:\n"
    "  -n N, --lines N   how many lines (default 10)\n"
    "  -f, --follow      then show new lines as they come, until Ctrl+C\n";

constexpr char kHelpHelp[] =
    "Usage: norvanectl help [COMMAND]\n"
    "\n"
    "Shows the list of commands, or what COMMAND does and its options.\n";

// The speeds that status and proxy mode show are the growth of the byte totals over one tick. They
// read as bytes per second only while this stays 1000.
constexpr std::uint32_t kTickMs = 1000;
constexpr std::uint32_t kFollowPollMs = 250;
// Pause checks for Ctrl+C at this step, so an interrupt is noticed within about 100 ms of any
// wait.
constexpr std::uint32_t kInterruptCheckMs = 100;
constexpr std::size_t kDefaultLogLines = 10;
// How long connect waits for its outcome: the connect's own waits (the core's test
// run and start-up, up to 20 s for the adapter, the pauses between its steps) with
// room for its network commands on a slow machine.
constexpr std::int64_t kConnectWaitSeconds = 90;
// Together with kConnectUnansweredLimit this gives the 2 s allowed for an unanswering service: 8 ×
// 250 ms. Changing either value changes that time.
constexpr std::uint32_t kConnectPollMs = 250;
// Unanswered status questions in a row (2 s) before the wait gives up.
constexpr int kConnectUnansweredLimit = 8;

// Returns the code so that callers can write "return Fail(...)". The status watch loop calls it
// only to print and keeps going.
int Fail(CliSystem& system, const std::string& text, int code = kExitFailure) {
  system.Err("norvanectl: " + text + "\n");
  return code;
}

// With an empty command the hint is "Run 'norvanectl help' for usage."; with "log" it is "Run
// 'norvanectl help log' for usage.".
int UsageError(CliSystem& system, const std::string& command, const std::string& text) {
  system.Err("norvanectl: " + text + "\n");
  system.Err("Run 'norvanectl help" + (command.empty() ? std::string() : " " + command) +
             "' for usage.\n");
  return kExitUsage;
}

// Sleeps `ms` in short steps; false as soon as Ctrl+C is seen.
bool Pause(CliSystem& system, std::uint32_t ms) {
  // Sleeps in slices of at most kInterruptCheckMs, checking before each one. For ms = 250 that is
  // 100, 100, then 50. For ms = 0 nothing is slept and only the final check decides.
  for (std::uint32_t waited = 0; waited < ms; waited += kInterruptCheckMs) {
    if (system.Interrupted()) return false;
    system.SleepMs(std::min(kInterruptCheckMs, ms - waited));
  }
  return !system.Interrupted();
}

bool ParseCount(const std::string& text, std::size_t* value) {
  // Accepts digits only: no sign, space or empty text. Nine digits at most keeps v at or below
  // 999,999,999, so it cannot overflow even a 32-bit size_t. "0" is accepted here; status rejects
  // it itself, while log takes -n 0.
  if (text.empty() || text.size() > 9) return false;
  std::size_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::size_t>(c - '0');
  }
  *value = v;
  return true;
}

// -1 when the service is installed, else the exit code after saying so.
int RequireInstalled(CliSystem& system) {
  // -1 is the "go on" value because every exit code is zero or more, which is why callers test
  // code >= 0.
  if (VpnIpcClient::IsServiceInstalled()) return -1;
  return Fail(system, ipc::kNotInstalledError, kExitNotInstalled);
}

const char* StateName(ipc::ServiceState state) {
  switch (state) {
    case ipc::ServiceState::kStopped: return "stopped";
    case ipc::ServiceState::kStartPending: return "starting";
    case ipc::ServiceState::kStopPending: return "stopping";
    case ipc::ServiceState::kRunning: return "running";
    case ipc::ServiceState::kContinuePending: return "resuming";
    case ipc::ServiceState::kPausePending: return "pausing";
    case ipc::ServiceState::kPaused: return "paused";
  }
  // A value outside the listed states falls through to "unknown".
  return "unknown";
}

// --- status ---

// One look at the service and, when it runs, its tunnel.
struct Sample {
  // Stays "not installed" when TakeSample cannot open the service, whatever the reason the open
  // failed.
  std::string service = "not installed";
  // Starts true, so a service that is stopped or could not be queried is not taken for a failed
  // status request. Only the pipe query sets it.
  bool answered = true;  // false: the status request failed (see error)
  std::string error;
  ipc::StatusPayload status;
};

Sample TakeSample() {
  Sample sample;
  ipc::ServiceManager::OpenFailure failure = ipc::ServiceManager::OpenFailure::kNone;
  std::unique_ptr<ipc::ServiceHandle> service =
      ipc::CurrentClientPlatform().services->OpenTunnelService(ipc::kServiceQueryStatus, &failure);
  ipc::ServiceStatus status;
  // Any failure to open gives the default sample.
  if (!service) return sample;
  // The service opened but its state could not be read: the sample is marked "unknown" and is
  // still counted as answered.
  if (!service->Query(&status)) {
    sample.service = "unknown";
    return sample;
  }
  sample.service = StateName(status.state);
  // Only a running service is asked over its pipe. In every other case status keeps its default
  // value.
  if (status.state != ipc::ServiceState::kRunning) return sample;
  sample.answered = VpnIpcClient::QueryStatus(&sample.status, &sample.error);
  return sample;
}

// When the running tunnel was started, read once per session from the tunnel log.
class SessionStart {
 public:
  // The log is searched once per session: the first call with running true does the lookup, and
  // later calls return the cached result. A call with running false clears the cache, so the next
  // session is looked up again.
  std::optional<std::int64_t> Get(CliSystem& system, bool running) {
    if (!running) {
      looked_ = false;
      return std::nullopt;
    }
    if (!looked_) {
      looked_ = true;
      start_ = Lookup(system);
    }
    return start_;
  }

 private:
  static std::optional<std::int64_t> Lookup(CliSystem& system) {
    // Tries the current log first, then the backup, skipping files that cannot be read. A session
    // that began before the log was rotated is still found in the backup.
    for (const LogFile file : {LogFile::kCurrent, LogFile::kBackup}) {
      std::string text;
      std::uint64_t size = 0;
      if (!system.ReadLog(file, 0, &text, &size)) continue;
      if (auto start = FindSessionStart(text)) return start;
    }
    return std::nullopt;
  }

  // Kept apart from start_ so that a lookup that found nothing is not repeated on every tick.
  bool looked_ = false;
  std::optional<std::int64_t> start_;
};

// Shared by status and proxy mode. Speeds and totals are in bytes, and duration is empty when the
// start of the session is not known.
struct View {
  std::string service;
  std::string state;
  std::optional<std::int64_t> duration;
  std::int64_t up_speed = 0;
  std::int64_t down_speed = 0;
  std::int64_t up = 0;
  std::int64_t down = 0;
};

// Counters that went down belong to a new run: all of the new count is new.
std::int64_t Delta(std::int64_t now, std::int64_t before) {
  // Example: before 5000, now 1200 gives 1200, not -3800.
  return now >= before ? now - before : now;
}

View MakeView(const Sample& current, const Sample* previous, SessionStart& session,
              CliSystem& system) {
  View view;
  view.service = current.service;
  const ipc::StatusPayload& s = current.status;
  // Two flags give three states: running false is "disconnected", running without a tunnel is
  // "connecting", and running with a tunnel is "connected".
  view.state = !s.running ? "disconnected" : s.tunnel ? "connected" : "connecting";
  if (!s.running) {
    // Resets the session cache, so a later connect gets its own start time.
    session.Get(system, false);
    return view;
  }
  // The duration is in seconds since the start time found in the log.
  if (const auto start = session.Get(system, true)) view.duration = system.NowSeconds() - *start;
  view.up = s.up;
  view.down = s.down;
  // Speeds need an earlier sample that answered and was running. Otherwise they stay 0, as on the
  // first line after a reconnect.
  if (previous != nullptr && previous->answered && previous->status.running) {
    view.up_speed = Delta(s.up, previous->status.up);
    view.down_speed = Delta(s.down, previous->status.down);
  }
  return view;
}

std::string JsonOf(const View& view) {
  // Builds one object per line. duration_seconds is the JSON null when unknown, and the strings go
  // through JsonString.
  return "{\"service\":" + JsonString(view.service) + ",\"state\":" + JsonString(view.state) +
         ",\"duration_seconds\":" + (view.duration ? std::to_string(*view.duration) : "null") +
         ",\"upload_bytes_per_second\":" + std::to_string(view.up_speed) +
         ",\"download_bytes_per_second\":" + std::to_string(view.down_speed) +
         ",\"uploaded_bytes\":" + std::to_string(view.up) +
         ",\"downloaded_bytes\":" + std::to_string(view.down) + "}\n";
}

std::string BlockOf(const View& view) {
  std::string text = "Service:   " + view.service + "\nState:     " + view.state + "\n";
  // A disconnected tunnel gets only the service and state lines.
  if (view.state == "disconnected") return text;
  text +=
      "Duration:  " + (view.duration ? FormatDuration(*view.duration) : std::string("unknown")) +
      "\n";
  text += "Upload:    " + FormatSpeed(view.up_speed) + " (" + FormatBytes(view.up) + " in total)\n";
  text +=
      "Download:  " + FormatSpeed(view.down_speed) + " (" + FormatBytes(view.down) + " in total)\n";
  return text;
}

std::string LineOf(const View& view) {
  if (view.state == "disconnected") return "disconnected (service " + view.service + ")\n";
  // The fixed field widths keep successive watch lines in columns. snprintf cuts anything past 255
  // characters.
  char line[256];
  std::snprintf(line, sizeof line, "%-12s %9s  up %12s  down %12s  sent %11s  received %11s\n",
                view.state.c_str(),
                view.duration ? FormatDuration(*view.duration).c_str() : "--:--:--",
                FormatSpeed(view.up_speed).c_str(), FormatSpeed(view.down_speed).c_str(),
                FormatBytes(view.up).c_str(), FormatBytes(view.down).c_str());
  return line;
}

int RunStatus(CliSystem& system, const std::vector<std::string>& args) {
  bool watch = false;
  bool json = false;
  std::size_t count = 0;
  // "--count" takes the next argument as its value. As the last argument it has no value and is
  // reported as an unknown option. "-w" works the same as "--watch".
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--watch" || args[i] == "-w") {
      watch = true;
    } else if (args[i] == "--json") {
      json = true;
    } else if (args[i] == "--count" && i + 1 < args.size()) {
      if (!ParseCount(args[++i], &count) || count == 0) {
        return UsageError(system, "status",
                          "--count wants a positive number, not '" + args[i] + "'");
      }
    } else {
      return UsageError(system, "status", "unknown option '" + args[i] + "'");
    }
  }
  // Checked after the loop, so the order of the options does not matter.
  if (count != 0 && !watch) return UsageError(system, "status", "--count goes with --watch");
  if (const int code = RequireInstalled(system); code >= 0) return code;

  SessionStart session;
  // Both modes start from this sample: a single status compares against it, and a watch uses it as
  // the first "previous".
  Sample previous = TakeSample();
  if (!watch) {
    // A failed request ends a single status with exit 1. A service that is not running still
    // prints its block with exit 0.
    if (!previous.answered) return Fail(system, previous.error);
    Sample current = previous;
    const Sample* before = nullptr;
    // Speeds need a second look one second later.
    if (previous.status.running && Pause(system, kTickMs)) {
      current = TakeSample();
      if (!current.answered) return Fail(system, current.error);
      before = &previous;
    }
    const View view = MakeView(current, before, session, system);
    system.Out(json ? JsonOf(view) : BlockOf(view));
    return kExitOk;
  }

  // In watch mode a failure is only printed. The first line comes one tick later, with speeds
  // measured against this sample.
  if (!previous.answered) Fail(system, previous.error);
  for (std::size_t lines = 0; Pause(system, kTickMs);) {
    Sample current = TakeSample();
    if (current.answered) {
      const View view = MakeView(current, &previous, session, system);
      system.Out(json ? JsonOf(view) : LineOf(view));
    } else {
      Fail(system, current.error);
    }
    // Replaced even after a failed request, so the line after a failure shows speeds of 0.
    previous = std::move(current);
    // Counts ticks, failed ones included. With --count 3 the loop ends after three samples past
    // the first; Ctrl+C ends it earlier, still with exit 0.
    if (count != 0 && ++lines >= count) break;
  }
  return kExitOk;
}

// --- the other commands ---

int RunInstall(CliSystem& system, const std::vector<std::string>& args) {
  if (!args.empty()) return UsageError(system, "install", "unexpected argument '" + args[0] + "'");
  // The warnings are printed to standard error before the outcome, whatever the result.
  const Registration registration = system.InstallService();
  for (const std::string& warning : registration.warnings)
    system.Err("norvanectl: warning: " + warning + "\n");
  switch (registration.result) {
    case Registration::Result::kInstalled:
      system.Out("Installed service NorvaneTunnel (" + registration.detail +
                 "): it starts with Windows and restarts when it fails.\n");
      return kExitOk;
    case Registration::Result::kUpdated:
      system.Out("Updated service NorvaneTunnel (" + registration.detail + ").\n");
      return kExitOk;
    case Registration::Result::kAccessDenied:
      return Fail(system,
                  "access denied: installing the service needs administrator rights; run "
                  "norvanectl from an elevated prompt.",
                  kExitAccessDenied);
    case Registration::Result::kProgramMissing:
      return Fail(system,
                  "NorvaneTunnel.exe is not next to norvanectl (" + registration.detail + ").");
    // Any other result is reported with its detail text as the reason, with exit code 1.
    default: return Fail(system, registration.detail);
  }
}

int RunUninstall(CliSystem& system, const std::vector<std::string>& args) {
  if (!args.empty())
    return UsageError(system, "uninstall", "unexpected argument '" + args[0] + "'");
  const Registration registration = system.UninstallService();
  for (const std::string& warning : registration.warnings)
    system.Err("norvanectl: warning: " + warning + "\n");
  switch (registration.result) {
    case Registration::Result::kRemoved:
      system.Out("Removed service NorvaneTunnel.\n");
      return kExitOk;
    case Registration::Result::kNotInstalled:
      // An absent service gives exit 3, the same as RequireInstalled.
      return Fail(system, "the NorvaneTunnel service is not installed.", kExitNotInstalled);
    case Registration::Result::kAccessDenied:
      return Fail(system,
                  "access denied: removing the service needs administrator rights; run "
                  "norvanectl from an elevated prompt.",
                  kExitAccessDenied);
    default: return Fail(system, registration.detail);
  }
}

// --- connect --proxy ---

// Proxy mode in this process until Ctrl+C or the session's own end, with a status
// line a second; every way out stops the session, which restores the settings.
int RunProxySession(CliSystem& system, const std::string& config) {
  // The same check every start path makes, before anything is changed.
  if (!controller::LooksLikeJson(config)) return Fail(system, controller::kInvalidConfigError);
  std::unique_ptr<ProxySession> session = system.NewProxySession();
  std::string error;
  // A start that fails returns here, before the status loop.
  if (!session->Start(config, &error)) return Fail(system, error);
  system.Out("Proxy mode: connecting. Press Ctrl+C to disconnect and put the previous proxy "
             "settings back.\n");
  // The duration shown counts from the moment Start returned.
  const std::int64_t started = system.NowSeconds();
  std::int64_t last_up = 0;
  std::int64_t last_down = 0;
  bool was_up = false;
  // Each tick first checks that the session still runs, then prints one status line.
  while (Pause(system, kTickMs)) {
    if (!session->IsRunning()) {
      session->Stop();
      // A core that never came up could not start (a port taken, a file the core
      // refuses): said as such, not as a session that ended.
      return Fail(system, std::string(was_up ? "proxy mode ended" : "proxy mode could not start") +
                              ": the Xray core is not running (its output is above). The previous proxy "
                              "settings are back.");
    }
    View view;
    // Latches once a SOCKS port has been seen. A core that came up and later exits is therefore
    // reported as ended, not as unable to start.
    was_up = was_up || session->SocksPort() != 0;
    view.state = session->SocksPort() != 0 ? "connected" : "connecting";
    view.duration = system.NowSeconds() - started;
    session->GetTrafficStats(&view.up, &view.down);
    // The first tick compares against 0, so its speeds equal the totals so far.
    view.up_speed = Delta(view.up, last_up);
    view.down_speed = Delta(view.down, last_down);
    last_up = view.up;
    last_down = view.down;
    system.Out(LineOf(view));
  }
  // Reached only through Ctrl+C, seen by Pause.
  session->Stop();
  system.Out("Disconnected: the previous proxy settings are back.\n");
  return kExitOk;
}

// --- connect ---

// What a service from before the progress command answers to it.
constexpr char kUnknownCommandText[] = "Unknown command.";

// What a stage of the service's connect is called on the screen; null for the
// stages that end the wait.
const char* ConnectStageText(const std::string& stage) {
  // Any other stage gets null, including an empty one. In that case WaitForConnect keeps showing
  // the last known stage.
  if (stage == "starting") return "preparing the core's configuration";
  if (stage == "core") return "starting the core";
  if (stage == "adapter") return "bringing up the Norvane adapter";
  if (stage == "routes") return "routing through the tunnel";
  return nullptr;
}

// Follows the connect the service has accepted until it is up, fails or the wait
// runs out: one line per stage, or a spinner with the stage on a console.
int WaitForConnect(CliSystem& system) {
  const bool terminal = system.OutIsTerminal();
  // The deadline is in whole seconds of NowSeconds, so the wait lasts from 89 to 90 s.
  const std::int64_t deadline = system.NowSeconds() + kConnectWaitSeconds;
  static constexpr char kSpinner[] = "|/-\\";
  std::string shown;      // the stage on the screen
  bool spinning = false;  // a spinner line waits to be cleared
  int turn = 0;
  int unanswered = 0;
  // Clears a spinner line by writing 60 spaces between two carriage returns. That matches the 60
  // columns after "\r" that a spinner line is padded to.
  const auto finish = [&](const std::string& line) {
    if (spinning) system.Out("\r" + std::string(60, ' ') + "\r");
    spinning = false;
    if (!line.empty()) system.Out(line + "\n");
  };
  bool ask_progress = true;  // until a service from before the progress command says no
  for (;;) {
    ipc::StatusPayload status;
    std::string error;
    // Only failed status requests in a row count. One answer resets the count, so a service that
    // answers now and then never hits the limit.
    if (!VpnIpcClient::QueryStatus(&status, &error)) {
      if (++unanswered >= kConnectUnansweredLimit) {
        finish("");
        return Fail(system, "the tunnel service stopped answering while connecting: " + error);
      }
    } else {
      unanswered = 0;
      // Asked after the status, so a "failed" here covers the session whose
      // teardown the status has just reported over.
      ipc::ProgressPayload progress;
      std::string progress_error;
      // Stops asking only when the reply is the unknown-command text. Any other error skips
      // progress just for this round. The empty progress then adds no stage and no failure.
      if (ask_progress && !VpnIpcClient::QueryProgress(&progress, &progress_error)) {
        if (progress_error == kUnknownCommandText) ask_progress = false;
        progress = {};
      }
      // Either the status's tunnel flag or a "ready" stage counts as success.
      if (status.tunnel || progress.stage == "ready") {
        finish("connected");
        return kExitOk;
      }
      // A failed connect is reported once its teardown is over (the service's
      // running flag goes with it), so that the network is as before on return.
      if (!status.running) {
        finish("");
        if (progress.stage == "failed") {
          return Fail(system, "connect failed: " +
                                  (progress.failure.empty() ? std::string("no reason given") : progress.failure));
        }
        if (progress.stage == "stopped") return Fail(system, "the connect was stopped before the tunnel was up.");
        // Stopped running without a "failed" or "stopped" stage, as with a service that does not
        // answer progress requests.
        return Fail(system, "the tunnel service ended the connect; 'norvanectl log' shows why.");
      }
      const char* text = ConnectStageText(progress.stage);
      // Without a console each new stage is printed once, and a stage seen again prints nothing.
      if (text != nullptr && progress.stage != shown) {
        shown = progress.stage;
        if (!terminal) system.Out(std::string(text) + "\n");
      }
      // On a console the line is redrawn on every answered poll with the next spinner character,
      // so it turns every 250 ms.
      if (terminal && !shown.empty()) {
        const char* current = ConnectStageText(shown);
        std::string line = std::string("\r") + kSpinner[turn++ % 4] + " " + current;
        // Pads to 61 characters, "\r" included, so a shorter stage text fully covers a longer one.
        line.resize(61, ' ');
        system.Out(line);
        spinning = true;
      }
    }
    // Checked after every poll, answered or not. An unanswered service therefore ends the wait at
    // whichever comes first: the 2 s limit or the deadline.
    if (system.NowSeconds() >= deadline) {
      finish("");
      return Fail(system, "the tunnel is not up after " + std::to_string(kConnectWaitSeconds) +
                              " seconds; 'norvanectl status' shows how it goes, 'norvanectl disconnect' ends it.");
    }
    // Ctrl+C ends only the waiting. The service keeps going with the connect.
    if (!Pause(system, kConnectPollMs)) {
      finish("");
      return Fail(system, "stopped waiting; the connect goes on ('norvanectl disconnect' ends it).");
    }
  }
}

int RunConnect(CliSystem& system, const std::vector<std::string>& args) {
  std::optional<std::string> file;
  bool proxy = false;
  bool wait = true;
  // A lone "-" is taken as the file name. Any other argument starting with "-" must be one of the
  // two options, and a second file name is refused.
  for (const std::string& arg : args) {
    if (arg == "--proxy") {
      proxy = true;
    } else if (arg == "--no-wait") {
      wait = false;
    } else if (!arg.empty() && arg[0] == '-' && arg != "-") {
      return UsageError(system, "connect", "unknown option '" + arg + "'");
    } else if (file) {
      return UsageError(system, "connect", "one configuration file only");
    } else {
      file = arg;
    }
  }
  if (!file) return UsageError(system, "connect", "missing the configuration FILE");
  // Refused because the wait option belongs to VPN mode.
  if (proxy && !wait) return UsageError(system, "connect", "--no-wait is for VPN mode only");
  std::string config;
  std::string error;
  // The file is read before the mode is chosen, so an unreadable file fails the same way in both
  // modes.
  if (!system.ReadFile(*file, &config, &error))
    return Fail(system, "cannot read " + *file + ": " + error);
  // Proxy mode skips RequireInstalled: it runs without the service.
  if (proxy) return RunProxySession(system, config);
  if (const int code = RequireInstalled(system); code >= 0) return code;
  // On failure the client's error text is reported as it is, with exit 1.
  if (!VpnIpcClient::StartWithEnsure(config, false, &error)) return Fail(system, error);
  if (!wait) {
    system.Out(
        "Connecting: the tunnel service accepted the configuration; 'norvanectl status' shows when "
        "the tunnel is up.\n");
    return kExitOk;
  }
  system.Out("Connecting: the tunnel service accepted the configuration.\n");
  return WaitForConnect(system);
}

int RunDisconnect(CliSystem& system, const std::vector<std::string>& args) {
  if (!args.empty())
    return UsageError(system, "disconnect", "unexpected argument '" + args[0] + "'");
  if (const int code = RequireInstalled(system); code >= 0) return code;
  // A service that is not running counts as already disconnected and gives exit 0, unlike ping,
  // which fails.
  if (!VpnIpcClient::IsServiceRunning()) {
    system.Out("Not connected: the tunnel service is not running.\n");
    return kExitOk;
  }
  std::string error;
  if (!VpnIpcClient::Stop(&error)) return Fail(system, error);
  system.Out("Disconnected.\n");
  return kExitOk;
}

int RunPing(CliSystem& system, const std::vector<std::string>& args) {
  if (!args.empty()) return UsageError(system, "ping", "unexpected argument '" + args[0] + "'");
  if (const int code = RequireInstalled(system); code >= 0) return code;
  // Here a stopped service is a failure with exit 1.
  if (!VpnIpcClient::IsServiceRunning())
    return Fail(system, "Norvane tunnel service is not running.");
  std::string error;
  if (!VpnIpcClient::Ping(&error)) return Fail(system, error);
  system.Out("The tunnel service answers.\n");
  return kExitOk;
}

int RunLog(CliSystem& system, const std::vector<std::string>& args) {
  std::size_t lines = kDefaultLogLines;
  bool follow = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-f" || args[i] == "--follow") {
      follow = true;
    } else if ((args[i] == "-n" || args[i] == "--lines") && i + 1 < args.size()) {
      if (!ParseCount(args[++i], &lines)) {
        return UsageError(system, "log", "-n wants a number of lines, not '" + args[i] + "'");
      }
    } else {
      return UsageError(system, "log", "unknown option '" + args[i] + "'");
    }
  }
  std::string text;
  std::uint64_t offset = 0;
  // The size ReadLog reports becomes where following starts. If the log cannot be read, --follow
  // goes on from offset 0 and shows the whole file once it appears.
  if (system.ReadLog(LogFile::kCurrent, 0, &text, &offset)) {
    system.Out(LastLines(text, lines));
  } else if (!follow) {
    return Fail(system, "cannot read the tunnel log " + system.LogPath() + ".");
  }
  if (!follow) return kExitOk;

  std::string partial;
  while (Pause(system, kFollowPollMs)) {
    std::string more;
    std::uint64_t size = 0;
    if (!system.ReadLog(LogFile::kCurrent, offset, &more, &size)) continue;
    // A file smaller than the bytes already read means it was rotated. The partial line of the old
    // file is dropped and the new file is read from its start.
    if (size < offset) {
      // Rotated: the old file became the backup and this one starts afresh.
      offset = 0;
      partial.clear();
      if (!system.ReadLog(LogFile::kCurrent, 0, &more, &size)) continue;
    }
    // The offset moves by the bytes actually received, so the next read starts right after them.
    offset += more.size();
    partial += more;
    // Only complete lines are printed. After reading "a\nb", "a\n" is shown and "b" waits for its
    // newline.
    const std::size_t end = partial.rfind('\n');
    if (end == std::string::npos) continue;
    // Passing the largest size_t makes LastLines keep every complete line.
    system.Out(LastLines(std::string_view(partial).substr(0, end + 1),
                         std::numeric_limits<std::size_t>::max()));
    partial.erase(0, end + 1);
  }
  return kExitOk;
}

// One row of the command table: the name typed, its help text and the handler that receives the
// arguments after the name.
struct CommandEntry {
  const char* name;
  const char* help;
  int (*run)(CliSystem&, const std::vector<std::string>&);
};

// Declared ahead because kCommands refers to RunHelp, and RunHelp looks commands up in kCommands.
int RunHelp(CliSystem& system, const std::vector<std::string>& args);

constexpr CommandEntry kCommands[] = {
    {"install", kInstallHelp, RunInstall},
    {"uninstall", kUninstallHelp, RunUninstall},
    {"connect", kConnectHelp, RunConnect},
    {"disconnect", kDisconnectHelp, RunDisconnect},
    {"status", kStatusHelp, RunStatus},
    {"ping", kPingHelp, RunPing},
    {"log", kLogHelp, RunLog},
    {"help", kHelpHelp, RunHelp},
};

// The name must match exactly, with the same case.
const CommandEntry* FindCommand(const std::string& name) {
  for (const CommandEntry& entry : kCommands) {
    if (name == entry.name) return &entry;
  }
  return nullptr;
}

int RunHelp(CliSystem& system, const std::vector<std::string>& args) {
  if (args.empty()) {
    system.Out(kMainHelp);
    return kExitOk;
  }
  if (args.size() > 1) return UsageError(system, "help", "one command at a time");
  const CommandEntry* entry = FindCommand(args[0]);
  // An unknown name points to the general help, as RunCli does.
  if (entry == nullptr) return UsageError(system, "", "unknown command '" + args[0] + "'");
  system.Out(entry->help);
  return kExitOk;
}

// Three spellings are accepted: "--help", "-h" and "/?".
bool IsHelpOption(const std::string& arg) { return arg == "--help" || arg == "-h" || arg == "/?"; }

}  // namespace

int RunCli(const std::vector<std::string>& args, CliSystem& system) {
  // Without a command the main help goes to standard error, with the usage exit code 2.
  if (args.empty()) {
    system.Err(kMainHelp);
    return kExitUsage;
  }
  if (IsHelpOption(args[0])) {
    system.Out(kMainHelp);
    return kExitOk;
  }
  const CommandEntry* entry = FindCommand(args[0]);
  if (entry == nullptr) return UsageError(system, "", "unknown command '" + args[0] + "'");
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  // A help option anywhere after the command wins before any parsing. "log -n --help" shows the
  // log help instead of an error about -n.
  if (std::any_of(rest.begin(), rest.end(), IsHelpOption)) {
    system.Out(entry->help);
    return kExitOk;
  }
  // The handler gets only the arguments after the command name.
  return entry->run(system, rest);
}

}  // namespace norvane::ctl
