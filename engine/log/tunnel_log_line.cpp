/*
 * Builds the exact bytes one tunnel log call appends: a timestamp, a space, the message and a line
 * end, with every LF expanded to CR LF as a text-mode file would write it.
 */
#include "engine/log/tunnel_log_line.h"

#include <cstdio>

namespace norvane::log {

std::string FormatTunnelLogTimestamp(const std::tm& t) {
  char buffer[32];
  // Each field is reduced modulo its printed width, so in-range values give a 19-character stamp;
  // for example tm_year 124 prints as 2024.
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d",
                (t.tm_year + 1900) % 10000, (t.tm_mon + 1) % 100, t.tm_mday % 100,
                t.tm_hour % 100, t.tm_min % 100, t.tm_sec % 100);
  return buffer;
}

std::string ToTextModeLineEnds(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    // A CR already before an LF is not merged, so CR LF becomes CR CR LF.
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

std::string FormatTunnelLogLine(const std::tm& local_time, std::string_view message) {
  std::string line = FormatTunnelLogTimestamp(local_time);
  line.push_back(' ');
  line.append(message);
  line.push_back('\n');
  return ToTextModeLineEnds(line);
}

}  // namespace norvane::log
