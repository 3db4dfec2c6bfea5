#pragma once
// Platform-free pieces of the tunnel log: when to rotate and how a line looks.

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace norvane::log {

inline constexpr std::uint64_t kTunnelLogRotateAboveBytes = 5242880;

// Rotation happens only strictly above the limit; exactly 5 MiB is appended to.
constexpr bool TunnelLogNeedsRotation(std::uint64_t size) {
  return size > kTunnelLogRotateAboveBytes;
}

// "%Y-%m-%d %H:%M:%S" of a broken-down local time.
std::string FormatTunnelLogTimestamp(const std::tm& local_time);

// The bytes one call appends: stamp, space, message, line end, with every line
// feed written as CR LF (the file is a text-mode file).
std::string FormatTunnelLogLine(const std::tm& local_time, std::string_view message);

// Every LF becomes CR LF, as a text-mode stream writes it.
std::string ToTextModeLineEnds(std::string_view text);

}  // namespace norvane::log
