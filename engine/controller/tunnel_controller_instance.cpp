#include <atomic>

#include "engine/controller/tunnel_controller.h"
#include "engine/controller/vpn_mode.h"

namespace norvane::controller {
namespace {

std::atomic<TunnelController*> g_instance{nullptr};

}  // namespace

// VPN mode runs on the real system, which exists only on Windows; elsewhere the
// controller answers with its missing-service values. Proxy mode joins here as it
// is built.
TunnelController& TunnelController::Instance() {
  static TunnelController* controller = [] {
#ifdef _WIN32
    auto* created = new TunnelController(nullptr, MakeVpnMode(vpn::SystemVpnSystem()));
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
