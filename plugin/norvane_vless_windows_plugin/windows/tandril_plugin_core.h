#pragma once
// The logic of the Tandril plugin without Flutter's registrar or any window: the
// method channel "tandril", the status stream "tandril/status" and its timer, the
// connect, restart and stop workers, and the queue that carries their replies to
// the UI thread. TandrilPlugin (tandril_plugin.cpp) wires it to the registrar,
// the view's window and the real engine; tests drive it against fakes.

#include <flutter/encodable_value.h>
#include <flutter/event_sink.h>
#include <flutter/event_stream_handler.h>
#include <flutter/method_call.h>
#include <flutter/method_result.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "ipc/repeat_log_gate.h"
#include "plugin_threads.h"
#include "tunnel_backends.h"

namespace norvane::plugin {

inline constexpr char kUiCallbackMessageName[] = "TANDRIL_INVOKE_UI_CALLBACK";

inline constexpr char kElevationRequiredMessage[] =
    "Administrator permission is required to create the VPN tunnel. Approve the UAC prompt "
    "when Norvane asks for elevation.";
inline constexpr char kElevationDeniedMessage[] =
    "Administrator permission is required for VPN. Approve the Windows UAC prompt to continue.";
inline constexpr char kStartFallbackError[] =
    "Could not start VPN. Ensure the xray folder is next to norvane.exe.";
inline constexpr char kRestartFallbackError[] = "Could not restart VPN.";
// An in-process tunnel that ended while its start was still being decided.
inline constexpr char kEndedWhileConnectingError[] =
    "The VPN tunnel ended while it was being connected.";

// A method result shared by the handler, a worker and the UI task that answers
// it. The first answer is sent; later ones are dropped, so a reply can never be
// sent twice even on an error path.
class SharedResult {
 public:
  using Result = flutter::MethodResult<flutter::EncodableValue>;
  explicit SharedResult(std::unique_ptr<Result> result) : result_(std::move(result)) {}

  void Success(const flutter::EncodableValue& value);
  void Error(const std::string& code, const std::string& message);
  void NotImplemented();

 private:
  std::unique_ptr<Result> Take();

  std::mutex mutex_;
  std::unique_ptr<Result> result_;
};

// The configuration with the "blocked_apps" list of the call's arguments (null:
// none) embedded as the engine's metadata member.
std::string EmbedBlockedAppsFromArguments(const std::string& config,
                                          const flutter::EncodableMap* arguments);

class TandrilPluginCore {
 public:
  using Value = flutter::EncodableValue;
  using Sink = flutter::EventSink<Value>;
  using StreamError = flutter::StreamHandlerError<Value>;

  struct Options {
    // Between the end of one status tick and the start of the next.
    std::chrono::nanoseconds status_period = std::chrono::seconds(1);
    // Called first on each thread the plugin starts, with "tandril worker" or
    // "tandril status" (the Windows binding names the thread after it).
    std::function<void(const char* name)> on_thread_start;
  };

  // Registers the engine's exit callback. Both references must outlive the core.
  TandrilPluginCore(TunnelBackends& backends, UiMessagePoster& poster, Options options);
  TandrilPluginCore(TunnelBackends& backends, UiMessagePoster& poster)
      : TandrilPluginCore(backends, poster, Options()) {}
  ~TandrilPluginCore();
  TandrilPluginCore(const TandrilPluginCore&) = delete;
  TandrilPluginCore& operator=(const TandrilPluginCore&) = delete;

  // The registered number of the UI-callback message; 0 when registration failed.
  void SetUiCallbackMessage(std::uint32_t message) { ui_callback_message_.store(message); }
  std::uint32_t ui_callback_message() const { return ui_callback_message_.load(); }

  // ---- UI thread.
  void HandleMethodCall(const flutter::MethodCall<Value>& call,
                        std::unique_ptr<flutter::MethodResult<Value>> result);
  std::unique_ptr<StreamError> OnStatusListen(std::unique_ptr<Sink> sink);
  std::unique_ptr<StreamError> OnStatusCancel();
  // True (handled, result 0) for the UI-callback message, after running every
  // queued task; false for any other message.
  bool HandleUiCallbackMessage(std::uint32_t message);
  // Ends the plugin's work: drops the status sink, waits for the workers and an
  // exit notification under way, stops the status timer and shuts the in-process
  // engine down. Tasks still queued are dropped unrun. Idempotent.
  void Close();

  // ---- Any thread.
  void RunOnUIThread(std::function<void()> task);
  // `to_tunnel_log` false: its line goes to the console only (a quiet tick).
  void SendStatusToUI(const flutter::EncodableList& list, bool to_tunnel_log = true);
  void StartStatusTimer();
  void StopStatusTimer();
  // One status tick; the status thread's work.
  void UpdateStatus();
  // The engine's exit callback.
  void OnVpnUnexpectedExit();

  bool is_running() const { return is_running_.load(); }
  std::uint16_t session_socks_port() const { return session_socks_port_.load(); }

 private:
  // Which process carries the session: the tunnel service, or this one.
  enum class Carrier { kNone, kService, kEngine };

  // ---- Method handling.
  void Dispatch(const flutter::MethodCall<Value>& call, const std::shared_ptr<SharedResult>& reply);
  void HandleStart(const std::string& method, const Value* arguments,
                   const std::shared_ptr<SharedResult>& reply, bool restart);
  Value TunnelState();
  // Runs `work` on a worker; answers "INTERNAL_ERROR" when no thread could start.
  void StartWorker(const std::string& name, const std::shared_ptr<SharedResult>& reply,
                   std::function<void()> work);

