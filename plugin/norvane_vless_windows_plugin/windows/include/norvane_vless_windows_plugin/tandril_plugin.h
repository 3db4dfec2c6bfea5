#pragma once
// The exports of the norvane_vless_windows_plugin library: the registration
// entry the Flutter tool's generated registrant calls, and the free functions
// other native code of the app may use.

#include <flutter_plugin_registrar.h>

#ifdef FLUTTER_PLUGIN_IMPL
#define FLUTTER_PLUGIN_EXPORT __declspec(dllexport)
#else
#define FLUTTER_PLUGIN_EXPORT __declspec(dllimport)
#endif

#if defined(__cplusplus)
extern "C" {
#endif

// Creates the plugin on the Windows registrar of `registrar` and hands it over.
FLUTTER_PLUGIN_EXPORT void TandrilPluginRegisterWithRegistrar(
    FlutterDesktopPluginRegistrarRef registrar);

#if defined(__cplusplus)
}  // extern "C"

#include <flutter/encodable_value.h>
#include <flutter/event_channel.h>
#include <flutter/plugin_registrar.h>
#include <flutter/plugin_registrar_windows.h>
#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>

namespace norvane::plugin {

// The plugin object: the method channel "tandril" and the event channel
// "tandril/status" on its registrar, replies carried to the platform thread
// through the view's top-level window. Its logic lives in TandrilPluginCore.
class TandrilPlugin : public flutter::Plugin {
 public:
  // Creates the plugin on `registrar` and hands it to the registrar, which
  // destroys it when the engine shuts down.
  FLUTTER_PLUGIN_EXPORT static void RegisterWithRegistrar(
      flutter::PluginRegistrarWindows* registrar);

  explicit TandrilPlugin(flutter::PluginRegistrarWindows* registrar);
  ~TandrilPlugin() override;
  TandrilPlugin(const TandrilPlugin&) = delete;
  TandrilPlugin& operator=(const TandrilPlugin&) = delete;

 private:
  struct Parts;  // the backends, the UI poster and the logic

  flutter::PluginRegistrarWindows* registrar_;
  std::unique_ptr<flutter::EventChannel<flutter::EncodableValue>> event_channel_;
  HWND main_window_ = nullptr;
  int window_proc_delegate_id_ = 0;
  UINT ui_callback_message_ = 0;
  std::unique_ptr<Parts> parts_;
};

}  // namespace norvane::plugin

// The same for a C++ registrar; one that is not a Windows registrar is refused.
FLUTTER_PLUGIN_EXPORT void TandrilPluginRegisterWithRegistrar(flutter::PluginRegistrar* registrar);

// Whether this process's token is elevated.
FLUTTER_PLUGIN_EXPORT bool IsProcessElevated();
// Starts the application again elevated (verb "runas", argument "--elevated")
// and asks this instance's message loop to quit. False when the prompt was
// declined or nothing could be started; this instance then keeps running.
FLUTTER_PLUGIN_EXPORT bool RequestElevationRestart();
// Whether the tunnel service "NorvaneTunnel" is installed.
FLUTTER_PLUGIN_EXPORT bool ShouldUseTunnelService();
// "[Tandril] " + message to standard output and the debugger, "[plugin] " +
// message to the tunnel log.
FLUTTER_PLUGIN_EXPORT void LogMessage(const std::string& message);
// The configuration with the "blocked_apps" list of a method call's argument map
// (null: none) embedded as its first member.
FLUTTER_PLUGIN_EXPORT std::string EmbedBlockedAppsMeta(const std::string& config,
                                                       const flutter::EncodableMap* arguments);
// The SOCKS inbound's port of a configuration; 10807 when it names none.
FLUTTER_PLUGIN_EXPORT std::uint16_t ExtractSocksPort(const std::string& config);
// The file name of a path (after the last "\" or "/").
FLUTTER_PLUGIN_EXPORT std::string BasenameExe(const std::string& path);

#endif  // defined(__cplusplus)
