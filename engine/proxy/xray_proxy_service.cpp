/*
 * Runs one proxy-mode session of the core at a time and answers delay probes and version queries
 * beside it. Start checks the text and spawns a run thread, and everything after that happens on
 * that thread. It writes the configuration to a temporary file, launches the core on it, and reads
 * the rewritten file back to learn the SOCKS port. It then points the system proxy there and polls
 * the core until the core dies or a stop is asked for. Every exit from that path ends in Teardown
 * on the same thread. control_mutex_ serialises Start, Stop and destruction; wake_mutex_ and wake_
 * interrupt the run and statistics waits; state_mutex_ guards what other callers read while a
 * session changes it.
 */
#include "engine/proxy/xray_proxy_service.h"

#include <exception>
#include <map>
#include <system_error>
#include <utility>
#include <vector>

#include "engine/config/config_search.h"
#include "engine/log/tunnel_log.h"
#include "engine/proxy/proxy_config_file.h"
#include "engine/xray/xray_core.h"

namespace norvane::proxy {
namespace {

namespace fs = std::filesystem;

// Uses the error_code overload, so a check that fails (for example, a denied directory) yields
// false instead of throwing. The empty path is false without touching the disk.
bool FileExists(const fs::path& path) {
  std::error_code error;
  return !path.empty() && fs::exists(path, error);
}

// Deleting never throws: a file still held open elsewhere stays behind.
void RemoveFile(const fs::path& path) {
  std::error_code ignored;
  if (!path.empty()) fs::remove(path, ignored);
}

}  // namespace

// Trace of {"a\"}": 1}: the first quote opens a string, the backslash swallows the next quote, so
// the } after it stays inside the string; the closing quote ends it and the last } brings braces
// back to 0, which passes.
bool IsBalancedJson(std::string_view text) {
  bool escaped = false;
  bool in_string = false;
  long braces = 0;
  long brackets = 0;
  for (const char c : text) {
    if (escaped) {
      escaped = false;
      continue;
    }
    if (c == '\\') {
      escaped = true;
    } else if (c == '"') {
      in_string = !in_string;
    } else if (!in_string) {
      if (c == '{') ++braces;
      if (c == '}') --braces;
      if (c == '[') ++brackets;
      if (c == ']') --brackets;
      // Checking at each step catches order, not just totals: "}{" ends at 0 braces but fails here
      // on its first byte, at -1.
      if (braces < 0 || brackets < 0) return false;
    }
  }
  // An unterminated string such as {"a": "x fails here even though its brace count is 1, which
  // alone would also fail.
  return braces == 0 && brackets == 0 && !in_string;
}

// No other thread exists yet, so xray_path_ is set without state_mutex_.
XrayProxyService::XrayProxyService(ProxyHost& host, ProxyTimings timings) : host_(host), timings_(timings) {
  xray_path_ = host_.FindXray();
}

XrayProxyService::~XrayProxyService() {
  // Holding control_mutex_ keeps destruction from overlapping a Start or Stop on another thread;
  // the run thread is joined before the members it uses go away.
  std::lock_guard control(control_mutex_);
  StopLocked();
  RemoveTempConfig();
}

std::string XrayProxyService::ApiAddress() const {
  std::lock_guard lock(state_mutex_);
  return api_address_;
}

void XrayProxyService::RecoverLeftovers() {
  std::lock_guard control(control_mutex_);
  if (run_thread_.joinable()) return;  // a session of ours holds the journal
  RecoverSystemProxy(host_.Internet(), host_.Journal());
}

std::uint16_t XrayProxyService::SessionSocksPort() const {
  std::lock_guard lock(state_mutex_);
  return session_socks_port_;
}

bool XrayProxyService::Start(const std::string& config) {
  std::lock_guard control(control_mutex_);
  // The earlier session is torn down first, so its own saved settings are restored and its journal
  // is settled before recovery looks for leftovers of a process that died.
  StopLocked();
  RecoverSystemProxy(host_.Internet(), host_.Journal());
  if (!IsBalancedJson(config)) {
    log::WriteErrorLine("Invalid Xray configuration JSON");
    return false;
  }
  bool have_core = false;
  {
    std::lock_guard lock(state_mutex_);
    config_ = config;
    have_core = !xray_path_.empty();
  }
  if (!have_core) {
    log::WriteErrorLine("Xray executable not found. Please ensure xray.exe is available.");
    return false;
  }
  {
    std::lock_guard lock(wake_mutex_);
    // Cleared before the new thread starts, or the flag left by the previous Stop would end the
    // new session at its first wait.
    stop_requested_ = false;
  }
  // Set before the thread exists, so IsRunning is already true when Start returns true; the run
  // thread clears it when it ends.
  running_.exchange(true);
  try {
    // std::thread copies its arguments, so the thread's const reference binds to its own copy of
    // config, not to the caller's string.
    run_thread_ = std::thread(&XrayProxyService::RunSession, this, config);
  } catch (const std::system_error&) {
    running_.exchange(false);
    return false;
  }
  return true;
}

void XrayProxyService::Stop() {
  std::lock_guard control(control_mutex_);
  StopLocked();
}

void XrayProxyService::StopLocked() {
  // Also reaps a session that ended by itself: its thread has finished and its
  // teardown is done, so the join returns at once.
  if (!run_thread_.joinable()) return;
  {
    std::lock_guard lock(wake_mutex_);
    // The flag is set under wake_mutex_ before the notify, so a thread about to wait sees it in
    // its predicate and cannot miss the wake.
    stop_requested_ = true;
  }
  wake_.notify_all();
  running_.exchange(false);
  // The join waits for the whole Teardown, including the statistics thread's join. The totals are
  // therefore zeroed only when no thread can overwrite them.
  run_thread_.join();
  std::lock_guard lock(stats_mutex_);
  uplink_ = 0;
  downlink_ = 0;
}

bool XrayProxyService::WaitUnlessStopped(std::chrono::milliseconds period) {
  std::unique_lock lock(wake_mutex_);
  // wait_for with a predicate returns the predicate's value, so spurious wake-ups keep waiting. A
  // true result (stop asked) becomes false here, and a full period elapsed becomes true.
  return !wake_.wait_for(lock, period, [this] { return stop_requested_; });
}

bool XrayProxyService::StopRequested() {
  std::lock_guard lock(wake_mutex_);
  return stop_requested_;
}

void XrayProxyService::RunSession(const std::string& config) {
  // Nothing may escape the thread; whatever happens, the session is undone.
  try {
    SetUpAndWatch(config);
  } catch (const std::exception& e) {
    log::WriteErrorLine(std::string("Proxy session failed: ") + e.what());
  } catch (...) {
    log::WriteErrorLine("Proxy session failed");
  }
  try {
    Teardown();
  } catch (...) {
    log::WriteErrorLine("Proxy session teardown failed");
  }
  // Cleared only after Teardown, so the end callback and any poller see the session as over only
  // once the system is put back.
  running_.exchange(false);
  // A requested stop is known to its caller already, so only a session that ended by itself fires
  // the callback.
  if (StopRequested()) return;
  // Ended by itself: whoever shows the session learns it now, not at its next look.
  std::function<void()> callback;
  {
    std::lock_guard lock(end_callback_mutex_);
    // Copied under the lock and called outside it, so the lock is not held while the callback
    // runs, and a concurrent SetEndCallback neither blocks on it nor races with it.
    callback = end_callback_;
  }
  try {
    if (callback) callback();
  } catch (...) {
    log::WriteErrorLine("Proxy session end callback failed");
  }
}

void XrayProxyService::SetEndCallback(std::function<void()> callback) {
  std::lock_guard lock(end_callback_mutex_);
  end_callback_ = std::move(callback);
}

void XrayProxyService::SetUpAndWatch(const std::string& config) {
  fs::path path;
  if (!host_.WriteConfigFile(config, &path)) {
    log::WriteErrorLine("Failed to write Xray configuration file");
    // An early return still reaches Teardown in RunSession, which has nothing to undo at this
    // point.
    return;
  }
  {
    std::lock_guard lock(state_mutex_);
    // Recorded at once so that Teardown removes the file on every later exit, including a stop or
    // a failed launch.
    temp_config_path_ = path;
  }
  if (StopRequested()) return;

  switch (LaunchXray(path)) {
    case Launch::kRunning: break;
    case Launch::kStopped: return;
    case Launch::kFailed:
      log::WriteErrorLine("Failed to start Xray process");
      return;
  }
  // The pause before reading the file back; a stop during it ends the session with the core
  // already running, which Teardown ends.
  if (!WaitUnlessStopped(timings_.settle)) return;

  // The file as the launch rewrote it: a busy SOCKS port has moved.
  std::optional<std::string> prepared = ReadWholeFile(path);
  if (!prepared) log::WriteErrorLine("Warning: Failed to read actual config file, using original");
  // Falls back to the text as given when the rewritten file cannot be read, so a port can still be
  // known.
  const std::optional<std::uint16_t> found = config::ProxySocksPort(prepared ? *prepared : config);
  if (!found) {
    // Pointing the system proxy at a port the core was not given would leave the
    // user offline while the session looks connected.
    log::WriteErrorLine("No SOCKS inbound for the system proxy in the configuration; the system proxy is left unchanged");
    return;
  }
  const std::uint16_t port = *found;

  // Created only after a port is known, so every earlier exit leaves the user's settings
  // untouched.
  system_proxy_.emplace(host_.Internet(), &host_.Journal());
  if (system_proxy_->Set("localhost", port)) {
    log::WriteErrorLine("System proxy set to localhost:" + std::to_string(port));
  } else {
    log::WriteErrorLine("Warning: Failed to set system proxy. Proxy mode may not work correctly.");
  }
  // Known to others only now, so that a port seen means the settings were handed over.
  {
    std::lock_guard lock(state_mutex_);
    session_socks_port_ = port;
  }

  // Uses the api_address_ that LaunchXray detected or added for this session.
  InitApiClient();
  {
    std::lock_guard lock(wake_mutex_);
    // Reset before the thread starts, because the previous session's Teardown left it true.
    stats_stop_ = false;
  }
  try {
    stats_thread_ = std::thread(&XrayProxyService::StatsLoop, this);
  } catch (const std::system_error&) {
    log::WriteErrorLine("Warning: traffic statistics are not available");
  }

  for (;;) {
    // Polled every timings_.watch; a core that has exited ends the set-up, and Teardown then runs
    // as for a stop.
    if (process_ && !process_->IsRunning()) {
      log::WriteErrorLine("Xray process terminated unexpectedly");
      return;
    }
    if (!WaitUnlessStopped(timings_.watch)) return;
  }
}

void XrayProxyService::Teardown() {
  // The settings first: the user's traffic stops going to the port before it closes.
  if (system_proxy_) {
    system_proxy_->Restore();
    system_proxy_.reset();
  }
  // Then the core, which also makes a statistics query in flight fail fast.
  if (process_) {
    process_->Terminate(timings_.terminate_wait_ms);
    process_.reset();
  }
  // Joined after the core is gone, so a query blocked on the core returns and the join does not
  // wait out a timeout.
  if (stats_thread_.joinable()) {
    {
      std::lock_guard lock(wake_mutex_);
      stats_stop_ = true;
    }
    wake_.notify_all();
    stats_thread_.join();
  }
  {
    std::lock_guard lock(state_mutex_);
    api_client_.reset();
    // Zero marks "no session" for SessionSocksPort; a null api_client_ makes MeasureDelay answer
    // -1.
    session_socks_port_ = 0;
  }
  RemoveTempConfig();
}

XrayProxyService::Launch XrayProxyService::LaunchXray(const fs::path& config_path) {
  fs::path xray;
  {
    std::lock_guard lock(state_mutex_);
    xray = xray_path_;
  }
  if (!FileExists(xray)) return Launch::kFailed;

  // A preparation that fails leaves the file as written; the core may still take it.
  std::string added_api;
  // kBusyOnly moves only ports another program already holds; added_api receives the API address
  // when the preparation added an API member.
  PrepareProxyConfigFile(config_path, host_.Ports(), config::PortMoves::kBusyOnly, &added_api);
  const std::optional<std::string> api = DetectApiAddress(config_path);
  {
    std::lock_guard lock(state_mutex_);
    if (!added_api.empty()) api_address_ = added_api;
    // A detected address overrides an added one, because it is read from the file after the
    // preparation.
    if (api) api_address_ = *api;
  }
  if (api) log::WriteErrorLine("Detected Xray API address: " + *api);

  process_ = host_.LaunchSessionCore(xray, config_path);
  if (!process_) return Launch::kFailed;
  // The core must survive timings_.launch_check; a stop during the wait leaves process_ for
  // Teardown to end.
  if (!WaitUnlessStopped(timings_.launch_check)) return Launch::kStopped;
  if (process_->IsRunning()) return Launch::kRunning;
  // The core exited during the check: it is ended and dropped here, so Teardown finds no process.
  process_->Terminate(timings_.terminate_wait_ms);
  process_.reset();
  return Launch::kFailed;
}

xray::CoreRunner XrayProxyService::Runner(const fs::path& xray) {
  // Captures the path by value and checks it on every call, so a core removed mid-session reports
  // kNotStarted instead of a failed run.
  return [this, xray](const std::string& arguments, std::string& output) {
    if (!FileExists(xray)) return xray::CoreRun::kNotStarted;
    return host_.RunCore(xray, arguments, output, timings_.api_timeout_ms);
  };
}

void XrayProxyService::InitApiClient() {
  std::lock_guard lock(state_mutex_);
  // Teardown drops the client, so each session builds a fresh one bound to the current core path,
  // then gets this session's address.
  if (!api_client_) api_client_ = std::make_shared<xray::XrayApiClient>(Runner(xray_path_));
  api_client_->SetAddress(api_address_);
}

void XrayProxyService::UpdateTrafficStats(xray::CoreStatsReader& reader) {
  std::shared_ptr<xray::XrayApiClient> client;
  {
    std::lock_guard lock(state_mutex_);
    client = api_client_;
  }
  if (!client) return;
  // Both sources of counters end here; a failed query never calls it, so the last totals stay as
  // they were.
  auto store = [this](const std::map<std::string, std::int64_t>& stats) {
    const xray::TrafficTotals totals = xray::SumTraffic(stats);
    std::lock_guard lock(stats_mutex_);
    uplink_ = totals.uplink;
    downlink_ = totals.downlink;
  };
  // Counters arriving as a list are converted to the name map; otherwise the second callback
  // queries through the API client.
  reader.Read([&](const std::vector<xray::StatCounter>& counters) { store(xray::CountersByName(counters)); },
              [&] {
                std::map<std::string, std::int64_t> stats;
                if (client->QueryStats(stats)) store(stats);
              });
}

void XrayProxyService::StatsLoop() {
  try {
    // The client's address is fixed for the session by now (InitApiClient).
    std::string host;
    int port = 0;
    {
      std::lock_guard lock(state_mutex_);
      if (api_client_) {
        host = api_client_->host();
        port = api_client_->port();
      }
    }
    // The connector is used only for a port in the 16-bit range, which also makes the cast below
    // lossless; with no client, port stays 0 and no connector is used.
    xray::StreamConnector* connector = port > 0 && port <= 65535 ? host_.StatsConnector() : nullptr;
    xray::CoreStatsReader reader(connector, host, static_cast<std::uint16_t>(port));
    for (;;) {
      UpdateTrafficStats(reader);
      std::unique_lock lock(wake_mutex_);
      // Returns at once when Teardown sets stats_stop_; otherwise one update per timings_.stats.
      if (wake_.wait_for(lock, timings_.stats, [this] { return stats_stop_; })) return;
    }
  } catch (...) {
    // No statistics rather than an ended program; the session goes on.
  }
}

void XrayProxyService::GetTrafficStats(std::int64_t& uplink, std::int64_t& downlink) {
  std::lock_guard lock(stats_mutex_);
  uplink = uplink_;
  downlink = downlink_;
}

void XrayProxyService::RemoveTempConfig() {
  fs::path path;
  {
    std::lock_guard lock(state_mutex_);
    // The path is swapped out under the lock, so a second call (Teardown, then the destructor)
    // finds it empty and removes nothing.
    path = std::exchange(temp_config_path_, fs::path());
  }
  RemoveFile(path);
}

int XrayProxyService::MeasureDelay(const std::string& test_url) {
  std::uint16_t port = 0;
  {
    std::lock_guard lock(state_mutex_);
    // The API client exists only between InitApiClient and Teardown, so it marks a set-up session;
    // the port is read under the same lock.
    if (!api_client_) return -1;
    port = session_socks_port_;
  }
  try {
    return host_.ProbeProxyDelay(port, test_url);
  } catch (...) {
    return -1;
  }
}

int XrayProxyService::MeasureConfigDelay(const std::string& config, const std::string& test_url) {
  // Runs on the plugin's detached workers: nothing may escape.
  try {
    return ProbeConfig(config, test_url);
  } catch (...) {
    return -1;
  }
}

int XrayProxyService::ProbeConfig(const std::string& config, const std::string& test_url) {
  if (!IsBalancedJson(config)) return -1;
  fs::path xray;
  {
    std::lock_guard lock(state_mutex_);
    // Looks for the core again when none was found, so a core installed after construction becomes
    // usable here and in later sessions.
    if (xray_path_.empty()) xray_path_ = host_.FindXray();
    xray = xray_path_;
  }
  if (xray.empty()) return -1;

  fs::path path;
  if (!host_.WriteConfigFile(config, &path)) return -1;
  // kAll moves every listening port to a fresh one, so the probe's core meets neither the running
  // session nor another probe. The API address is not wanted.
  PrepareProxyConfigFile(path, host_.Ports(), config::PortMoves::kAll, nullptr);
  std::optional<std::string> prepared = ReadWholeFile(path);
  // An unreadable or empty rewritten file falls back to the original text for finding the port.
  if (!prepared || prepared->empty()) prepared = config;
  const std::optional<std::uint16_t> port = config::ProxySocksPort(*prepared);
  if (!port) {
    // The file is removed on every exit after it was written.
    RemoveFile(path);
    return -1;
  }

  std::unique_ptr<CoreChild> core = host_.LaunchProbeCore(xray, path);
  int delay = -1;
  if (core) {
    // A core that ends during its start-up has nothing to probe.
    if (!core->WaitForExit(static_cast<std::uint32_t>(timings_.probe_startup.count()))) {
      delay = host_.ProbeProxyDelay(*port, test_url);
    }
    core->Terminate(timings_.probe_end_wait_ms);
    core.reset();
  }
  RemoveFile(path);
  return delay;
}

std::string XrayProxyService::GetCoreVersion() {
  std::shared_ptr<xray::XrayApiClient> client;
  fs::path xray;
  {
    std::lock_guard lock(state_mutex_);
    client = api_client_;
    xray = xray_path_;
  }
  try {
    if (client) {
      // During a session the API client answers with the core's "version" line; an empty answer
      // falls through to the "-version" run.
      std::string line = client->GetVersion();
      if (!line.empty()) return line;
    }
    std::string output;
    if (FileExists(xray) &&
        host_.RunCore(xray, xray::kDashVersionArguments, output, timings_.version_timeout_ms) == xray::CoreRun::kDone) {
      if (std::optional<std::string> number = xray::FindVersionNumber(output)) return *number;
    }
  } catch (...) {
  }
  // Also the answer when any step throws, since the catch above swallows everything.
  return "Unknown";
}

}  // namespace norvane::proxy
