#pragma once
// Keeps a line that repeats once a second out of the tunnel log. A UI polls the
// tunnel's status all day; a line per poll on either side of the pipe would
// rotate the 5 MiB log within days and take the lines that explain an earlier
// failure with it. The gate lets a line through when the state it reports differs
// from the last one let through, and otherwise (with a heartbeat) once a minute,
// telling how many were held back since. The service's status line has the
// heartbeat; the client's and the plugin's report changes only, so an idle hour
// costs one line a minute in all. Thread-safe.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace norvane::ipc {

inline constexpr std::chrono::seconds kRepeatLogInterval{60};

class RepeatLogGate {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  enum class Repeat { kHeartbeat, kChangesOnly };
  explicit RepeatLogGate(Repeat repeat = Repeat::kHeartbeat, Clock clock = {})
      : repeat_(repeat), clock_(std::move(clock)) {}

  // Nothing when this occurrence is held back; else how many were held back
  // since the last one let through.
  std::optional<std::uint64_t> Pass(std::string_view state);

  // `line` with " (STATE)", or " (STATE; N more since the last line)" when some
  // were held back; nothing when this occurrence is held back.
  std::optional<std::string> Line(std::string_view line, std::string_view state);

 private:
  const Repeat repeat_;
  Clock clock_;
  std::mutex mutex_;
  bool passed_ = false;
  std::string state_;
  std::chrono::steady_clock::time_point last_{};
  std::uint64_t held_ = 0;
};

}  // namespace norvane::ipc
