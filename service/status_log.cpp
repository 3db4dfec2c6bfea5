/*
 * Gates status-request log lines: one on the first request or when either flag changes, otherwise
 * one per interval carrying the count of requests since the previous line.
 */
#include "service/status_log.h"

namespace norvane::service {

std::optional<std::string> StatusLogGate::OnStatus(bool running, bool tunnel) {
  const auto now = Now();
  // Counted before the check, so skipped requests and this one reach the next line's count.
  ++since_line_;
  const bool changed = !logged_ || running != running_ || tunnel != tunnel_;
  if (!changed && now - last_line_ < kStatusLogInterval) return std::nullopt;
  std::string line = "IPC server command 4 received (running=" + std::string(running ? "1" : "0") +
                     " tunnel=" + (tunnel ? "1" : "0");
  if (!changed) line += "; " + std::to_string(since_line_) + " requests since the last line";
  line += ")";
  logged_ = true;
  running_ = running;
  tunnel_ = tunnel;
  last_line_ = now;
  since_line_ = 0;
  return line;
}

}  // namespace norvane::service
