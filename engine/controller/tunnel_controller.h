#pragma once
// The engine's facade: checks a configuration, runs it in VPN or proxy mode, and
// answers the status questions from the mode it started last.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "engine/controller/mode_services.h"

namespace norvane::controller {

inline constexpr char kInvalidConfigError[] =
    "Invalid VPN configuration. The server config could not be parsed.";
inline constexpr char kProxyUnavailableError[] = "Proxy service is unavailable.";
inline constexpr char kProxyStartError[] =
    "Could not start proxy mode. Ensure xray.exe is in the xray folder next to norvane.exe.";
inline constexpr char kVpnUnavailableError[] = "VPN service is unavailable.";

// True when the text is non-empty and its first character other than space, tab,
// CR or LF opens a JSON object or array.
bool LooksLikeJson(const std::string& config);

class TunnelController {
 public:
  // The process-wide controller, created on first use and never destroyed: inside
  // the plugin's DLL an exit-time destructor would run under the loader lock, where
  // stopping a child or joining a thread can deadlock. Programs call Shutdown
  // instead.
  static TunnelController& Instance();
  // Stops whatever the process-wide controller runs and forgets its exit callback,
  // if it was ever created; it stays usable. The service calls it when it stops;
  // the plugin is to call it when it is destroyed.
  static void Shutdown();

  // Either service may be null; every operation then gives its defined answer.
  TunnelController(std::unique_ptr<ProxyModeService> proxy_service,
                   std::unique_ptr<VpnModeService> vpn_service);
  ~TunnelController();
  TunnelController(const TunnelController&) = delete;
  TunnelController& operator=(const TunnelController&) = delete;

  // Start, Stop and ForceCleanup are serialised by one operation lock: the
  // service's shutdown overlaps a request being served, and the plugin calls them
  // from several workers. The status questions take no lock.
  bool Start(const std::string& config, bool proxy_mode, std::string* error = nullptr);
  void Stop();
  void ForceCleanup();
  // Both modes undo what sessions of an earlier run left behind (their journals);
  // the service calls it at its start, before it serves any request.
  void RecoverLeftovers();

  // In proxy mode both also need the proxy session itself: it ends by itself when
  // its core dies and, unlike VPN mode, has no exit callback to clear `running_`;
  // the flag alone would report a dead session as running and ready for ever.
  bool IsRunning() const;
  bool IsTunnelReady();
  bool IsAdapterPresent();
  void GetTrafficStats(std::int64_t& uplink, std::int64_t& downlink);
  int MeasureDelay(const std::string& test_url);
  int MeasureConfigDelay(const std::string& config, const std::string& test_url);
  std::string GetCoreVersion();
  // How the latest start goes: the VPN connect's stage and failure; a proxy
  // session, whose start is answered when it is up, is ready while it runs.
  vpn::ConnectProgress Progress();
  void SetExitCallback(std::function<void()> callback);

 private:
  // With the operation lock held.
  void StopRecordedMode();
  bool Fail(const std::string& message, std::string* error);
  void OnTunnelEnded();

  // Member order is the destruction order in reverse: the exit callback goes
  // first, then the VPN service, then the proxy service, then the config copy.
  std::atomic<bool> running_{false};
  std::mutex operation_mutex_;  // Start, Stop, ForceCleanup, RecoverLeftovers
  std::string last_config_;     // under operation_mutex_
  // Written under operation_mutex_, read by the lock-free status questions.
  std::atomic<bool> proxy_mode_{false};
  std::unique_ptr<ProxyModeService> proxy_service_;
  std::unique_ptr<VpnModeService> vpn_service_;
  // The callback is set from the plugin's thread and called from the VPN
  // worker; the mutex keeps that hand-over race-free.
  std::mutex exit_callback_mutex_;
  std::function<void()> exit_callback_;
};

}  // namespace norvane::controller
