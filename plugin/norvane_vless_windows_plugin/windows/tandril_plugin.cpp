// TandrilPlugin: the plugin object the Flutter engine loads. It wires the
// portable logic (tandril_plugin_core) to the registrar's channels, the view's
// top-level window and the real engine, and exports the library's functions.

#include "include/norvane_vless_windows_plugin/tandril_plugin.h"

#include <flutter/event_channel.h>
#include <flutter/event_stream_handler_functions.h>
#include <flutter/method_channel.h>
#include <flutter/plugin_registrar_windows.h>
#include <flutter/standard_method_codec.h>
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "engine/config/config_search.h"
#include "engine/config/path_text.h"
#include "engine/log/tunnel_log.h"
#include "engine/xray/component_location.h"
#include "engine_backends_win.h"
#include "tandril_plugin_core.h"

namespace norvane::plugin {
namespace {

constexpr char kMethodChannel[] = "tandril";
constexpr char kEventChannel[] = "tandril/status";

void Log(const std::string& message) { log::LogMessage(message); }

// Posts the UI-callback message to the view's top-level ancestor. The view's own
// window keeps messages it does not know, and the top-level delegates see only
// the top-level window's messages; at registration the view is not yet inside
// that window, so the ancestor is looked up for every post.
class TopLevelPoster final : public UiMessagePoster {
 public:
  // On the UI thread: `desktop` is that thread's desktop window, the parent of
  // every top-level window of the app (a worker thread may see another one).
  void Set(HWND view, UINT message, HWND desktop) {
    view_.store(view);
    message_.store(message);
    desktop_.store(desktop);
  }

  Outcome Post(std::uint32_t* error) override {
    const HWND view = view_.load();
    const UINT message = message_.load();
    if (view == nullptr || message == 0) return Outcome::kNoTarget;
    const HWND root = ::GetAncestor(view, GA_ROOT);
    // Still under its message-only parent (or gone): nobody would see the post.
    if (root == nullptr || root == view || ::GetAncestor(root, GA_PARENT) != desktop_.load()) {
      return Outcome::kNoTarget;
    }
    if (!::PostMessageW(root, message, 0, 0)) {
      *error = ::GetLastError();
      return Outcome::kFailed;
    }
    return Outcome::kPosted;
  }

 private:
  std::atomic<HWND> view_{nullptr};
  std::atomic<UINT> message_{0};
  std::atomic<HWND> desktop_{nullptr};
};

// Names the thread for debuggers and crash dumps. The call is looked up: it is
// missing from older systems and from the mingw-w64 headers.
void NameCurrentThread(const char* name) {
  using SetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto set_description = reinterpret_cast<SetThreadDescriptionFn>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"),
                                               "SetThreadDescription")));
  if (set_description == nullptr) return;
  const std::string narrow(name);
  set_description(::GetCurrentThread(), std::wstring(narrow.begin(), narrow.end()).c_str());
}

}  // namespace

struct TandrilPlugin::Parts {
  EngineBackends backends;
  TopLevelPoster poster;
  std::unique_ptr<TandrilPluginCore> core;
};

void TandrilPlugin::RegisterWithRegistrar(flutter::PluginRegistrarWindows* registrar) {
  if (registrar == nullptr) return;
  registrar->AddPlugin(std::make_unique<TandrilPlugin>(registrar));
}

