#pragma once
// Fakes for driving TandrilPluginCore natively: scriptable backends, a UI thread
// that pumps the posted callback message, and method results and event sinks
// that record what reached "Dart" and on which thread.

#include <flutter/encodable_value.h>
#include <flutter/event_sink.h>
#include <flutter/method_result.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../tandril_plugin_core.h"
#include "../tunnel_backends.h"

namespace norvane::plugin::testing {

using flutter::EncodableList;
using flutter::EncodableMap;
using flutter::EncodableValue;

// The bound on every wait here, so a test whose event never comes fails after ten seconds instead
// of hanging.
constexpr auto kWait = std::chrono::seconds(10);

// A call that blocks until the test lets it go; the test can wait until it is
// under way.
class Hold {
 public:
  // Resets all three flags so one Hold can be reused across starts; only an armed Hold ever
  // blocks.
  void Arm() {
    std::lock_guard<std::mutex> lock(mutex_);
    armed_ = true;
    released_ = false;
    entered_ = false;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  // False when no call reached Pass within kWait.
  bool WaitEntered() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kWait, [this] { return entered_; });
  }
  // Called by the fake.
  void Pass() {
    std::unique_lock<std::mutex> lock(mutex_);
    // Unarmed, Pass returns at once, so the faked calls run freely unless a test arms the hold.
    if (!armed_) return;
    entered_ = true;
    changed_.notify_all();
    // No timeout: once entered, the calling thread stays here until Release. A Release that came
    // after Arm but before Pass lets the call through without waiting.
    changed_.wait(lock, [this] { return released_; });
    // Disarmed after one pass, so only the first call after Arm is held.
    armed_ = false;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool armed_ = false;
  bool released_ = false;
  bool entered_ = false;
};

class FakeBackends : public TunnelBackends {
 public:
  // ---- Script.
  std::atomic<bool> service_installed{false};
  std::atomic<bool> elevated{false};
  std::atomic<bool> service_start_ok{true};
  std::atomic<bool> engine_start_ok{true};
  std::atomic<bool> engine_ready{false};
  std::atomic<bool> elevation_restart_ok{false};
  std::atomic<std::int64_t> engine_up{0};
  std::atomic<std::int64_t> engine_down{0};
  Hold service_start_hold;
  Hold engine_start_hold;
  // Runs inside EngineStart before it returns (e.g. the tunnel ending at once).
  std::function<void()> during_engine_start;
  // Like during_engine_start, but for ServiceStart, run after its hold.
  std::function<void()> during_service_start;

  // The text a failed start writes to its error argument.
  void SetStartError(const std::string& error) {
    std::lock_guard<std::mutex> lock(mutex_);
    start_error_ = error;
  }
  // The answer of every status query from now on; an empty optional is a
  // failed query.
  void SetStatus(std::optional<ipc::StatusPayload> answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    status_ = answer;
  }

