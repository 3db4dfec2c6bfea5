#include "engine/tunnel_controller.h"

namespace norvane {

// The mode services join here as they are built; until then the controller
// answers every question with its missing-service values.
TunnelController& TunnelController::Instance() {
  static TunnelController controller(nullptr, nullptr);
  return controller;
}

}  // namespace norvane
