/*
 * Turns method-channel calls into tunnel actions on one of two carriers, the installed service or
 * the engine in this process, both reached through the backends. Calls that block run on worker
 * threads, and their replies are queued and run on the UI thread when the poster's window message
 * arrives, or run at once when nothing can be posted. connect_generation_ lets a stop or restart
 * overrule a connect still starting, and carrier_ records which side holds the session so that the
 * next start, stop or status query goes to that side. While a session is up, a timer thread turns
 * the traffic totals into six-item status lists for the event sink. Close has to run before the
 * backends or the poster go away.
 */
#include "tandril_plugin_core.h"

#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "engine/config/config_meta.h"
#include "engine/config/config_search.h"
#include "engine/config/method_value.h"
#include "engine/log/sink.h"
#include "engine/log/tunnel_log.h"
#include "ipc/protocol.h"

namespace norvane::plugin {
namespace {

using flutter::EncodableList;
using flutter::EncodableMap;
using flutter::EncodableValue;

constexpr char kInvalidArguments[] = "INVALID_ARGUMENTS";
constexpr char kInternalError[] = "INTERNAL_ERROR";

void Log(const std::string& message) { log::LogMessage(message); }

// The console half of LogMessage: standard output and the debugger only.
void ConsoleLog(const std::string& message) { log::Current()->WriteOutput("[Tandril] " + message + "\n"); }

// For catch blocks: logging allocates, and nothing may leave a catch block.
template <typename... Parts>
void SafeLog(const Parts&... parts) noexcept {
  try {
    // The fold appends each part in order, so SafeLog("a", x, "b") logs "a" + x + "b"; a throw
    // from allocation or Log ends in the empty catch, so the noexcept never terminates.
    std::string message;
    ((message += parts), ...);
    Log(message);
  } catch (...) {
  }
}

// Items are duration, up speed, down speed, up total, down total and label, in the order Tick
// uses; state changes carry no traffic, so every number is "0".
EncodableList StatusList(const char* label) {
  return {EncodableValue("0"), EncodableValue("0"), EncodableValue("0"),
          EncodableValue("0"), EncodableValue("0"), EncodableValue(label)};
}

// Null for a null pointer or for any other variant alternative, so callers can test one result
// instead of two cases.
const EncodableMap* AsMap(const EncodableValue* value) {
  return value ? std::get_if<EncodableMap>(value) : nullptr;
}

// The key is wrapped as an EncodableValue string to match the map's keys; an absent key gives
// null.
const EncodableValue* Find(const EncodableMap& map, const char* key) {
  auto found = map.find(EncodableValue(key));
  return found == map.end() ? nullptr : &found->second;
}

const std::string* AsString(const EncodableValue* value) {
  return value ? std::get_if<std::string>(value) : nullptr;
}

// A steady clock, so changing the wall clock does not change a session's reported duration.
std::int64_t NowNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Counters come from another process; wrap instead of overflowing.
std::int64_t Difference(std::int64_t a, std::int64_t b) {
  // Unsigned subtraction wraps modulo 2^64, so Difference(5, 7) becomes 2^64 − 2 and converts back
  // to −2 instead of overflowing a signed value.
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}

// Only "blocked_apps" is read, and only its text elements count, so the
// conversion stays flat whatever depth the rest of the arguments have.
config::MethodValue BlockedAppsArgument(const EncodableMap& arguments) {
  // The map gets at most one key. A blocked_apps that is not a list is stored as an empty value,
  // and non-text elements stay in place as empty values, so ["a.exe", 3] becomes ["a.exe", empty].
  config::MethodMap map;
  if (const EncodableValue* apps = Find(arguments, "blocked_apps")) {
    config::MethodValue value;
    if (const auto* list = std::get_if<EncodableList>(apps)) {
      config::MethodList items;
      items.reserve(list->size());
      for (const EncodableValue& item : *list) {
        config::MethodValue converted;
        if (const auto* text = std::get_if<std::string>(&item)) converted.value = *text;
        items.push_back(std::move(converted));
      }
      value.value = std::move(items);
    }
    map.keys.push_back(config::MethodValue{std::string("blocked_apps")});
    map.values.push_back(std::move(value));
  }
  return config::MethodValue{std::move(map)};
}

}  // namespace

std::string EmbedBlockedAppsFromArguments(const std::string& config,
                                          const flutter::EncodableMap* arguments) {
  if (arguments == nullptr) return config::EmbedBlockedAppsMeta(config, nullptr);
  const config::MethodValue converted = BlockedAppsArgument(*arguments);
  return config::EmbedBlockedAppsMeta(config, &converted);
}

// ---------------------------------------------------------------- SharedResult

std::unique_ptr<SharedResult::Result> SharedResult::Take() {
  // The first Success, Error or NotImplemented moves the result out under the lock, and every
  // later call gets null and sends nothing, so a call is answered at most once even when a worker
  // and an exception handler both try.
  std::lock_guard<std::mutex> lock(mutex_);
  return std::move(result_);
}

void SharedResult::Success(const flutter::EncodableValue& value) {
  if (auto result = Take()) result->Success(value);
}

void SharedResult::Error(const std::string& code, const std::string& message) {
  if (auto result = Take()) result->Error(code, message);
}

void SharedResult::NotImplemented() {
  if (auto result = Take()) result->NotImplemented();
}

// ---------------------------------------------------------------- Lifetime

TandrilPluginCore::TandrilPluginCore(TunnelBackends& backends, UiMessagePoster& poster,
                                     Options options)
    : backends_(backends), poster_(poster), options_(options) {
  // Called on the engine's thread; the gate keeps a call under way from
  // outliving the plugin, and nothing it throws may reach the engine.
  backends_.SetEngineExitCallback([this] {
    // Once Close has closed the gate, Enter refuses and the callback returns without touching the
    // core; Leave pairs with Enter so that CloseAndWait can wait out a call under way.
    if (!exit_gate_.Enter()) return;
    try {
      OnVpnUnexpectedExit();
    } catch (const std::exception& e) {
      SafeLog("Exception in the tunnel exit notification: ", e.what());
    } catch (...) {
      SafeLog("Unknown exception in the tunnel exit notification");
    }
    exit_gate_.Leave();
  });
}

// Close returns at once when it has already run, so an explicit Close followed by destruction
// shuts down only once.
TandrilPluginCore::~TandrilPluginCore() { Close(); }

void TandrilPluginCore::Close() {
  {
    std::lock_guard<std::mutex> lock(ui_task_mutex_);
    // Set under the same lock that RunOnUIThread holds while it queues, so a task is either queued
    // before this point (and dropped below) or queued after it and left for the drop.
    if (closing_.exchange(true)) return;
  }
  // Workers that finish from here on send no events into a UI that is going.
  {
    std::lock_guard<std::mutex> lock(sink_mutex_);
    status_sink_.reset();
  }
  // Removing the callback first stops new calls; CloseAndWait then waits for one already inside
  // before the workers are joined.
  backends_.SetEngineExitCallback(nullptr);
  exit_gate_.CloseAndWait();
  // A connect under way finishes its start first, so the engine is stopped
  // below after anything a worker started; a tunnel the service carries stays up.
  workers_.JoinAll();
  // After the workers are joined no SettleStart can start the timer again, and StartStatusTimer
  // also refuses once closing_ is set.
  StopStatusTimer();
  backends_.ShutdownEngine();
  // The tasks are destroyed when this block ends, outside the lock, along with the SharedResult
  // references they hold.
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard<std::mutex> lock(ui_task_mutex_);
    dropped.swap(ui_tasks_);
  }
}

