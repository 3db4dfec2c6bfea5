// The engine object of the runner.

#include "flutter/flutter_engine.h"

#include <vector>

#include "binary_messenger_impl.h"

namespace flutter {

FlutterEngine::FlutterEngine(const DartProject& project) {
  // argv points into the project's own stored strings, so those strings must still exist when the
  // engine is created.
  std::vector<const char*> arguments;
  for (const std::string& argument : project.dart_entrypoint_arguments()) {
    arguments.push_back(argument.c_str());
  }
  FlutterDesktopEngineProperties properties{};
  properties.assets_path = project.assets_path_.c_str();
  properties.icu_data_path = project.icu_data_path_.c_str();
  properties.aot_library_path = project.aot_library_path_.c_str();
  properties.dart_entrypoint = project.dart_entrypoint().c_str();
  properties.dart_entrypoint_argc = static_cast<int>(arguments.size());
  // An empty argument list passes null with argc 0 rather than a pointer into an empty vector.
  properties.dart_entrypoint_argv = arguments.empty() ? nullptr : arguments.data();
  engine_ = FlutterDesktopEngineCreate(&properties);
  messenger_ = std::make_unique<BinaryMessengerImpl>(FlutterDesktopEngineGetMessenger(engine_));
}

FlutterEngine::~FlutterEngine() { ShutDown(); }

bool FlutterEngine::Run() { return Run(nullptr); }

bool FlutterEngine::Run(const char* entry_point) {
  // Returns false without calling the C API when creation failed or the engine was already shut
  // down.
  return engine_ != nullptr && FlutterDesktopEngineRun(engine_, entry_point);
}

void FlutterEngine::ShutDown() {
  // After RelinquishEngine the view controller owns the handle, so it is not destroyed here.
  // Setting engine_ to null makes a second ShutDown, such as the destructor's, do nothing.
  if (engine_ && owns_engine_) FlutterDesktopEngineDestroy(engine_);
  engine_ = nullptr;
}

std::chrono::nanoseconds FlutterEngine::ProcessMessages() {
  return std::chrono::nanoseconds(FlutterDesktopEngineProcessMessages(engine_));
}

void FlutterEngine::ReloadSystemFonts() { FlutterDesktopEngineReloadSystemFonts(engine_); }

FlutterDesktopPluginRegistrarRef FlutterEngine::GetRegistrarForPlugin(
    const std::string& plugin_name) {
  // After ShutDown there is no engine, so no registrar is returned.
  return engine_ ? FlutterDesktopEngineGetPluginRegistrar(engine_, plugin_name.c_str()) : nullptr;
}

void FlutterEngine::SetNextFrameCallback(std::function<void()> callback) {
  next_frame_callback_ = std::move(callback);
  FlutterDesktopEngineSetNextFrameCallback(
      engine_,
      [](void* user_data) {
        auto* self = static_cast<FlutterEngine*>(user_data);
        // The callback is moved out and cleared before it runs, so it fires only once. It may call
        // SetNextFrameCallback again without its new callback being wiped. Because this object is
        // the user data, it must outlive the pending frame.
        std::function<void()> next = std::move(self->next_frame_callback_);
        self->next_frame_callback_ = nullptr;
        if (next) next();
      },
      this);
}

FlutterDesktopEngineRef FlutterEngine::RelinquishEngine() {
  owns_engine_ = false;
  return engine_;
}

}  // namespace flutter
