#pragma once
// Runs a Flutter app the way a real runner does: a top-level window hosting
// the view, plugins registered on the platform thread (this process's main
// thread), and the message loop. The app's Dart side is a function run on a
// thread of its own while the loop runs; when it returns the window is closed,
// which destroys the view, the engine and the plugins.

#include <windows.h>

#include <cstdint>
#include <functional>

namespace norvane::flutter_runner {

struct AppContext {
  HWND top_level = nullptr;
  HWND view = nullptr;
  uint32_t platform_thread = 0;
};

using DartMain = std::function<int(const AppContext& app)>;

// Returns what |dart_main| returned, or 2 when the window could not be created.
int RunFlutterApp(const DartMain& dart_main);

}  // namespace norvane::flutter_runner