// ---------------------------------------------------------------- Method channel

void TandrilPluginCore::HandleMethodCall(const flutter::MethodCall<Value>& call,
                                         std::unique_ptr<flutter::MethodResult<Value>> result) {
  // Built inside the try, so a failed allocation is caught as well; reply then stays null and no
  // answer can be sent.
  std::shared_ptr<SharedResult> reply;
  try {
    reply = std::make_shared<SharedResult>(std::move(result));
    Dispatch(call, reply);
  } catch (const std::exception& e) {
    SafeLog("Exception in method call handler: ", e.what());
    try {
      // If Dispatch had already answered before throwing, Take yields null here and no second
      // answer goes out.
      if (reply) reply->Error(kInternalError, e.what());
    } catch (...) {
    }
  } catch (...) {
    SafeLog("Unknown exception in method call handler");
    try {
      if (reply) reply->Error(kInternalError, "Unknown error");
    } catch (...) {
    }
  }
}

void TandrilPluginCore::Dispatch(const flutter::MethodCall<Value>& call,
                                 const std::shared_ptr<SharedResult>& reply) {
  const std::string& method = call.method_name();
  const Value* arguments = call.arguments();

  if (method == "requestPermission") {
    // True when either route can carry a tunnel: an installed service or an elevated process.
    reply->Success(Value(backends_.IsServiceInstalled() || backends_.IsProcessElevated()));
  } else if (method == "initializeVless") {
    if (AsMap(arguments) == nullptr) {
      reply->Error(kInvalidArguments, "Invalid arguments for initializeVless");
      return;
    }
    Log("initializeVless called");
    // Only the shape of the arguments is checked; every valid call is answered false.
    reply->Success(Value(false));
  } else if (method == "startVless") {
    HandleStart(method, arguments, reply, false);
  } else if (method == "restartVless") {
    HandleStart(method, arguments, reply, true);
  } else if (method == "stopVless") {
    Log("stopVless called");
    // The reply is captured twice, by StartWorker for its error path and by the work itself for
    // its answer.
    StartWorker(method, reply, [this, reply] { StopWorker(reply); });
  } else if (method == "getVpnTunnelState") {
    reply->Success(TunnelState());
  } else if (method == "getServerDelay") {
    const EncodableMap* map = AsMap(arguments);
    const std::string* config = map ? AsString(Find(*map, "config")) : nullptr;
    const std::string* url = map ? AsString(Find(*map, "url")) : nullptr;
    if (config == nullptr || url == nullptr) {
      reply->Error(kInvalidArguments, "Invalid arguments for getServerDelay");
      return;
    }
    // The strings are copied because the pointers point into the call's arguments, which the
    // worker may outlive.
    StartWorker(method, reply, [this, config = *config, url = *url, reply] {
      ConfigDelayWorker(config, url, reply);
    });
  } else if (method == "getConnectedServerDelay") {
    const EncodableMap* map = AsMap(arguments);
    const std::string* url = map ? AsString(Find(*map, "url")) : nullptr;
    if (url == nullptr) {
      reply->Error(kInvalidArguments, "Invalid arguments for getConnectedServerDelay");
      return;
    }
    StartWorker(method, reply, [this, url = *url, reply] { SessionDelayWorker(url, reply); });
  } else if (method == "getCoreVersion") {
    // Answered synchronously on the platform thread, unlike the start, stop and delay calls.
    const std::string version = backends_.EngineCoreVersion();
    Log("getCoreVersion: " + version);
    reply->Success(Value(version));
  } else if (method == "isProcessElevated") {
    reply->Success(Value(backends_.IsProcessElevated()));
  } else if (method == "requestElevationRestart") {
    // Short-circuit: an already elevated process answers true without asking for a restart.
    if (backends_.IsProcessElevated() || backends_.RequestElevationRestart()) {
      reply->Success(Value(true));
    } else {
      reply->Error("ELEVATION_DENIED", kElevationDeniedMessage);
    }
  } else {
    reply->NotImplemented();
  }
}

