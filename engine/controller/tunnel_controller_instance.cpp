#include <atomic>

#include "engine/controller/tunnel_controller.h"
#include "engine/controller/vpn_mode.h"
#ifdef _WIN32
#include "engine/proxy/proxy_host_win.h"
#endif

namespace norvane::controller {
namespace {

std::atomic<TunnelController*> g_instance{nullptr};

}  // namespace

// Both modes run on the real system, which exists only on Windows; elsewhere the
// controller answers with its missing-service values.
TunnelController& TunnelController::Instance() {
  static TunnelController* controller = [] {
#ifdef _WIN32
    auto* created = new TunnelController(proxy::MakeXrayProxyService(), MakeVpnMode(vpn::SystemVpnSystem()));
#else
    auto* created = new TunnelController(nullptr, nullptr);
#endif
    g_instance.store(created);
    return created;
  }();
  return *controller;
}

void TunnelController::Shutdown() {
  TunnelController* controller = g_instance.load();
  if (controller == nullptr) return;
  controller->SetExitCallback(nullptr);
  controller->Stop();
}

}  // namespace norvane::controller