  std::vector<std::string> Calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  std::size_t Count(const std::string& call) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t n = 0;
    // Counts exact matches of the whole recorded text, which includes mode and configuration, e.g.
    // "engine.Start vpn cfg".
    for (const auto& c : calls_) n += c == call;
    return n;
  }
  void ClearCalls() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
  }
  // The engine's tunnel ends: calls the exit callback as the engine does.
  void EndEngineTunnel() {
    // Copied under the lock and called after it is released, because the callback may call methods
    // of this fake that take mutex_ again.
    std::function<void()> callback;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      callback = exit_callback_;
    }
    if (callback) callback();
  }
  bool HasExitCallback() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<bool>(exit_callback_);
  }

  // ---- TunnelBackends.
  bool IsServiceInstalled() override { return service_installed.load(); }
  bool ServiceStart(const std::string& config, bool proxy_mode, std::string* error) override {
    // Recorded before the hold, so Calls shows the start while it is still held.
    Record(std::string("service.Start ") + (proxy_mode ? "proxy " : "vpn ") + config);
    service_start_hold.Pass();
    if (during_service_start) during_service_start();
    // The error is written only on failure and only through a non-null pointer.
    if (service_start_ok) return true;
    if (error) *error = StartError();
    return false;
  }
  bool ServiceStop() override {
    Record("service.Stop");
    return true;
  }
  bool ServiceQueryStatus(ipc::StatusPayload* status) override {
    Record("service.Status");
    std::lock_guard<std::mutex> lock(mutex_);
    // An empty scripted answer makes the query fail without touching `status`.
    if (!status_) return false;
    if (status) *status = *status_;
    return true;
  }
  bool EngineStart(const std::string& config, bool proxy_mode, std::string* error) override {
    Record(std::string("engine.Start ") + (proxy_mode ? "proxy " : "vpn ") + config);
    engine_start_hold.Pass();
    if (during_engine_start) during_engine_start();
    if (engine_start_ok) return true;
    if (error) *error = StartError();
    return false;
  }
  void EngineStop() override { Record("engine.Stop"); }
  void EngineForceCleanup() override { Record("engine.ForceCleanup"); }
  bool EngineIsTunnelReady() override {
    Record("engine.IsTunnelReady");
    return engine_ready.load();
  }
  bool EngineIsAdapterPresent() override {
    Record("engine.IsAdapterPresent");
    return true;
  }
  void EngineTrafficStats(std::int64_t& up, std::int64_t& down) override {
    up = engine_up.load();
    down = engine_down.load();
  }
  int EngineMeasureDelay(const std::string& url) override {
    Record("engine.MeasureDelay " + url);
    // Fixed delays (31 here, 57 for a configuration) let a test tell which path measured.
    return 31;
  }
  int EngineMeasureConfigDelay(const std::string& config, const std::string& url) override {
    Record("engine.MeasureConfigDelay " + config + " " + url);
    return 57;
  }
  std::string EngineCoreVersion() override { return "1.8.24"; }
  void SetEngineExitCallback(std::function<void()> callback) override {
    std::lock_guard<std::mutex> lock(mutex_);
    exit_callback_ = std::move(callback);
  }
  void ShutdownEngine() override { Record("engine.Shutdown"); }
  bool IsProcessElevated() override { return elevated.load(); }
  bool RequestElevationRestart() override {
    Record("RequestElevationRestart");
    return elevation_restart_ok.load();
  }
  int ProbeSocksDelay(std::uint16_t port, const std::string& url) override {
    Record("probe " + std::to_string(port) + " " + url);
    // Every probe fails.
    return -1;
  }

 private:
  void Record(std::string call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(std::move(call));
  }
  std::string StartError() {
    std::lock_guard<std::mutex> lock(mutex_);
    return start_error_;
  }

  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::optional<ipc::StatusPayload> status_;
  std::string start_error_;
  std::function<void()> exit_callback_;
};

// A UI thread of the test's: posting queues the message, the thread hands each
// one to the core as a window procedure would.
class FakeUiThread : public UiMessagePoster {
 public:
  // Every posted message carries this value; the core handles it only when it equals the
  // registered UI-callback message.
  static constexpr std::uint32_t kMessage = 0xC123;

  // The thread starts in the initializer, and thread_ is declared last, so every other member is
  // built before Loop runs.
  FakeUiThread() : thread_([this] { Loop(); }) {}
  ~FakeUiThread() override { Stop(); }

  // Returns only when no message is being handed to the previous core, so that
  // the test may destroy it: a real window procedure runs on the thread that
  // destroys the plugin, this thread does not.
  void Attach(TandrilPluginCore* core) {
    // Waits on dispatch_mutex_ while a hand-off to the old core is under way.
    std::lock_guard<std::mutex> lock(dispatch_mutex_);
    core_ = core;
  }
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    // The joinable check lets the destructor run Stop again after an explicit Stop.
    if (thread_.joinable()) thread_.join();
  }
  std::thread::id id() const { return thread_.get_id(); }

  // Holds posted messages back until Resume (to queue several tasks first).
  void Pause() {
    std::lock_guard<std::mutex> lock(mutex_);
    paused_ = true;
  }
  void Resume() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      paused_ = false;
    }
    wake_.notify_all();
  }
  std::size_t Posted() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return posted_;
  }

  Outcome next_outcome = Outcome::kPosted;
  std::uint32_t failure_code = 0;

  Outcome Post(std::uint32_t* error) override {
    // A scripted failure writes failure_code; kNoTarget returns without queueing. Neither counts
    // in posted_.
    if (next_outcome == Outcome::kFailed) {
      *error = failure_code;
      return next_outcome;
    }
    if (next_outcome == Outcome::kNoTarget) return next_outcome;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++posted_;
      queue_.push_back(kMessage);
    }
    wake_.notify_all();
    return Outcome::kPosted;
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      // Stopping wakes the loop even while paused, and any messages still queued are dropped.
      wake_.wait(lock, [this] { return stopping_ || (!paused_ && !queue_.empty()); });
      if (stopping_) return;
      const std::uint32_t message = queue_.front();
      queue_.pop_front();
      // mutex_ is released before the hand-off, so a task run by the core can post again without
      // deadlocking on it.
      lock.unlock();
      {
        std::lock_guard<std::mutex> dispatch(dispatch_mutex_);
        if (core_) core_->HandleUiCallbackMessage(message);
      }
      lock.lock();
    }
  }

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::uint32_t> queue_;
  std::mutex dispatch_mutex_;  // held while a message is handed to core_
  TandrilPluginCore* core_ = nullptr;
  bool stopping_ = false;
  bool paused_ = false;
  std::size_t posted_ = 0;
  std::thread thread_;
};