void TandrilPluginCore::HandleStart(const std::string& method, const Value* arguments,
                                    const std::shared_ptr<SharedResult>& reply, bool restart) {
  // Checks go from shape to presence to type, so every bad argument set gets INVALID_ARGUMENTS and
  // nothing reaches a worker.
  const EncodableMap* map = AsMap(arguments);
  if (map == nullptr) {
    reply->Error(kInvalidArguments, "Invalid arguments for " + method);
    return;
  }
  const Value* remark = Find(*map, "remark");
  const Value* config = Find(*map, "config");
  if (remark == nullptr || config == nullptr) {
    reply->Error(kInvalidArguments, "Missing remark or config");
    return;
  }
  // Present but not text: answered like arguments of the wrong shape rather
  // than left without any reply.
  if (AsString(remark) == nullptr || AsString(config) == nullptr) {
    reply->Error(kInvalidArguments, "Invalid arguments for " + method);
    return;
  }
  // blocked_apps is read from the same argument map and written into the configuration text here,
  // before the worker starts.
  std::string prepared = EmbedBlockedAppsFromArguments(*AsString(config), map);
  const Value* proxy_only = Find(*map, "proxy_only");
  // A missing or non-bool proxy_only counts as false.
  const bool proxy_mode = proxy_only && std::holds_alternative<bool>(*proxy_only) &&
                          std::get<bool>(*proxy_only);
  StartWorker(method, reply, [this, prepared = std::move(prepared), proxy_mode, reply, restart] {
    if (restart) {
      RestartWorker(prepared, proxy_mode, reply);
    } else {
      ConnectWorker(prepared, proxy_mode, reply);
    }
  });
}

// With the service, a failed status query falls back to is_running_ and reports tunnelReady and
// adapterPresent as false; the engine counts its tunnel as ready only while the session is
// running.
TandrilPluginCore::Value TandrilPluginCore::TunnelState() {
  bool running = false;
  bool tunnel_ready = false;
  bool adapter_present = false;
  if (CurrentCarrier() == Carrier::kService) {
    ipc::StatusPayload status;
    if (backends_.ServiceQueryStatus(&status)) {
      running = status.running;
      tunnel_ready = status.tunnel;
      // The service has no separate adapter field, so the adapter counts as present while either
      // the service or its tunnel runs.
      adapter_present = status.running || status.tunnel;
    } else {
      running = is_running_.load();
    }
  } else {
    running = is_running_.load();
    tunnel_ready = running && backends_.EngineIsTunnelReady();
    adapter_present = backends_.EngineIsAdapterPresent();
  }
  EncodableMap state;
  state[Value("running")] = Value(running);
  state[Value("tunnelReady")] = Value(tunnel_ready);
  state[Value("adapterPresent")] = Value(adapter_present);
  return Value(std::move(state));
}

// Every worker error answers the reply on the UI thread with INTERNAL_ERROR, so no exception
// reaches the thread pool.
void TandrilPluginCore::StartWorker(const std::string& name,
                                    const std::shared_ptr<SharedResult>& reply,
                                    std::function<void()> work) {
  auto guarded = [this, name, reply, work = std::move(work)] {
    try {
      if (options_.on_thread_start) options_.on_thread_start("tandril worker");
      work();
    } catch (const std::exception& e) {
      SafeLog("Exception in ", name, " worker: ", e.what());
      try {
        std::string text = e.what();
        // The text is copied because e ends with the catch block, while the answer runs later on
        // the UI thread.
        ReplyOnUiThread(reply, [text](SharedResult& r) { r.Error(kInternalError, text); });
      } catch (...) {
      }
    } catch (...) {
      SafeLog("Unknown exception in ", name, " worker");
      try {
        ReplyOnUiThread(reply, [](SharedResult& r) { r.Error(kInternalError, "Unknown error"); });
      } catch (...) {
      }
    }
  };
  // When no thread can be started the reply is answered here on the calling thread, since no
  // worker will ever do it.
  if (!workers_.Start(std::move(guarded))) {
    reply->Error(kInternalError, "Could not start a worker thread for " + name);
  }
}

