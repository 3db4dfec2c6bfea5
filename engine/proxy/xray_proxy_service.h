#pragma once
// Proxy mode: the core runs as a local proxy and the system proxy points at its
// SOCKS inbound. One session at a time, set up and watched on a run thread of its
// own, with a statistics thread beside it; also answers delay probes and the core's
// version.
//
// WinINet's settings belong to the account of the calling process, so a session
// changes the proxy of whoever runs this object: the plugin runs proxy-mode
// sessions in the user's own process; the service keeps answering proxy-mode
// starts for compatibility, and then changes the proxy of its own account.
//
// Every end of a session, whether Stop asked for it, its set-up failed or its core
// died, goes through one teardown on the run thread: the system proxy is put back
// as it was, the core is ended, the statistics thread is joined, the API client is
// dropped and the temporary file removed. A Stop that arrives during the set-up
// interrupts it and ends in that same state; a session that ended by itself is
// reaped by the next Start or Stop.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "engine/controller/mode_services.h"
#include "engine/names.h"
#include "engine/proxy/proxy_host.h"
#include "engine/xray/stats_reader.h"

namespace norvane::proxy {

// A quick shape check of a configuration, not a parser: braces and brackets (each
// kind counted on its own) balance outside strings, and no string is left open. A
// backslash hides the next byte, inside strings and out. The empty text passes.
bool IsBalancedJson(std::string_view text);

struct ProxyTimings {
  std::chrono::milliseconds launch_check{500};   // the core must still run after this
  std::chrono::milliseconds settle{500};         // then the rewritten file is read back
  std::chrono::milliseconds watch{500};          // the core is looked at this often
  std::chrono::milliseconds stats{1000};         // one statistics query per period
  std::chrono::milliseconds probe_startup{1200};  // a probe's core gets this long to come up
  std::uint32_t probe_end_wait_ms = 3000;         // and this long to be gone
  std::uint32_t api_timeout_ms = xray::kApiCommandTimeoutMs;
  // The "-version" run when no session is up. The plugin asks on its UI thread: long
  // enough for a cold start of the core, short enough not to hang the UI.
  std::uint32_t version_timeout_ms = 5000;
  std::uint32_t terminate_wait_ms = 2000;  // an ended session core
};

class XrayProxyService final : public controller::ProxyModeService {
 public:
  // Looks for the core once (FindXray); a core installed later is seen only by a
  // configuration delay test, which looks again when none was found.
  explicit XrayProxyService(ProxyHost& host, ProxyTimings timings = {});
  ~XrayProxyService() override;
  XrayProxyService(const XrayProxyService&) = delete;
  XrayProxyService& operator=(const XrayProxyService&) = delete;

  // Starts a session (stopping or reaping an earlier one first). False, with a line on
  // standard error, when the configuration fails IsBalancedJson or no core was found;
  // otherwise the session sets itself up on its run thread and reports problems there.
  bool Start(const std::string& config) override;
  // Ends the session and waits until it is torn down; zeroes the traffic totals.
  void Stop() override;
  void GetTrafficStats(std::int64_t& uplink, std::int64_t& downlink) override;
  // ProbeProxyDelay through the session's SOCKS inbound, at the port the session's
  // core serves (the one the system proxy points at, after any move of a busy port);
  // -1 while no session is set up.
  int MeasureDelay(const std::string& test_url) override;
  // A core of its own for `config` (every listening port moved to a fresh one, so it
  // meets neither the session nor other probes), 1.2 s to come up, then
  // ProbeProxyDelay; the core and the file are gone again before it returns. -1 on
  // any failure.
  int MeasureConfigDelay(const std::string& config, const std::string& test_url) override;
  // During a session, the first line of "version"; otherwise the number from
  // "-version"; "Unknown" when neither answers.
  std::string GetCoreVersion() override;
  // A session of an earlier run that died left the system proxy on a dead port:
  // puts back what it had saved (RecoverSystemProxy). Start does it too.
  void RecoverLeftovers() override;

  void SetEndCallback(std::function<void()> callback) override;

  // Set by Start, cleared when the session ends (asked to or by itself).
  bool IsRunning() const override { return running_.load(); }
  // The SOCKS port the session points the system proxy at: 0 until the set-up has
  // handed the system proxy over, and again once the session ended.
  std::uint16_t SessionSocksPort() const;
  // The API address the next session's client will use ("127.0.0.1:10085" until a
  // configuration names another).
  std::string ApiAddress() const;

 private:
  enum class Launch { kRunning, kFailed, kStopped };

  void RunSession(const std::string& config);
  void SetUpAndWatch(const std::string& config);
  void Teardown();
  Launch LaunchXray(const std::filesystem::path& config_path);
  void InitApiClient();
  void UpdateTrafficStats(xray::CoreStatsReader& reader);
  void StatsLoop();
  void StopLocked();
  void RemoveTempConfig();
  int ProbeConfig(const std::string& config, const std::string& test_url);
  // Sleeps `period` unless a stop is asked for first; false when it was.
  bool WaitUnlessStopped(std::chrono::milliseconds period);
  bool StopRequested();
  xray::CoreRunner Runner(const std::filesystem::path& xray);

  ProxyHost& host_;
  const ProxyTimings timings_;

  std::mutex control_mutex_;  // one Start, Stop or destruction at a time
  std::atomic<bool> running_{false};
  std::thread run_thread_;  // owned by Start/Stop; the run thread owns stats_thread_

  // Wakes the run and statistics threads from their waits.
  std::mutex wake_mutex_;
  std::condition_variable wake_;
  bool stop_requested_ = false;  // the session is to end
  bool stats_stop_ = false;      // the statistics thread is to end

  // What other threads read while a session changes it.
  mutable std::mutex state_mutex_;
  std::string config_;
  std::filesystem::path xray_path_;
  std::string api_address_ = "127.0.0.1:" + std::to_string(names::kProxyApiPort);
  std::shared_ptr<xray::XrayApiClient> api_client_;
  std::uint16_t session_socks_port_ = 0;
  std::filesystem::path temp_config_path_;

  std::mutex end_callback_mutex_;
  std::function<void()> end_callback_;

  std::mutex stats_mutex_;
  std::int64_t uplink_ = 0;
  std::int64_t downlink_ = 0;

  // The run thread's own, while a session lives.
  std::unique_ptr<CoreChild> process_;
  std::thread stats_thread_;
  std::optional<SystemProxy> system_proxy_;
};

}  // namespace norvane::proxy
