#include "engine/xray/config_file.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <limits>
#include <system_error>

namespace norvane::xray::config_file {

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::int64_t DistinctStampMs(std::int64_t now_ms) {
  static std::atomic<std::int64_t> last{std::numeric_limits<std::int64_t>::min()};
  std::int64_t previous = last.load();
  std::int64_t stamp = 0;
  do {
    stamp = now_ms > previous ? now_ms : previous + 1;
  } while (!last.compare_exchange_weak(previous, stamp));
  return stamp;
}

bool WriteConfigFile(const std::filesystem::path& temp_root, const Mode& mode,
                     const std::string& config, std::int64_t now_ms, std::filesystem::path* path,
                     log::Sink& log) {
  const std::filesystem::path folder = temp_root / mode.folder;
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) {
    if (mode.report_failure) log.WriteErrorLine("Error writing config file: " + error.message());
    return false;
  }
  const std::filesystem::path file =
      folder / (std::string(mode.prefix) + std::to_string(now_ms) + ".json");
  if (path != nullptr) *path = file;
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(config.data(), static_cast<std::streamsize>(config.size()));
  return true;  // errors of the write itself are not reported
}

}  // namespace norvane::xray::config_file
