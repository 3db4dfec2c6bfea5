#include <atomic>

#include "engine/controller/tunnel_controller.h"

namespace norvane::controller {
namespace {

std::atomic<TunnelController*> g_instance{nullptr};

}  // namespace

// The mode services join here as they are built; until then the controller
// answers every question with its missing-service values.
TunnelController& TunnelController::Instance() {
  static TunnelController* controller = [] {
    auto* created = new TunnelController(nullptr, nullptr);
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
