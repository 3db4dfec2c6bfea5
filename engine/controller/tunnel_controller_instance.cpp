#include <atomic>

#include "engine/controller/tunnel_controller.h"
#ifdef _WIN32
#include "engine/proxy/proxy_host_win.h"
#endif

namespace norvane::controller {
namespace {

std::atomic<TunnelController*> g_instance{nullptr};

}  // namespace

// The mode services join here as they are built; a missing one gets the
// controller's missing-service answers.
TunnelController& TunnelController::Instance() {
  static TunnelController* controller = [] {
#ifdef _WIN32
    std::unique_ptr<ProxyModeService> proxy_service = proxy::MakeXrayProxyService();
#else
    std::unique_ptr<ProxyModeService> proxy_service;  // proxy mode exists on Windows only
#endif
    auto* created = new TunnelController(std::move(proxy_service), nullptr);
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
