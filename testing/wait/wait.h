#pragma once
// Waiting in tests for something another thread or process does. A wait is
// bounded in real time (never in a count of sleeps, whose length the host decides)
// and a wait that gives up says what it waited for and how long.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace norvane::testing {

// Long enough for a loaded 2-core machine running Wine; short enough that a wait
// that will never end fails within seconds instead of at the test's time-out.
inline constexpr std::chrono::milliseconds kWaitLimit{15000};

// Polls `done` until it holds or `limit` has passed.
template <typename Pred>
::testing::AssertionResult Eventually(const std::string& what, Pred&& done,
                                      std::chrono::milliseconds limit = kWaitLimit,
                                      std::chrono::milliseconds poll = std::chrono::milliseconds(2)) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (done()) return ::testing::AssertionSuccess();
    const auto waited = std::chrono::steady_clock::now() - start;
    if (waited >= limit) {
      return ::testing::AssertionFailure()
             << "gave up after " << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()
             << " ms waiting for: " << what;
    }
    std::this_thread::sleep_for(poll);
  }
}

}  // namespace norvane::testing
