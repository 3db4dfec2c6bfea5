// The sample plugin the stand-in's own tests drive.
//
// Method channel "norvane.sample/methods":
//   echo                 success with the arguments
//   fail                 error "SAMPLE_ERROR", "it failed", the arguments as details
//   failCodeOnly         error "SAMPLE_ERROR" with no message and no details
//   replyFromWorker      success "from worker", answered on a worker thread
//   replyTwice           success 1, then a second success (refused by the wrapper)
//   replyViaView         a worker posts a window message to the view's window
//                        (taken at registration) whose handler answers "via view"
//   replyViaTopLevel     the same, posted to the view's top-level ancestor,
//                        looked up when posting; answers "via top level"
//   registrationState    where the view sat at registration and where it sits now
//   delegateLog          the test messages the top-level delegate saw since last asked
//   setDelegateRegistered  bool: registers or unregisters the top-level delegate
//   anything else        not implemented
//
// Event channel "norvane.sample/events": listening with a map {"count": n,
// "intervalMs": ms, "error": bool, "end": bool, "refuse": bool} emits 0..n-1
// from a thread of the plugin's, ms apart, then an error and/or the end of the
// stream; "refuse" answers the listen with an error instead.
//
// Top-level delegate: the two posted reply messages run their queued replies;
// WM_APP+0x120 is noted; WM_APP+0x121 is noted and answered with 2 * wparam.

#include "include/norvane_sample/sample_plugin.h"

#include <flutter/event_channel.h>
#include <flutter/event_stream_handler_functions.h>
#include <flutter/method_channel.h>
#include <flutter/plugin_registrar_windows.h>
#include <flutter/standard_method_codec.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace {

using flutter::EncodableList;
using flutter::EncodableMap;
using flutter::EncodableValue;

constexpr UINT kObservedMessage = WM_APP + 0x120;
constexpr UINT kAnsweredMessage = WM_APP + 0x121;

std::atomic<uint32_t> g_destroyed_on_thread{0};

int64_t Handle(HWND hwnd) { return static_cast<int64_t>(reinterpret_cast<intptr_t>(hwnd)); }

const EncodableValue* Find(const EncodableValue* arguments, const char* key) {
  const auto* map = std::get_if<EncodableMap>(arguments);
  if (map == nullptr) return nullptr;
  auto found = map->find(EncodableValue(key));
  return found == map->end() ? nullptr : &found->second;
}

bool FlagArgument(const EncodableValue* arguments, const char* key) {
  const EncodableValue* value = Find(arguments, key);
  return value && std::holds_alternative<bool>(*value) && std::get<bool>(*value);
}

class SamplePlugin : public flutter::Plugin {
 public:
  explicit SamplePlugin(flutter::PluginRegistrarWindows* registrar) : registrar_(registrar) {
    flutter::MethodChannel<> methods(registrar->messenger(), "norvane.sample/methods",
                                     &flutter::StandardMethodCodec::GetInstance());
    methods.SetMethodCallHandler(
        [this](const flutter::MethodCall<>& call, std::unique_ptr<flutter::MethodResult<>> result) {
          HandleMethodCall(call, std::move(result));
        });

    events_ = std::make_unique<flutter::EventChannel<>>(
        registrar->messenger(), "norvane.sample/events",
        &flutter::StandardMethodCodec::GetInstance());
    events_->SetStreamHandler(std::make_unique<flutter::StreamHandlerFunctions<>>(
        [this](const EncodableValue* arguments,
               std::unique_ptr<flutter::EventSink<>>&& sink) {
          return OnListen(arguments, std::move(sink));
        },
        [this](const EncodableValue*) { return OnCancel(); }));

    if (flutter::FlutterView* view = registrar->GetView()) view_ = view->GetNativeWindow();
    parent_at_registration_ = ::GetParent(view_);
    root_at_registration_ = ::GetAncestor(view_, GA_ROOT);
    view_post_message_ = ::RegisterWindowMessageW(L"NORVANE_SAMPLE_VIEW_POST");
    top_level_post_message_ = ::RegisterWindowMessageW(L"NORVANE_SAMPLE_TOP_LEVEL_POST");
    RegisterDelegate();
  }

