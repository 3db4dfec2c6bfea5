#pragma once
// VPN mode as the controller sees it: VpnService behind the controller's narrow
// interface.

#include <memory>

#include "engine/controller/mode_services.h"
#include "engine/vpn/vpn_system.h"

namespace norvane::controller {

// A VpnService over `system`, which must outlive it.
std::unique_ptr<VpnModeService> MakeVpnMode(vpn::VpnSystem& system);

}  // namespace norvane::controller
