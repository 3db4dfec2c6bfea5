// Native (non-Windows) build of the tunnel log: lines are kept in memory for tests.
#include <cstdio>
#include <mutex>
#include <utility>
#include <string>
#include <vector>

#include "engine/tunnel_log.h"
#include "testing/host/host_tunnel_log.h"

namespace norvane {
namespace {

struct HostLog {
  std::mutex mutex;
  std::vector<std::string> lines;
};

HostLog& Log() {
  static HostLog log;
  return log;
}

}  // namespace

void WriteTunnelLog(std::string_view message) {
  HostLog& log = Log();
  std::lock_guard<std::mutex> lock(log.mutex);
  log.lines.emplace_back(message);
}

void LogMessage(std::string_view message) {
  std::string text = "[Tandril] ";
  text.append(message);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  WriteTunnelLog(std::string("[plugin] ").append(message));
}

namespace testing {

std::vector<std::string> TakeHostTunnelLog() {
  HostLog& log = Log();
  std::lock_guard<std::mutex> lock(log.mutex);
  return std::exchange(log.lines, {});
}

}  // namespace testing
}  // namespace norvane