void TandrilPluginCore::ReplyOnUiThread(const std::shared_ptr<SharedResult>& reply,
                                        std::function<void(SharedResult&)> answer) {
  // The shared_ptr keeps the SharedResult alive until the task runs or Close drops it.
  RunOnUIThread([reply, answer = std::move(answer)] { answer(*reply); });
}

// ---------------------------------------------------------------- Carriers

TandrilPluginCore::Carrier TandrilPluginCore::CarrierFor(bool proxy_mode) {
  // The system proxy belongs to the user's account, so proxy mode runs here
  // even when the service is installed.
  if (proxy_mode) return Carrier::kEngine;
  // Outside proxy mode the service carries the tunnel whenever it is installed.
  return backends_.IsServiceInstalled() ? Carrier::kService : Carrier::kEngine;
}

// With no session held, this gives the side a new session would use, so queries and stops still
// reach a service that carries a tunnel.
TandrilPluginCore::Carrier TandrilPluginCore::CurrentCarrier() {
  const Carrier carrier = carrier_.load();
  if (carrier != Carrier::kNone) return carrier;
  return backends_.IsServiceInstalled() ? Carrier::kService : Carrier::kEngine;
}

void TandrilPluginCore::TakeCarrier(Carrier carrier) {
  // A start stops the session it replaces; when that session ran on the
  // other side, that side's own start would not see it.
  const Carrier previous = carrier_.load();
  if (previous != Carrier::kNone) {
    // For example, a service session followed by an engine proxy start stops the service first; a
    // start on the same side leaves the replacing to that side.
    if (previous != carrier) StopOn(previous);
  } else if (carrier == Carrier::kEngine && backends_.IsServiceInstalled()) {
    // A tunnel the service still carries from before this plugin (it outlives
    // the UI) would otherwise run beside the new session and be left up by its stop.
    ipc::StatusPayload status;
    if (backends_.ServiceQueryStatus(&status) && status.running) backends_.ServiceStop();
  }
  // Stored even when unchanged, so the carrier always names the side of the latest start.
  carrier_.store(carrier);
}

bool TandrilPluginCore::StartOn(Carrier carrier, const std::string& config, bool proxy_mode,
                                std::string* error) {
  // The service side keeps no engine start window, so only engine starts take part in the
  // ended-during-start tracking.
  if (carrier == Carrier::kService) return backends_.ServiceStart(config, proxy_mode, error);
  // Read by StopWorker to decide whether the engine cleanup may run.
  engine_proxy_session_.store(proxy_mode);
  BeginEngineStart();
  try {
    return backends_.EngineStart(config, proxy_mode, error);
  } catch (...) {
    EndEngineStart(false);  // the window must not stay open for later starts
    throw;
  }
}

void TandrilPluginCore::ReleaseCarrier(Carrier carrier) {
  // Only if no other start has taken a carrier meanwhile.
  carrier_.compare_exchange_strong(carrier, Carrier::kNone);
}

void TandrilPluginCore::StopOn(Carrier carrier) {
  if (carrier == Carrier::kService) {
    backends_.ServiceStop();
  } else {
    backends_.EngineStop();
  }
}

void TandrilPluginCore::BeginEngineStart() {
  // Counts overlapping engine starts; only the first one clears the flag that OnVpnUnexpectedExit
  // sets while any start is pending.
  std::lock_guard<std::mutex> lock(session_mutex_);
  if (engine_starts_pending_++ == 0) engine_ended_during_start_ = false;
}

bool TandrilPluginCore::EndEngineStart(bool declare_up) {
  // The flag is cleared only when the last pending start ends, so with two starts pending when the
  // tunnel ends, both see ended and both report false; in that case is_running_ is not set even
  // when declare_up is true.
  std::lock_guard<std::mutex> lock(session_mutex_);
  const bool ended = engine_ended_during_start_;
  if (--engine_starts_pending_ == 0) engine_ended_during_start_ = false;
  if (ended) return false;
  if (declare_up) is_running_.store(true);
  return true;
}

void TandrilPluginCore::ResetCounters() {
  // Totals and speeds go back to zero together, so the next Tick computes its speeds from a zero
  // baseline.
  last_up_.store(0);
  last_down_.store(0);
  up_speed_.store(0);
  down_speed_.store(0);
}

// ---------------------------------------------------------------- Workers

void TandrilPluginCore::ConnectWorker(const std::string& config, bool proxy_mode,
                                      const std::shared_ptr<SharedResult>& reply) {
  // Read before anything starts: a stop or restart in between bumps the generation, and
  // SettleStart then treats this start as aborted.
  const std::uint64_t generation = connect_generation_.load();
  Log("Starting Xray...");
  const Carrier carrier = CarrierFor(proxy_mode);
  // RefuseOversized and BeginStart answer the reply themselves when they return early.
  if (RefuseOversized(carrier, config, reply)) return;
  if (!BeginStart(carrier, proxy_mode, reply)) return;

  std::string error;
  const bool started = StartOn(carrier, config, proxy_mode, &error);
  if (!started) {
    // A failed start clears the port, so SessionDelayWorker does not probe a SOCKS port with no
    // session behind it.
    session_socks_port_.store(0);
  } else if (!proxy_mode) {
    // A configuration without a usable SOCKS inbound runs with one that the engine
    // added on a port of its choosing: unknown here, so no probe guesses one (the
    // delay then comes from the engine in this process, or is unknown).
    const std::uint16_t port = config::SessionSocksPort(config).value_or(0);
    // 0 stands for an unknown port, and SessionDelayWorker then measures through the engine.
    session_socks_port_.store(port);
    log::WriteTunnelLog(port != 0 ? "probe: session socks port = " + std::to_string(port)
                                  : std::string("probe: session socks port unknown (the tunnel serves a SOCKS inbound of its own)"));
  }
  SettleStart(carrier, generation, started, error, false, reply);
}

