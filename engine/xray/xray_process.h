#pragma once
// Running the Xray core: the long-lived core of a session, and one-shot runs of
// its command-line client whose output is read back.

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>

#include "engine/log/sink.h"
#include "engine/process/child_process.h"
#include "engine/win32/scoped_handle.h"

namespace norvane::xray {

// Upper bound for one run of the core's command-line client (the statistics query
// once a second). A healthy query answers from the local API within milliseconds,
// even under Wine; three seconds matches the proxy mode's runner and keeps a wedged
// query from holding up the statistics thread, and through it the end of a
// session, for more than that.
inline constexpr std::uint32_t kXrayCaptureTimeoutMs = 3000;

// Puts a new, empty record into `slot`, then destroys the earlier one (ending its
// child), then starts "\"<xray>\" -config \"<config>\"" in the core's folder with
// both output streams forwarded by ForwardXrayOutput (to the process-wide sink).
// True when the child was created; on failure the empty record stays in `slot`.
// `config_path` is narrow text in the system code page; failure lines go to `log`.
bool StartXray(std::unique_ptr<process::ChildProcess>& slot, const std::wstring& xray_path,
               const std::string& config_path, log::Sink& log);

// Runs "\"<xray>\" <arguments>" in our working folder and collects everything it
// writes to standard output and standard error, interleaved. A core that has not
// finished within `timeout_ms` is terminated; the call then writes a line to `log`
// and returns false without touching `output`, as it does (silently) when the core
// cannot be started.
bool RunXrayAndCapture(const std::wstring& xray_path, const std::string& arguments,
                       std::string& output, DWORD timeout_ms, log::Sink& log);

// Starts "\"<xray>\" -config \"<config>\"" hidden in the core's folder with an
// environment of its own: ours, with XRAY_LOCATION_ASSET set to `asset_folder`. The
// process-wide environment is left alone, so children that other threads start at
// the same time inherit nothing of it. The child inherits no handle and its output
// goes nowhere. The process handle, or an empty one (and `error`) when it could not
// be created.
win32::UniqueHandle StartXrayWithAssetFolder(const std::wstring& xray_path, const std::string& config_path,
                                             const std::wstring& asset_folder, DWORD* error = nullptr);

}  // namespace norvane::xray
