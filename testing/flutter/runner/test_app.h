#pragma once
// For GoogleTest programs that run as a Flutter app (norvane_add_flutter_app_test):
// the tests run on the app's Dart-side thread while the platform thread runs
// the message loop; after the tests the app shuts down and the shutdown checks
// run.

#include <functional>
#include <string>

#include "dart_side/dart_side.h"
#include "flutter_app.h"

namespace norvane::flutter_runner {

struct TestApp {
  flutter_standin::DartSide& dart;
  const AppContext& app;
};

// The running app; only valid inside a test.
const TestApp& CurrentTestApp();

// |check| runs once the app has shut down (view, engine and plugins gone) and
// returns an empty text when all is well, else what went wrong. Any failing
// check fails the program.
void AddShutdownCheck(const std::string& name, std::function<std::string()> check);

}  // namespace norvane::flutter_runner