void TandrilPluginCore::RestartWorker(const std::string& config, bool proxy_mode,
                                      const std::shared_ptr<SharedResult>& reply) {
  const Carrier carrier = CarrierFor(proxy_mode);
  // Before the stop: the running session is not given up for one that cannot start.
  if (RefuseOversized(carrier, config, reply)) return;
  std::uint64_t generation = 0;
  {
    // Under the same lock as SettleStart, so a connect still starting has either settled already
    // or will see the new generation and abort.
    std::lock_guard<std::mutex> lock(connect_mutex_);
    generation = ++connect_generation_;
    StopStatusTimer();
    is_running_.store(false);
    ResetCounters();
  }
  // The session is stopped where it runs; with no carrier held, CurrentCarrier's fallback decides
  // which side gets the stop.
  StopOn(CurrentCarrier());
  // Cleared so that TakeCarrier in BeginStart sees no previous session and does not stop the same
  // side again.
  carrier_.store(Carrier::kNone);
  Log("Restarting Xray (stop + start)...");
  // If elevation is refused here, the old session is already stopped and the state stays
  // disconnected.
  if (!BeginStart(carrier, proxy_mode, reply)) return;

  std::string error;
  const bool started = StartOn(carrier, config, proxy_mode, &error);
  SettleStart(carrier, generation, started, error, true, reply);
}

bool TandrilPluginCore::RefuseOversized(Carrier carrier, const std::string& config,
                                        const std::shared_ptr<SharedResult>& reply) {
  // The size limit applies only to configurations sent to the service; an empty refusal means the
  // size is accepted.
  if (carrier != Carrier::kService) return false;
  const std::string refusal = ipc::ConfigTooLargeError(config.size());
  if (refusal.empty()) return false;
  Log("Xray failed to start: " + refusal);
  ReplyOnUiThread(reply, [refusal](SharedResult& r) { r.Error("CONFIG_TOO_LARGE", refusal); });
  return true;
}

bool TandrilPluginCore::BeginStart(Carrier carrier, bool proxy_mode,
                                   const std::shared_ptr<SharedResult>& reply) {
  // Only the engine's tunnel mode needs an elevated process; proxy mode and the service do not.
  if (carrier == Carrier::kEngine && !proxy_mode && !backends_.IsProcessElevated()) {
    ReplyOnUiThread(reply, [](SharedResult& r) {
      r.Error("ELEVATION_REQUIRED", kElevationRequiredMessage);
    });
    return false;
  }
  TakeCarrier(carrier);
  SendStatusToUI(StatusList("CONNECTING"));
  return true;
}

void TandrilPluginCore::SettleStart(Carrier carrier, std::uint64_t generation, bool started,
                                    const std::string& error, bool restart,
                                    const std::shared_ptr<SharedResult>& reply) {
  // A restart reset the counters and cleared is_running_ under this lock
  // before its stop, and keeps the session's SOCKS port: it leaves those alone.
  std::lock_guard<std::mutex> lock(connect_mutex_);
  // Only a start that succeeded can be aborted; a failed one is handled as a failure whatever the
  // generation is.
  const bool aborted = started && connect_generation_.load() != generation;
  const bool declare_up = started && !aborted;
  if (declare_up) {
    // A new session's counters start from zero; the last session's totals
    // would otherwise turn into negative speeds on its first tick.
    if (!restart) ResetCounters();
    connect_time_.store(NowNanoseconds());
  }
  bool ended = false;
  if (carrier == Carrier::kEngine) {
    // For the engine, EndEngineStart both reports whether the tunnel ended during the start and
    // sets is_running_ under session_mutex_.
    ended = !EndEngineStart(declare_up);
  } else if (declare_up) {
    is_running_.store(true);
  }

  // On any outcome but success the carrier is released, but only if no newer start holds it.
  if (!started || aborted || ended) ReleaseCarrier(carrier);
  if (!started) {
    if (!restart) Log("Xray failed to start: " + error);
    is_running_.store(false);
    SendStatusToUI(StatusList("DISCONNECTED"));
    const char* fallback = restart ? kRestartFallbackError : kStartFallbackError;
    // An empty backend error is replaced by the fallback text, so Dart always gets a message.
    const std::string text = error.empty() ? fallback : error;
    ReplyOnUiThread(reply, [text](SharedResult& r) { r.Error("START_FAILED", text); });
    return;
  }
  if (aborted) {
    Log(restart ? "Restart aborted: disconnect requested during restart"
                : "Start aborted: disconnect requested during connect");
    // The session that did start is torn down on its own side, because the stop that caused the
    // abort may have gone elsewhere.
    StopOn(carrier);
    if (!restart) is_running_.store(false);
    SendStatusToUI(StatusList("DISCONNECTED"));
    ReplyOnUiThread(reply, [](SharedResult& r) { r.Success(Value(false)); });
    return;
  }
  if (ended) {
    // The tunnel ended before it was declared up: a failed start, not a session.
    Log(std::string("Xray failed to start: ") + kEndedWhileConnectingError);
    // The engine is stopped even though its tunnel already ended, so nothing from the failed start
    // stays behind.
    backends_.EngineStop();
    is_running_.store(false);
    if (!restart) session_socks_port_.store(0);
    SendStatusToUI(StatusList("DISCONNECTED"));
    ReplyOnUiThread(reply, [](SharedResult& r) { r.Error("START_FAILED", kEndedWhileConnectingError); });
    return;
  }
  if (!restart) Log("Xray started successfully");
  // Stopping first joins any timer thread left from an earlier session before the new one starts.
  StopStatusTimer();
  StartStatusTimer();
  // Every successful start, restart and stop answers false.
  ReplyOnUiThread(reply, [](SharedResult& r) { r.Success(Value(false)); });
}