  ~SamplePlugin() override {
    StopEmitter();
    std::vector<std::thread> workers;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      workers.swap(workers_);
    }
    for (std::thread& worker : workers) worker.join();
    if (delegate_id_ != 0) registrar_->UnregisterTopLevelWindowProcDelegate(delegate_id_);
    g_destroyed_on_thread = ::GetCurrentThreadId();
  }

 private:
  using Result = std::shared_ptr<flutter::MethodResult<>>;

  void HandleMethodCall(const flutter::MethodCall<>& call,
                        std::unique_ptr<flutter::MethodResult<>> result) {
    const std::string& method = call.method_name();
    if (method == "echo") {
      result->Success(call.arguments() ? *call.arguments() : EncodableValue());
    } else if (method == "fail") {
      result->Error("SAMPLE_ERROR", "it failed", *call.arguments());
    } else if (method == "failCodeOnly") {
      result->Error("SAMPLE_ERROR");
    } else if (method == "replyFromWorker") {
      Result shared(std::move(result));
      StartWorker([shared] { shared->Success(EncodableValue("from worker")); });
    } else if (method == "replyTwice") {
      result->Success(EncodableValue(1));
      result->Success(EncodableValue(2));
    } else if (method == "replyViaView") {
      Result shared(std::move(result));
      StartWorker([this, shared] {
        PostReply(view_, view_post_message_, [shared] { shared->Success(EncodableValue("via view")); });
      });
    } else if (method == "replyViaTopLevel") {
      Result shared(std::move(result));
      StartWorker([this, shared] {
        // Looked up now: at registration the view had no top-level ancestor yet.
        PostReply(::GetAncestor(view_, GA_ROOT), top_level_post_message_,
                  [shared] { shared->Success(EncodableValue("via top level")); });
      });
    } else if (method == "registrationState") {
      EncodableMap state;
      state[EncodableValue("view")] = EncodableValue(Handle(view_));
      state[EncodableValue("parentAtRegistration")] = EncodableValue(Handle(parent_at_registration_));
      state[EncodableValue("rootAtRegistration")] = EncodableValue(Handle(root_at_registration_));
      state[EncodableValue("parentNow")] = EncodableValue(Handle(::GetParent(view_)));
      state[EncodableValue("rootNow")] = EncodableValue(Handle(::GetAncestor(view_, GA_ROOT)));
      state[EncodableValue("viewPostMessage")] = EncodableValue(static_cast<int64_t>(view_post_message_));
      result->Success(EncodableValue(std::move(state)));
    } else if (method == "delegateLog") {
      EncodableList seen;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        for (UINT message : seen_) seen.push_back(EncodableValue(static_cast<int32_t>(message)));
        seen_.clear();
      }
      result->Success(EncodableValue(std::move(seen)));
    } else if (method == "setDelegateRegistered") {
      const bool wanted = std::holds_alternative<bool>(*call.arguments()) &&
                          std::get<bool>(*call.arguments());
      if (wanted && delegate_id_ == 0) RegisterDelegate();
      if (!wanted && delegate_id_ != 0) {
        registrar_->UnregisterTopLevelWindowProcDelegate(delegate_id_);
        delegate_id_ = 0;
      }
      result->Success();
    } else {
      result->NotImplemented();
    }
  }

  void RegisterDelegate() {
    delegate_id_ = registrar_->RegisterTopLevelWindowProcDelegate(
        [this](HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
          return OnTopLevelMessage(hwnd, message, wparam, lparam);
        });
  }

  std::optional<LRESULT> OnTopLevelMessage(HWND, UINT message, WPARAM wparam, LPARAM) {
    if (message == view_post_message_ || message == top_level_post_message_) {
      std::deque<std::function<void()>> tasks;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        tasks.swap(message == view_post_message_ ? view_tasks_ : top_level_tasks_);
      }
      for (auto& task : tasks) task();
      return 0;
    }
    if (message == kObservedMessage || message == kAnsweredMessage) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        seen_.push_back(message);
      }
      if (message == kAnsweredMessage) return static_cast<LRESULT>(wparam * 2);
    }
    return std::nullopt;
  }

  // Queues |task| for the delegate and posts |message| to |target| to run it.
  void PostReply(HWND target, UINT message, std::function<void()> task) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      (message == view_post_message_ ? view_tasks_ : top_level_tasks_).push_back(std::move(task));
    }
    ::PostMessageW(target, message, 0, 0);
  }

  void StartWorker(std::function<void()> work) {
    std::lock_guard<std::mutex> lock(mutex_);
    workers_.emplace_back(std::move(work));
  }

  std::unique_ptr<flutter::StreamHandlerError<>> OnListen(
      const EncodableValue* arguments, std::unique_ptr<flutter::EventSink<>>&& sink) {
    if (FlagArgument(arguments, "refuse")) {
      return std::make_unique<flutter::StreamHandlerError<>>(
          "SAMPLE_REFUSED", "listen refused", std::make_unique<EncodableValue>(*arguments));
    }
    StopEmitter();
    int32_t count = 0;
    if (const EncodableValue* value = Find(arguments, "count")) {
      if (const auto* number = std::get_if<int32_t>(value)) count = *number;
    }
    int32_t interval_ms = 0;
    if (const EncodableValue* value = Find(arguments, "intervalMs")) {
      if (const auto* number = std::get_if<int32_t>(value)) interval_ms = *number;
    }
    const bool error = FlagArgument(arguments, "error");
    const bool end = FlagArgument(arguments, "end");
    {
      std::lock_guard<std::mutex> lock(sink_mutex_);
      sink_ = std::move(sink);
    }
    stop_emitter_ = false;
    emitter_ = std::thread([this, count, interval_ms, error, end] {
      for (int32_t i = 0; i < count; ++i) {
        if (i > 0 && interval_ms > 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(interval_ms));
        }
        std::lock_guard<std::mutex> lock(sink_mutex_);
        if (stop_emitter_ || !sink_) return;
        sink_->Success(EncodableValue(i));
      }
      std::lock_guard<std::mutex> lock(sink_mutex_);
      if (stop_emitter_ || !sink_) return;
      if (error) sink_->Error("SAMPLE_STREAM_ERROR", "stream failed", EncodableValue(count));
      if (end) sink_->EndOfStream();
    });
    return nullptr;
  }

  std::unique_ptr<flutter::StreamHandlerError<>> OnCancel() {
    StopEmitter();
    std::lock_guard<std::mutex> lock(sink_mutex_);
    sink_.reset();
    return nullptr;
  }

  void StopEmitter() {
    stop_emitter_ = true;
    if (emitter_.joinable()) emitter_.join();
  }

  flutter::PluginRegistrarWindows* registrar_;
  std::unique_ptr<flutter::EventChannel<>> events_;
  HWND view_ = nullptr;
  HWND parent_at_registration_ = nullptr;
  HWND root_at_registration_ = nullptr;
  UINT view_post_message_ = 0;
  UINT top_level_post_message_ = 0;
  int delegate_id_ = 0;

  std::mutex mutex_;  // the queues, the log and the workers
  std::deque<std::function<void()>> view_tasks_;
  std::deque<std::function<void()>> top_level_tasks_;
  std::vector<UINT> seen_;
  std::vector<std::thread> workers_;

  std::mutex sink_mutex_;
  std::unique_ptr<flutter::EventSink<>> sink_;
  std::atomic<bool> stop_emitter_{false};
  std::thread emitter_;
};

}  // namespace

void SamplePluginRegisterWithRegistrar(FlutterDesktopPluginRegistrarRef registrar) {
  auto* windows_registrar =
      flutter::PluginRegistrarManager::GetInstance()->GetRegistrar<flutter::PluginRegistrarWindows>(
          registrar);
  windows_registrar->AddPlugin(std::make_unique<SamplePlugin>(windows_registrar));
}

uint32_t SamplePluginDestroyedOnThread(void) { return g_destroyed_on_thread; }
