// main() of a GoogleTest program that runs as a Flutter app.

#include <gtest/gtest.h>

#include <cstdio>
#include <utility>
#include <vector>

#include "test_app.h"

namespace norvane::flutter_runner {
namespace {

// Set only while RUN_ALL_TESTS runs on the Dart thread; CurrentTestApp dereferences it without a
// check.
const TestApp* g_test_app = nullptr;

std::vector<std::pair<std::string, std::function<std::string()>>>& ShutdownChecks() {
  // Allocated once and never freed, so checks added at any point stay valid until main reads them.
  static auto* checks = new std::vector<std::pair<std::string, std::function<std::string()>>>;
  return *checks;
}

}  // namespace

const TestApp& CurrentTestApp() { return *g_test_app; }

void AddShutdownCheck(const std::string& name, std::function<std::string()> check) {
  ShutdownChecks().emplace_back(name, std::move(check));
}

}  // namespace norvane::flutter_runner

int main(int argc, char** argv) {
  using namespace norvane::flutter_runner;
  testing::InitGoogleTest(&argc, argv);
  int result = 0;
  {
    norvane::flutter_standin::DartSide dart;
    result = RunFlutterApp([&dart](const AppContext& app) {
      const TestApp test_app{dart, app};
      g_test_app = &test_app;
      const int tests = RUN_ALL_TESTS();
      g_test_app = nullptr;
      return tests;
    });
  }
  // The value 2 means the window never came up, so nothing shut down and no check runs; otherwise
  // checks run after view, engine and plugins are gone.
  if (result == 2) return result;  // no window: the app never ran
  for (const auto& [name, check] : ShutdownChecks()) {
    const std::string failure = check();
    std::printf("[ shutdown ] %s: %s\n", name.c_str(), failure.empty() ? "ok" : failure.c_str());
    // Every check still runs and prints; any failure turns the result into 1.
    if (!failure.empty()) result = 1;
  }
  std::fflush(stdout);
  return result;
}
