#pragma once
// The temporary files the core reads its configuration from, and the core's test
// run of such a file.

#include <cstdint>
#include <filesystem>
#include <string>

#include "engine/log/sink.h"

namespace norvane::xray {

// ---- Windows build: the system temporary folder (GetTempPathW) as the base.

// <temp>\tandril_vpn\vpn_config_<ms>.json; false without any line on failure.
bool WriteVpnConfigFile(const std::string& config, std::wstring* path);
// <temp>\tandril\xray_config_<ms>.json; on failure writes "Error writing config file: "
// and the reason to standard error through the process-wide log sink.
bool WriteProxyConfigFile(const std::string& config, std::wstring* path);

// How long the core's test run may take before it counts as a failure.
inline constexpr std::uint32_t kValidationTimeoutMs = 60'000;

// Runs "<core> run -test -config <file>" hidden, in the core's folder, and returns
// true when it exits with 0. An empty core path gives false without a line; a core
// that cannot be started, rejects the file or overruns `timeout_ms` (it is then
// terminated) gives false with a "VPN Service: " line on `log`.
bool ValidateXrayConfig(const std::wstring& xray_path, const std::string& config_path,
                        log::Sink& log, std::uint32_t timeout_ms = kValidationTimeoutMs);

// ---- Portable part.
namespace config_file {

struct Mode {
  const char* folder;
  const char* prefix;
  bool report_failure;  // write the "Error writing config file: " line
  // Every file of this mode gets a stamp of its own (see DistinctStampMs). Proxy mode
  // writes files from several threads at once: a session and any number of delay
  // probes, each of which deletes its file when done; two of them sharing a name
  // would start a core on the other's configuration, or lose it midway.
  bool distinct_stamps = false;
};
inline constexpr Mode kVpn{"tandril_vpn", "vpn_config_", false};
inline constexpr Mode kProxy{"tandril", "xray_config_", true, true};

// Milliseconds since 1970-01-01 UTC, the stamp in the file names.
std::int64_t NowMs();

// `now_ms`, or one more than the last stamp this function returned when that is not
// below it: stamps from this process never repeat and stay close to the time.
std::int64_t DistinctStampMs(std::int64_t now_ms);

// Creates `temp_root`/<folder> (with missing parents), then writes the text byte for
// byte to <prefix><now_ms>.json there, replacing a file of that name. The path is
// set once the folder exists, even when the file then cannot be opened.
bool WriteConfigFile(const std::filesystem::path& temp_root, const Mode& mode,
                     const std::string& config, std::int64_t now_ms, std::filesystem::path* path,
                     log::Sink& log);

}  // namespace config_file
}  // namespace norvane::xray