void TandrilPluginCore::StopWorker(const std::shared_ptr<SharedResult>& reply) {
  // Bumped first, so a connect still starting aborts at SettleStart instead of declaring itself up
  // after this stop.
  ++connect_generation_;
  StopStatusTimer();
  is_running_.store(false);
  session_socks_port_.store(0);
  connect_time_.store(0);
  // With no carrier held, the stop goes to the service if it is installed, otherwise to the
  // engine.
  Carrier carrier = CurrentCarrier();
  if (carrier == Carrier::kService) {
    backends_.ServiceStop();
  } else {
    backends_.EngineStop();
    // A proxy session here beside an installed service: the network settings
    // the cleanup removes belong to the service's tunnels, not to this session.
    if (!(engine_proxy_session_.load() && backends_.IsServiceInstalled())) {
      backends_.EngineForceCleanup();
    }
  }
  // Released only if a newer start has not taken the carrier meanwhile.
  ReleaseCarrier(carrier);
  ResetCounters();
  SendStatusToUI(StatusList("DISCONNECTED"));
  ReplyOnUiThread(reply, [](SharedResult& r) { r.Success(Value(false)); });
}

void TandrilPluginCore::ConfigDelayWorker(const std::string& config, const std::string& url,
                                          const std::shared_ptr<SharedResult>& reply) {
  // Blocks this worker thread until the engine returns a delay for the given configuration.
  const int delay = backends_.EngineMeasureConfigDelay(config, url);
  if (closing_.load()) return;  // dropped, as the queued replies are
  reply->Success(Value(static_cast<std::int32_t>(delay)));
}

void TandrilPluginCore::SessionDelayWorker(const std::string& url,
                                           const std::shared_ptr<SharedResult>& reply) {
  const std::uint16_t port = session_socks_port_.load();
  int delay = -1;
  // Delay defaults to −1. With the service and a known port the SOCKS inbound is probed; in every
  // other case the engine measures the delay.
  if (CurrentCarrier() == Carrier::kService && port != 0) {
    delay = backends_.ProbeSocksDelay(port, url);
    if (delay < 0) {
      log::WriteTunnelLog("probe: FAILED socks=" + std::to_string(port) + " url=" + url);
    }
  } else {
    delay = backends_.EngineMeasureDelay(url);
  }
  if (closing_.load()) return;  // dropped, as the queued replies are
  reply->Success(Value(static_cast<std::int32_t>(delay)));
}

void TandrilPluginCore::OnVpnUnexpectedExit() {
  {
    // is_running_ and the start flag change under the same lock as in EndEngineStart, so an exit
    // is counted either against a running session or against the pending starts, never both.
    std::lock_guard<std::mutex> lock(session_mutex_);
    // The engine's tunnel is not the session while the service carries it.
    if (carrier_.load() == Carrier::kService) return;
    if (!is_running_.exchange(false)) {
      // Not up yet: a start under way learns at its decision that its tunnel
      // is gone; otherwise this is the end of a stop or failed start.
      if (engine_starts_pending_ > 0) engine_ended_during_start_ = true;
      return;
    }
  }
  Log("VPN worker exited unexpectedly \xE2\x80\x94 notifying Flutter");
  // The timer is stopped before the counters are reset, so no tick reports the old totals after
  // the DISCONNECTED status.
  StopStatusTimer();
  connect_time_.store(0);
  ResetCounters();
  SendStatusToUI(StatusList("DISCONNECTED"));
}

// ---------------------------------------------------------------- Status stream

