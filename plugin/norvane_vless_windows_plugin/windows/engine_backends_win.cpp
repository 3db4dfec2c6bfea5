#include "engine_backends_win.h"

#include <utility>

#include "engine/controller/tunnel_controller.h"
#include "engine/proxy/delay_probe.h"
#include "engine/vpn/wintun_holder.h"
#include "include/norvane_vless_windows_plugin/tandril_plugin.h"
#include "installed_service_cache.h"
#include "ipc/vpn_ipc_client.h"


namespace norvane::plugin {
namespace {

controller::TunnelController& Engine() { return controller::TunnelController::Instance(); }

// One answer for the process: every EngineBackends object asks the same manager.
InstalledServiceCache& Installed() {
  static InstalledServiceCache cache([] { return ipc::VpnIpcClient::IsServiceInstalled(); });
  return cache;
}

// A failed exchange with the service makes the next question ask the manager again.
bool Checked(bool ok) {
  if (!ok) Installed().Invalidate();
  return ok;
}

}  // namespace

bool EngineBackends::IsServiceInstalled() { return Installed().Get(); }

bool EngineBackends::ServiceStart(const std::string& config, bool proxy_mode, std::string* error) {
  return Checked(ipc::VpnIpcClient::StartWithEnsure(config, proxy_mode, error));
}

bool EngineBackends::ServiceStop() { return Checked(ipc::VpnIpcClient::Stop()); }

bool EngineBackends::ServiceQueryStatus(ipc::StatusPayload* status) {
  return Checked(ipc::VpnIpcClient::QueryStatus(status));
}

bool EngineBackends::EngineStart(const std::string& config, bool proxy_mode, std::string* error) {
  return Engine().Start(config, proxy_mode, error);
}
void EngineBackends::EngineStop() { Engine().Stop(); }
void EngineBackends::EngineForceCleanup() { Engine().ForceCleanup(); }
bool EngineBackends::EngineIsTunnelReady() { return Engine().IsTunnelReady(); }
bool EngineBackends::EngineIsAdapterPresent() { return Engine().IsAdapterPresent(); }
void EngineBackends::EngineTrafficStats(std::int64_t& uplink, std::int64_t& downlink) {
  Engine().GetTrafficStats(uplink, downlink);
}
int EngineBackends::EngineMeasureDelay(const std::string& test_url) {
  return Engine().MeasureDelay(test_url);
}
int EngineBackends::EngineMeasureConfigDelay(const std::string& config,
                                             const std::string& test_url) {
  return Engine().MeasureConfigDelay(config, test_url);
}
std::string EngineBackends::EngineCoreVersion() { return Engine().GetCoreVersion(); }
void EngineBackends::SetEngineExitCallback(std::function<void()> callback) {
  Engine().SetExitCallback(std::move(callback));
}

// The process-wide engine objects are never destroyed at exit (inside a DLL that
// would run under the loader lock); the plugin ends them here instead.
void EngineBackends::ShutdownEngine() {
  controller::TunnelController::Shutdown();
  vpn::WintunHolder::Shutdown();
}

bool EngineBackends::IsProcessElevated() { return ::IsProcessElevated(); }
bool EngineBackends::RequestElevationRestart() { return ::RequestElevationRestart(); }

int EngineBackends::ProbeSocksDelay(std::uint16_t port, const std::string& test_url) {
  return proxy::ProbeSocksDelay(port, test_url);
}

}  // namespace norvane::plugin
