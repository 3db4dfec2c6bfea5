#pragma once
// Which status requests leave a tunnel-log line. A UI polls once a second all
// day; a line each would rotate the 5 MiB log within days and take the lines that
// explain an earlier failure with it. A status request is logged when its answer's
// running or tunnel flag differs from the last logged one, and otherwise at most
// once a minute, with the number of requests since the last line.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace norvane::service {

inline constexpr std::chrono::seconds kStatusLogInterval{60};

class StatusLogGate {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit StatusLogGate(Clock clock = {}) : clock_(std::move(clock)) {}

  // The line for one answered status request, or nothing:
  //   "IPC server command 4 received (running=R tunnel=T)"                on a change
  //   "IPC server command 4 received (running=R tunnel=T; N requests since the last line)"
  // (N counts this one too) when the state holds and a minute has passed.
  std::optional<std::string> OnStatus(bool running, bool tunnel);

 private:
  std::chrono::steady_clock::time_point Now() const {
    return clock_ ? clock_() : std::chrono::steady_clock::now();
  }

  Clock clock_;
  bool logged_ = false;
  bool running_ = false;
  bool tunnel_ = false;
  std::chrono::steady_clock::time_point last_line_{};
  std::uint64_t since_line_ = 0;
};

}  // namespace norvane::service