std::unique_ptr<TandrilPluginCore::StreamError> TandrilPluginCore::OnStatusListen(
    std::unique_ptr<Sink> sink) {
  try {
    Log("EventChannel listener connected");
    std::unique_ptr<Sink> previous;
    {
      std::lock_guard<std::mutex> lock(sink_mutex_);
      // The previous sink is destroyed when the try block ends, outside the lock.
      previous = std::exchange(status_sink_, std::move(sink));
    }
    const char* label = "DISCONNECTED";
    // Sent only to the new listener, so it starts from the current state instead of waiting for
    // the next tick.
    if (is_running_.load()) label = backends_.EngineIsTunnelReady() ? "CONNECTED" : "CONNECTING";
    bool have_sink = false;
    {
      std::lock_guard<std::mutex> lock(sink_mutex_);
      have_sink = status_sink_ != nullptr;
    }
    // The lock is taken again for the send; if a cancel came in between, status_sink_ is null and
    // nothing is sent.
    if (have_sink) {
      Log(std::string("Sending initial ") + label + " status");
      std::lock_guard<std::mutex> lock(sink_mutex_);
      if (status_sink_) status_sink_->Success(Value(StatusList(label)));
    }
  } catch (const std::exception& e) {
    SafeLog("Exception in status listen: ", e.what());
  } catch (...) {
    SafeLog("Unknown exception in status listen");
  }
  // Null means no error is reported to the channel, even after a caught exception.
  return nullptr;
}

std::unique_ptr<TandrilPluginCore::StreamError> TandrilPluginCore::OnStatusCancel() {
  try {
    Log("EventChannel listener disconnected");
    std::unique_ptr<Sink> released;
    std::lock_guard<std::mutex> lock(sink_mutex_);
    // released is declared before the lock, so the lock is let go before the sink is destroyed.
    released = std::move(status_sink_);
  } catch (const std::exception& e) {
    SafeLog("Exception in status cancel: ", e.what());
  } catch (...) {
    SafeLog("Unknown exception in status cancel");
  }
  return nullptr;
}

void TandrilPluginCore::SendStatusToUI(const flutter::EncodableList& list, bool to_tunnel_log) {
  // The lock is held for the whole send, so timer and worker sends reach the sink one at a time.
  std::lock_guard<std::mutex> lock(sink_mutex_);
  if (!status_sink_) {
    Log("Warning: status_sink_ is null, cannot send status");
    return;
  }
  try {
    // The text is only for the log; items that are not strings show as "?".
    std::string text = "[";
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i > 0) text += ", ";
      const auto* item = std::get_if<std::string>(&list[i]);
      text += item ? *item : std::string("?");
    }
    text += "]";
    status_sink_->Success(Value(list));
    const std::string line = "Status sent successfully: " + text;
    // Lines not marked for the tunnel log go to the console only; Tick uses this to keep most of
    // its lines out of the log.
    to_tunnel_log ? Log(line) : ConsoleLog(line);
  } catch (const std::exception& e) {
    SafeLog("Error sending status: ", e.what());
  } catch (...) {
    SafeLog("Unknown error sending status");
  }
}

void TandrilPluginCore::StartStatusTimer() {
  // timer_mutex_ makes each start and stop run alone, so two callers cannot both join or both
  // create status_thread_.
  std::lock_guard<std::mutex> lock(timer_mutex_);
  {
    std::lock_guard<std::mutex> wait_lock(timer_wait_mutex_);
    // Stored under the wait mutex so that a loop about to wait cannot miss this value between its
    // predicate check and its wait.
    stop_status_timer_.store(true);
  }
  timer_wake_.notify_all();
  if (status_thread_.joinable()) status_thread_.join();
  // The old thread is always stopped; only the new one is skipped while closing.
  if (closing_.load()) return;  // no new timer once the plugin is closing
  {
    std::lock_guard<std::mutex> wait_lock(timer_wait_mutex_);
    stop_status_timer_.store(false);
  }
  status_thread_ = std::thread([this] { StatusTimerLoop(); });
}

void TandrilPluginCore::StopStatusTimer() {
  std::lock_guard<std::mutex> lock(timer_mutex_);
  {
    std::lock_guard<std::mutex> wait_lock(timer_wait_mutex_);
    stop_status_timer_.store(true);
  }
  timer_wake_.notify_all();
  if (status_thread_.joinable()) status_thread_.join();
}

void TandrilPluginCore::StatusTimerLoop() {
  try {
    if (options_.on_thread_start) options_.on_thread_start("tandril status");
    // The loop also ends when is_running_ drops, for example after a service Tick reports the
    // tunnel gone, and then waits for a later start.
    while (!stop_status_timer_.load() && is_running_.load()) {
      UpdateStatus();
      // A stop wakes the wait at once instead of after the full period.
      std::unique_lock<std::mutex> lock(timer_wait_mutex_);
      timer_wake_.wait_for(lock, options_.status_period,
                           [this] { return stop_status_timer_.load(); });
    }
  } catch (const std::exception& e) {
    SafeLog("Exception in status timer: ", e.what());
  } catch (...) {
    SafeLog("Unknown exception in status timer");
  }
}

void TandrilPluginCore::UpdateStatus() {
  {
    std::lock_guard<std::mutex> lock(sink_mutex_);
    // No listener or no session means no tick, so the totals are not read at all.
    if (!status_sink_ || !is_running_.load()) return;
  }
  // status_mutex_ lets only one Tick at a time update the stored totals and speeds.
  std::lock_guard<std::mutex> lock(status_mutex_);
  Tick();
}