struct Reply {
  // kDropped: the result was destroyed without an answer.
  enum class Kind { kNone, kSuccess, kError, kNotImplemented, kDropped } kind = Kind::kNone;
  EncodableValue value;
  std::string code;
  std::string message;
  std::thread::id thread;
};

// Where a FakeResult reports; outlives the result.
class ReplyBox {
 public:
  void Set(Reply reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++count_;
    // Only the first reply is kept, but every one is counted, so count() above 1 shows a second
    // answer.
    if (!reply_) reply_ = std::move(reply);
    changed_.notify_all();
  }
  std::optional<Reply> Wait(std::chrono::milliseconds timeout = kWait) {
    std::unique_lock<std::mutex> lock(mutex_);
    // On timeout the result is an empty optional.
    changed_.wait_for(lock, timeout, [this] { return reply_.has_value(); });
    return reply_;
  }
  bool Arrived() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reply_.has_value();
  }
  int count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Reply> reply_;
  int count_ = 0;
};

class FakeResult : public flutter::MethodResult<EncodableValue> {
 public:
  explicit FakeResult(std::shared_ptr<ReplyBox> box) : box_(std::move(box)) {}
  ~FakeResult() override {
    // Reported from the thread that destroys the result, so a test sees where an unanswered result
    // was dropped.
    if (!answered_) box_->Set(Reply{Reply::Kind::kDropped, {}, "", "", std::this_thread::get_id()});
  }

 protected:
  void SuccessInternal(const EncodableValue* result) override {
    answered_ = true;
    box_->Set(Reply{Reply::Kind::kSuccess, result ? *result : EncodableValue(), "", "",
                    std::this_thread::get_id()});
  }
  void ErrorInternal(const std::string& code, const std::string& message,
                     const EncodableValue*) override {
    answered_ = true;
    box_->Set(Reply{Reply::Kind::kError, {}, code, message, std::this_thread::get_id()});
  }
  void NotImplementedInternal() override {
    answered_ = true;
    box_->Set(Reply{Reply::Kind::kNotImplemented, {}, "", "", std::this_thread::get_id()});
  }

 private:
  std::shared_ptr<ReplyBox> box_;
  bool answered_ = false;
};

// Events as the UI would see them: each a list of six texts.
class EventLog {
 public:
  void Add(std::vector<std::string> event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(event));
    changed_.notify_all();
  }
  std::vector<std::vector<std::string>> All() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  std::vector<std::string> Labels() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> labels;
    // The label is the sixth text; an event of any other size shows as "?".
    for (const auto& e : events_) labels.push_back(e.size() == 6 ? e[5] : "?");
    return labels;
  }
  // Waits until at least `n` events came.
  bool WaitFor(std::size_t n, std::chrono::milliseconds timeout = kWait) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return events_.size() >= n; });
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
  }

  std::atomic<bool> throw_on_send{false};

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::vector<std::string>> events_;
};

class FakeSink : public flutter::EventSink<EncodableValue> {
 public:
  explicit FakeSink(std::shared_ptr<EventLog> log) : log_(std::move(log)) {}

 protected:
  void SuccessInternal(const EncodableValue* event) override {
    // The throw comes before anything is logged, so a refused event never appears in the log.
    if (log_->throw_on_send) throw std::runtime_error("sink refused");
    std::vector<std::string> texts;
    if (event) {
      // An event that is not a list is logged as an empty entry, and items that are not strings
      // become "?".
      if (const auto* list = std::get_if<EncodableList>(event)) {
        for (const auto& item : *list) {
          const auto* text = std::get_if<std::string>(&item);
          texts.push_back(text ? *text : "?");
        }
      }
    }
    log_->Add(std::move(texts));
  }
  // Stream errors and the end of the stream are ignored, so neither reaches the log.
  void ErrorInternal(const std::string&, const std::string&, const EncodableValue*) override {}
  void EndOfStreamInternal() override {}

 private:
  std::shared_ptr<EventLog> log_;
};

// Builds call arguments as a map keyed by string values, e.g. Map({{"config",
// EncodableValue("x")}}).
inline EncodableValue Map(std::initializer_list<std::pair<const char*, EncodableValue>> entries) {
  EncodableMap map;
  for (const auto& [key, value] : entries) map[EncodableValue(key)] = value;
  return EncodableValue(map);
}

}  // namespace norvane::plugin::testing