TandrilPlugin::TandrilPlugin(flutter::PluginRegistrarWindows* registrar)
    : registrar_(registrar), parts_(std::make_unique<Parts>()) {
  // An elevated process must not run or load what a user could have put in its
  // working folder: the component search keeps to the application's own folders.
  // Set before the in-process engine first looks for its components.
  if (parts_->backends.IsProcessElevated()) xray::SetApplicationFoldersOnly(true);
  // Creates the in-process controller and registers its exit callback.
  TandrilPluginCore::Options options;
  options.on_thread_start = [](const char* name) { NameCurrentThread(name); };
  parts_->core = std::make_unique<TandrilPluginCore>(parts_->backends, parts_->poster, options);

  if (registrar_ != nullptr) {
    const auto* codec = &flutter::StandardMethodCodec::GetInstance();
    flutter::MethodChannel<flutter::EncodableValue> methods(registrar_->messenger(), kMethodChannel,
                                                            codec);
    TandrilPluginCore* core = parts_->core.get();
    methods.SetMethodCallHandler(
        [core](const flutter::MethodCall<flutter::EncodableValue>& call,
               std::unique_ptr<flutter::MethodResult<flutter::EncodableValue>> result) {
          core->HandleMethodCall(call, std::move(result));
        });

    event_channel_ = std::make_unique<flutter::EventChannel<flutter::EncodableValue>>(
        registrar_->messenger(), kEventChannel, codec);
    event_channel_->SetStreamHandler(
        std::make_unique<flutter::StreamHandlerFunctions<flutter::EncodableValue>>(
            [core](const flutter::EncodableValue*,
                   std::unique_ptr<flutter::EventSink<flutter::EncodableValue>>&& events) {
              return core->OnStatusListen(std::move(events));
            },
            [core](const flutter::EncodableValue*) { return core->OnStatusCancel(); }));

    if (flutter::FlutterView* view = registrar_->GetView()) {
      main_window_ = view->GetNativeWindow();
      if (main_window_ == nullptr) {
        Log("Warning: GetNativeWindow returned null");
      } else {
        Log("Main window handle obtained: " +
            std::to_string(static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(main_window_))));
      }
    } else {
      Log("Warning: GetView returned null");
    }

    ui_callback_message_ = ::RegisterWindowMessageA(kUiCallbackMessageName);
    if (ui_callback_message_ == 0) {
      Log("Error: Failed to register window message");
    } else {
      Log("Window message ID registered: " + std::to_string(ui_callback_message_));
    }
    parts_->poster.Set(main_window_, ui_callback_message_, ::GetDesktopWindow());
    core->SetUiCallbackMessage(ui_callback_message_);

    window_proc_delegate_id_ = registrar_->RegisterTopLevelWindowProcDelegate(
        [core](HWND, UINT message, WPARAM, LPARAM) -> std::optional<LRESULT> {
          if (core->HandleUiCallbackMessage(message)) return 0;
          return std::nullopt;
        });
    if (window_proc_delegate_id_ != 0) {
      Log("Window proc delegate registered successfully");
    } else {
      Log("Warning: Failed to register window proc delegate");
    }
  }
  Log("Plugin initialized");
}

TandrilPlugin::~TandrilPlugin() {
  // No further calls from Dart reach a plugin that is going away.
  if (registrar_ != nullptr) {
    flutter::MethodChannel<flutter::EncodableValue>(registrar_->messenger(), kMethodChannel,
                                                    &flutter::StandardMethodCodec::GetInstance())
        .SetMethodCallHandler(nullptr);
    if (event_channel_) event_channel_->SetStreamHandler(nullptr);
  }
  // Workers, the status timer and the in-process engine end here; a tunnel the
  // service carries stays up. Nothing may leave a destructor.
  try {
    parts_->core->Close();
  } catch (...) {
  }
  if (registrar_ != nullptr && window_proc_delegate_id_ != 0) {
    registrar_->UnregisterTopLevelWindowProcDelegate(window_proc_delegate_id_);
    window_proc_delegate_id_ = 0;
  }
  parts_.reset();
}

}  // namespace norvane::plugin

// ---------------------------------------------------------------- Exports

namespace {

// Registration runs inside the engine's registrant; nothing may escape into it.
void Register(flutter::PluginRegistrarWindows* registrar) {
  try {
    norvane::plugin::TandrilPlugin::RegisterWithRegistrar(registrar);
  } catch (const std::exception& e) {
    norvane::log::LogMessage(std::string("Error: plugin registration failed: ") + e.what());
  } catch (...) {
    norvane::log::LogMessage("Error: plugin registration failed");
  }
}

}  // namespace

void TandrilPluginRegisterWithRegistrar(FlutterDesktopPluginRegistrarRef registrar) {
  Register(flutter::PluginRegistrarManager::GetInstance()
               ->GetRegistrar<flutter::PluginRegistrarWindows>(registrar));
}

void TandrilPluginRegisterWithRegistrar(flutter::PluginRegistrar* registrar) {
  auto* windows = dynamic_cast<flutter::PluginRegistrarWindows*>(registrar);
  if (windows == nullptr) {
    norvane::log::LogMessage("Error: plugin registration needs a Windows registrar");
    return;
  }
  Register(windows);
}

bool ShouldUseTunnelService() { return norvane::plugin::EngineBackends().IsServiceInstalled(); }

void LogMessage(const std::string& message) { norvane::log::LogMessage(message); }

std::string EmbedBlockedAppsMeta(const std::string& config, const flutter::EncodableMap* arguments) {
  return norvane::plugin::EmbedBlockedAppsFromArguments(config, arguments);
}

std::uint16_t ExtractSocksPort(const std::string& config) {
  return norvane::config::ExtractSocksPort(config);
}

std::string BasenameExe(const std::string& path) { return norvane::config::BasenameExe(path); }