void TandrilPluginCore::Tick() {
  // Each tick reports how much the totals grew since the last tick: last_up_ 1000 and up 4000 give
  // an up speed of 3000; a connect_time_ 90.5 × 10^9 ns back gives a duration of 90 seconds.
  const std::int64_t now = NowNanoseconds();
  std::int64_t up = 0;
  std::int64_t down = 0;
  bool ready = false;
  if (CurrentCarrier() == Carrier::kService) {
    ipc::StatusPayload status;
    if (backends_.ServiceQueryStatus(&status)) {
      if (!status.running) {
        // Clearing is_running_ here ends the timer loop once this tick is over.
        is_running_.store(false);
        SendStatusToUI(StatusList("DISCONNECTED"));
        return;
      }
      up = status.up;
      down = status.down;
      ready = status.tunnel;
    } else {
      // A failed query tells nothing about the counters: keep the last totals
      // (no traffic this tick) rather than report them fallen to zero.
      up = last_up_.load();
      down = last_down_.load();
    }
  } else {
    // The engine writes its totals into up and down through the references.
    backends_.EngineTrafficStats(up, down);
    ready = backends_.EngineIsTunnelReady();
  }
  up_speed_.store(Difference(up, last_up_.load()));
  down_speed_.store(Difference(down, last_down_.load()));
  last_up_.store(up);
  last_down_.store(down);
  const std::int64_t duration = Difference(now, connect_time_.load()) / 1000000000;

  const std::string up_speed = std::to_string(up_speed_.load());
  const std::string down_speed = std::to_string(down_speed_.load());
  const char* label = ready ? "CONNECTED" : "CONNECTING";
  EncodableList list{Value(std::to_string(duration)), Value(up_speed), Value(down_speed),
                     Value(std::to_string(up)), Value(std::to_string(down)), Value(label)};
  const std::string line =
      "UpdateStatus: duration=" + std::to_string(duration) + " up=" + up_speed + " down=" + down_speed;
  // A value means this line goes to the full log, with a nonzero value giving the count of ticks
  // since the last such line; otherwise the line goes to the console only.
  const std::optional<std::uint64_t> held = tick_log_.Pass(label);
  if (held) {
    Log(*held > 0 ? line + " (" + std::to_string(*held) + " ticks since the last such line)" : line);
  } else {
    ConsoleLog(line);
  }
  // The status line goes to the tunnel log only when the tick line itself did.
  SendStatusToUI(list, held.has_value());
}

// ---------------------------------------------------------------- UI dispatch

void TandrilPluginCore::RunOnUIThread(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(ui_task_mutex_);
    // Queued even while closing, so that Close, not a worker, drops the task.
    ui_tasks_.push_back(std::move(task));
    // Closing: the UI thread is inside the plugin's destruction and the view may
    // be gone already, so nothing runs here any more; Close drops the queue
    // rather than answering from a worker into an engine that is shutting down.
    if (closing_.load()) return;
  }
  // With no registered message the task is run right away on the calling thread, and every other
  // queued task with it.
  if (ui_callback_message_.load() == 0) {
    DrainInline();
    return;
  }
  std::uint32_t error = 0;
  // kPosted leaves the queue to HandleUiCallbackMessage; a failed post or a view not yet under its
  // top-level window runs the queue on this thread instead.
  switch (poster_.Post(&error)) {
    case UiMessagePoster::Outcome::kPosted:
      return;
    case UiMessagePoster::Outcome::kFailed:
      Log("Error: PostMessage failed with error: " + std::to_string(error) +
          " \xE2\x80\x94 running callback inline");
      DrainInline();
      return;
    case UiMessagePoster::Outcome::kNoTarget:
      DrainInline();
      return;
  }
}

void TandrilPluginCore::DrainInline() {
  // Takes every queued task, including tasks queued by other threads, and runs them outside the
  // lock; each task's exceptions are swallowed so one cannot stop the rest.
  std::deque<std::function<void()>> tasks;
  {
    std::lock_guard<std::mutex> lock(ui_task_mutex_);
    tasks.swap(ui_tasks_);
  }
  for (auto& task : tasks) {
    if (!task) continue;
    try {
      task();
    } catch (...) {
    }
  }
}

bool TandrilPluginCore::HandleUiCallbackMessage(std::uint32_t message) {
  const std::uint32_t registered = ui_callback_message_.load();
  // An unregistered message (0) never matches, and only our own message returns true, which makes
  // the delegate return 0 for it.
  if (registered == 0 || message != registered) return false;
  try {
    std::deque<std::function<void()>> tasks;
    {
      std::lock_guard<std::mutex> lock(ui_task_mutex_);
      tasks.swap(ui_tasks_);
    }
    Log("Window proc delegate called for message " + std::to_string(message) + ", executing " +
        std::to_string(tasks.size()) + " tasks");
    for (auto& task : tasks) {
      // An empty task is skipped instead of called, which would throw std::bad_function_call.
      if (!task) {
        Log("Unknown exception in UI callback");
        continue;
      }
      try {
        task();
      } catch (const std::exception& e) {
        SafeLog("Exception in UI callback: ", e.what());
      } catch (...) {
        SafeLog("Unknown exception in UI callback");
      }
    }
  } catch (...) {
    SafeLog("Unknown exception in UI callback");
  }
  return true;
}

}  // namespace norvane::plugin