  // ---- Workers.
  void ConnectWorker(const std::string& config, bool proxy_mode,
                     const std::shared_ptr<SharedResult>& reply);
  void RestartWorker(const std::string& config, bool proxy_mode,
                     const std::shared_ptr<SharedResult>& reply);
  void StopWorker(const std::shared_ptr<SharedResult>& reply);
  void ConfigDelayWorker(const std::string& config, const std::string& url,
                         const std::shared_ptr<SharedResult>& reply);
  void SessionDelayWorker(const std::string& url, const std::shared_ptr<SharedResult>& reply);

  // The steps a connect and a restart share, with `restart` choosing between
  // their texts and the state only a connect changes. BeginStart answers
  // "ELEVATION_REQUIRED" and returns false when this process cannot carry a
  // VPN session; otherwise it takes the carrier and sends CONNECTING.
  // SettleStart decides, under connect_mutex_, what the start of `generation`
  // became, and sends the events and the reply that say so.
  bool BeginStart(Carrier carrier, bool proxy_mode, const std::shared_ptr<SharedResult>& reply);
  // A configuration the service's pipe cannot carry is answered
  // "CONFIG_TOO_LARGE" before anything starts or stops; true when it was.
  bool RefuseOversized(Carrier carrier, const std::string& config, const std::shared_ptr<SharedResult>& reply);
  void SettleStart(Carrier carrier, std::uint64_t generation, bool started,
                   const std::string& error, bool restart,
                   const std::shared_ptr<SharedResult>& reply);

  // Where a session of this mode goes: proxy mode always in process, VPN mode
  // to the service when it is installed.
  Carrier CarrierFor(bool proxy_mode);
  // The carrier of the current or last session; with none, where a session
  // would go by default (the service when installed).
  Carrier CurrentCarrier();
  // Records `carrier` for a session about to start, first stopping a session
  // the other carrier may still hold.
  void TakeCarrier(Carrier carrier);
  // Nothing carries a session any more (after a stop or a start that failed).
  void ReleaseCarrier(Carrier carrier);
  bool StartOn(Carrier carrier, const std::string& config, bool proxy_mode, std::string* error);
  void StopOn(Carrier carrier);

  // The in-process start's window: from before the engine is asked to start to
  // the worker's decision. An exit notification that comes in between marks the
  // start as ended.
  void BeginEngineStart();
  // Ends the window. Returns false when the tunnel ended within it; otherwise,
  // when `declare_up`, sets is_running_ (atomically with that check).
  bool EndEngineStart(bool declare_up);

  void ResetCounters();
  void ReplyOnUiThread(const std::shared_ptr<SharedResult>& reply, std::function<void(SharedResult&)> answer);
  void DrainInline();
  void StatusTimerLoop();
  // UpdateStatus with status_mutex_ held.
  void Tick();

  TunnelBackends& backends_;
  UiMessagePoster& poster_;
  const Options options_;

  // ---- Status stream and timer.
  std::unique_ptr<Sink> status_sink_;  // guarded by sink_mutex_
  std::thread status_thread_;          // guarded by timer_mutex_
  std::atomic<bool> is_running_{false};
  std::atomic<bool> stop_status_timer_{false};
  std::mutex status_mutex_;
  std::mutex sink_mutex_;
  // Serialises StartStatusTimer and StopStatusTimer, which join and replace
  // status_thread_ and may be called from several threads at once.
  std::mutex timer_mutex_;
  // Wakes the status thread's wait between ticks when the timer stops.
  std::mutex timer_wait_mutex_;
  std::condition_variable timer_wake_;
  // Steady-clock nanoseconds of the last successful start, and the counters.
  // Written by workers and the status thread alike, hence atomics.
  std::atomic<std::int64_t> connect_time_{0};
  std::atomic<std::int64_t> last_up_{0};
  std::atomic<std::int64_t> last_down_{0};
  std::atomic<std::int64_t> up_speed_{0};
  std::atomic<std::int64_t> down_speed_{0};

  // ---- UI dispatch.
  std::atomic<std::uint32_t> ui_callback_message_{0};
  std::mutex ui_task_mutex_;
  std::deque<std::function<void()>> ui_tasks_;

  // ---- Sessions.
  std::mutex connect_mutex_;
  std::atomic<std::uint64_t> connect_generation_{0};
  std::atomic<std::uint16_t> session_socks_port_{0};
  std::atomic<Carrier> carrier_{Carrier::kNone};
  // A connected UI ticks once a second all day: the ticks' lines reach the tunnel
  // log when the label changes (the console gets all; the service's status line
  // keeps the once-a-minute heartbeat).
  ipc::RepeatLogGate tick_log_{ipc::RepeatLogGate::Repeat::kChangesOnly};
  // The mode of the last session started in this process.
  std::atomic<bool> engine_proxy_session_{false};
  // Guards the in-process start window with the is_running_ changes it must be
  // atomic with. Never held while calling out.
  std::mutex session_mutex_;
  int engine_starts_pending_ = 0;
  bool engine_ended_during_start_ = false;

  // ---- Lifetime.
  std::atomic<bool> closing_{false};
  WorkerThreads workers_;
  CallGate exit_gate_;
};

}  // namespace norvane::plugin
