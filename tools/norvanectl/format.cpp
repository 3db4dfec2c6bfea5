#include "tools/norvanectl/format.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <vector>

namespace norvane::ctl {
namespace {

constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
constexpr std::string_view kSessionStartMessage = "IPC start accepted";
// "YYYY-MM-DD HH:MM:SS" and the space after it.
constexpr std::size_t kStampLength = 19;

bool Digits(std::string_view text, std::size_t at, std::size_t count, int* value) {
  int v = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');
  }
  *value = v;
  return true;
}

}  // namespace

std::string FormatBytes(std::int64_t bytes) {
  if (bytes > -1024 && bytes < 1024) return std::to_string(bytes) + " B";
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
  value /= 1024.0;
  // Move on while the rounded figure would read 1024.0 or more.
  while (unit + 1 < std::size(kUnits) && std::fabs(std::round(value * 10.0) / 10.0) >= 1024.0) {
    value /= 1024.0;
    ++unit;
  }
  char text[64];
  std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  return text;
}

std::string FormatSpeed(std::int64_t bytes_per_second) {
  return FormatBytes(bytes_per_second) + "/s";
}

std::string FormatDuration(std::int64_t seconds) {
  if (seconds < 0) seconds = 0;
  char text[64];
  std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
  return text;
}

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
          out += escape;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

std::optional<std::int64_t> ParseLogTime(std::string_view line) {
  std::tm stamp{};
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (line.size() < kStampLength || !Digits(line, 0, 4, &year) || line[4] != '-' ||
      !Digits(line, 5, 2, &month) || line[7] != '-' || !Digits(line, 8, 2, &day) ||
      line[10] != ' ' || !Digits(line, 11, 2, &hour) || line[13] != ':' ||
      !Digits(line, 14, 2, &minute) || line[16] != ':' || !Digits(line, 17, 2, &second)) {
    return std::nullopt;
  }
  stamp.tm_year = year - 1900;
  stamp.tm_mon = month - 1;
  stamp.tm_mday = day;
  stamp.tm_hour = hour;
  stamp.tm_min = minute;
  stamp.tm_sec = second;
  stamp.tm_isdst = -1;  // the writer used local time, with daylight saving as it was
  const std::time_t when = std::mktime(&stamp);
  if (when == static_cast<std::time_t>(-1)) return std::nullopt;
  return static_cast<std::int64_t>(when);
}

std::optional<std::int64_t> FindSessionStart(std::string_view log_text) {
  std::size_t end = log_text.size();
  while (end > 0) {
    std::size_t begin = log_text.rfind('\n', end - 1);
    begin = begin == std::string_view::npos ? 0 : begin + 1;
    std::string_view line = log_text.substr(begin, end - begin);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kStampLength && line.substr(kStampLength + 1) == kSessionStartMessage) {
      if (auto when = ParseLogTime(line)) return when;
    }
    if (begin == 0) break;
    end = begin - 1;
  }
  return std::nullopt;
}

std::string LastLines(std::string_view text, std::size_t count) {
  std::vector<std::string_view> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    at = next;
  }
  std::string out;
  const std::size_t first = lines.size() > count ? lines.size() - count : 0;
  for (std::size_t i = first; i < lines.size(); ++i) {
    out.append(lines[i]);
    out.push_back('\n');
  }
  return out;
}

}  // namespace norvane::ctl
