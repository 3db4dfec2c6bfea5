#pragma once
// Texts norvanectl shows: sizes and speeds in binary units, durations, JSON
// strings, and what it reads back from the tunnel log.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace norvane::ctl {

// "512 B", "1.5 KiB", "3.4 MiB", ... up to TiB, one decimal from KiB on.
std::string FormatBytes(std::int64_t bytes);
// FormatBytes followed by "/s".
std::string FormatSpeed(std::int64_t bytes_per_second);
// "HH:MM:SS", hours growing past two digits; negative counts as 0.
std::string FormatDuration(std::int64_t seconds);
// A JSON string literal of `text` (quotes, escapes for control characters).
std::string JsonString(std::string_view text);

// The time stamp that begins a tunnel-log line ("YYYY-MM-DD HH:MM:SS ..."), as
// seconds since the epoch (the stamp is local time); nothing for other lines.
std::optional<std::int64_t> ParseLogTime(std::string_view line);

// When the running tunnel was started: the time of the last line whose message is
// the service's "IPC start accepted". Nothing when the text has none.
std::optional<std::int64_t> FindSessionStart(std::string_view log_text);

// The last `count` lines of `text`, each ending in "\n" (carriage returns before
// line ends are dropped); a last line without an end counts as a line.
std::string LastLines(std::string_view text, std::size_t count);

}  // namespace norvane::ctl
