/*
 * Forwards each request to the proxy or VPN service chosen by the mode recorded at the last Start,
 * giving a fixed answer when that service is null. running_ is set after a successful start and
 * cleared by Stop, ForceCleanup, a new Start, or a session ending by itself. Both services report
 * that ending through OnTunnelEnded, which then calls the registered exit callback. Start, Stop,
 * ForceCleanup and RecoverLeftovers run under operation_mutex_, while the status questions read
 * the atomics without it.
 */
#include "engine/controller/tunnel_controller.h"

#include <utility>

#include "engine/log/tunnel_log.h"

namespace norvane::controller {

// Only the first non-whitespace character is examined, so "{x" passes, while an empty or
// all-whitespace text fails.
bool LooksLikeJson(const std::string& config) {
  for (char c : config) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    return c == '{' || c == '[';
  }
  return false;
}

TunnelController::TunnelController(std::unique_ptr<ProxyModeService> proxy_service,
                                   std::unique_ptr<VpnModeService> vpn_service)
    : proxy_service_(std::move(proxy_service)), vpn_service_(std::move(vpn_service)) {
  // Both callbacks capture this and are registered before any Start, so a session can report its
  // end as soon as it runs.
  if (vpn_service_) vpn_service_->SetExitCallback([this] { OnTunnelEnded(); });
  // A proxy session whose core died is an ended tunnel too: without this the
  // plugin would show it connecting for ever.
  if (proxy_service_) proxy_service_->SetEndCallback([this] { OnTunnelEnded(); });
}

TunnelController::~TunnelController() { Stop(); }

void TunnelController::OnTunnelEnded() {
  // The exchange is used only to store false; the old value is discarded.
  running_.exchange(false);
  std::function<void()> callback;
  {
    std::lock_guard<std::mutex> lock(exit_callback_mutex_);
    callback = exit_callback_;
  }
  if (callback) callback();
}

void TunnelController::SetExitCallback(std::function<void()> callback) {
  std::lock_guard<std::mutex> lock(exit_callback_mutex_);
  exit_callback_ = std::move(callback);
}

void TunnelController::StopRecordedMode() {
  if (proxy_mode_) {
    if (proxy_service_) proxy_service_->Stop();
  } else if (vpn_service_) {
    vpn_service_->Stop();
  }
}

bool TunnelController::Fail(const std::string& message, std::string* error) {
  log::WriteErrorLine(message);
  if (error) *error = message;
  return false;
}

bool TunnelController::Start(const std::string& config, bool proxy_mode, std::string* error) {
  std::lock_guard<std::mutex> lock(operation_mutex_);
  // A running session is stopped before the new config is checked, so even a rejected config ends
  // the previous session.
  if (running_.exchange(false)) StopRecordedMode();

  if (!LooksLikeJson(config)) return Fail(kInvalidConfigError, error);

  // Config and mode are recorded before the service starts, so after a failed start the status
  // questions follow the new mode.
  last_config_ = config;
  proxy_mode_.store(proxy_mode);

  if (proxy_mode) {
    if (!proxy_service_) return Fail(kProxyUnavailableError, error);
    if (!proxy_service_->Start(config)) return Fail(kProxyStartError, error);
    running_.exchange(true);
    return true;
  }

  log::WriteErrorLine("Starting VPN mode with Tun2Socks...");
  if (!vpn_service_) return Fail(kVpnUnavailableError, error);
  std::string reason = vpn_service_->Start(config);
  // The VPN service's reason is passed on verbatim as the error.
  if (!reason.empty()) return Fail(reason, error);
  running_.exchange(true);
  return true;
}

void TunnelController::Stop() {
  std::lock_guard<std::mutex> lock(operation_mutex_);
  // The recorded mode's service is told to stop even when nothing is running.
  running_.exchange(false);
  StopRecordedMode();
}

void TunnelController::ForceCleanup() {
  std::lock_guard<std::mutex> lock(operation_mutex_);
  running_.exchange(false);
  // Only the VPN service has a forced cleanup, and it runs whichever mode was recorded.
  if (vpn_service_) vpn_service_->ForceCleanup();
}

void TunnelController::RecoverLeftovers() {
  std::lock_guard<std::mutex> lock(operation_mutex_);
  if (vpn_service_) vpn_service_->RecoverLeftovers();
  if (proxy_service_) proxy_service_->RecoverLeftovers();
}

bool TunnelController::IsRunning() const {
  if (!running_.load()) return false;
  // In VPN mode the flag alone answers, because the exit callback clears it when the session ends.
  if (proxy_mode_.load()) return proxy_service_ && proxy_service_->IsRunning();
  return true;
}

bool TunnelController::IsTunnelReady() {
  if (proxy_mode_) return IsRunning();
  return vpn_service_ ? vpn_service_->IsTunnelReady() : false;
}

vpn::ConnectProgress TunnelController::Progress() {
  if (proxy_mode_) return {IsRunning() ? vpn::ConnectStage::kReady : vpn::ConnectStage::kIdle, {}};
  return vpn_service_ ? vpn_service_->Progress() : vpn::ConnectProgress{};
}

bool TunnelController::IsAdapterPresent() {
  // Proxy mode never reports an adapter.
  if (proxy_mode_ || !vpn_service_) return false;
  return vpn_service_->IsAdapterPresent();
}

void TunnelController::GetTrafficStats(std::int64_t& uplink, std::int64_t& downlink) {
  // Both counters start at zero, so a missing service yields 0 for each.
  uplink = 0;
  downlink = 0;
  if (proxy_mode_) {
    if (proxy_service_) proxy_service_->GetTrafficStats(uplink, downlink);
  } else if (vpn_service_) {
    vpn_service_->GetTrafficStats(uplink, downlink);
  }
}

int TunnelController::MeasureDelay(const std::string& test_url) {
  if (proxy_mode_) return proxy_service_ ? proxy_service_->MeasureDelay(test_url) : -1;
  return vpn_service_ ? vpn_service_->MeasureDelay(test_url) : -1;
}

int TunnelController::MeasureConfigDelay(const std::string& config, const std::string& test_url) {
  // Uses the proxy service in either mode and returns -1 when it is absent.
  return proxy_service_ ? proxy_service_->MeasureConfigDelay(config, test_url) : -1;
}

std::string TunnelController::GetCoreVersion() {
  return proxy_service_ ? proxy_service_->GetCoreVersion() : "Unknown";
}

}  // namespace norvane::controller
