/*
 * Pass decides, under the mutex, whether an occurrence of a state goes through. Line adds the
 * state and the held-back count to a log line.
 */
#include "ipc/repeat_log_gate.h"

namespace norvane::ipc {

std::optional<std::uint64_t> RepeatLogGate::Pass(std::string_view state) {
  const auto now = clock_ ? clock_() : std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(mutex_);
  // A state equal to the last one passed is always held back in kChangesOnly mode. In heartbeat
  // mode it is held back only until 60 seconds have passed since the last line; the first call
  // always passes and returns 0.
  if (passed_ && state == state_ && (repeat_ == Repeat::kChangesOnly || now - last_ < kRepeatLogInterval)) {
    ++held_;
    return std::nullopt;
  }
  const std::uint64_t held = held_;
  passed_ = true;
  state_.assign(state);
  last_ = now;
  held_ = 0;
  return held;
}

std::optional<std::string> RepeatLogGate::Line(std::string_view line, std::string_view state) {
  const std::optional<std::uint64_t> held = Pass(state);
  if (!held) return std::nullopt;
  std::string text(line);
  text.append(" (").append(state);
  // With three held back: "LINE (STATE; 3 more since the last line)".
  if (*held > 0) text.append("; ").append(std::to_string(*held)).append(" more since the last line");
  text.push_back(')');
  return text;
}

}  // namespace norvane::ipc
