#pragma once
// Reading the real tunnel log inside a Wine test prefix: the messages without
// their time stamps, one per line (a message with line breaks spans several).

#include <windows.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/names.h"

namespace norvane::testing {

inline constexpr const wchar_t* kTunnelLogPath = names::kTunnelLogW;

inline void ClearTunnelLog() { ::DeleteFileW(kTunnelLogPath); }

inline std::string ReadTunnelLogText() {
  std::ifstream in(kTunnelLogPath, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each "YYYY-MM-DD hh:mm:ss message\r\n" line as "message".
inline std::vector<std::string> ReadTunnelLogMessages() {
  std::vector<std::string> out;
  const std::string text = ReadTunnelLogText();
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find("\r\n", at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    out.push_back(line.size() >= 20 ? line.substr(20) : line);
    at = end + 2;
  }
  return out;
}

}  // namespace norvane::testing
