// Any bytes as a configuration through the VPN-mode pipeline: metadata removal, then
// the rewrite with the metadata it yielded. No crash, hang or out-of-bounds access.
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>

#include "engine/config/config_meta.h"
#include "engine/config/vpn_injection.h"
#include "testing/host/host_tunnel_log.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string config(reinterpret_cast<const char*>(data), size);
  std::ostream discard(nullptr);

  const norvane::ConfigMeta meta = norvane::ExtractConfigMeta(config);
  norvane::InjectVpnConfig(config, meta.panelHost, meta.directDomains, meta.blockedApps, discard);
  norvane::testing::TakeHostTunnelLog();  // keep the in-memory log from growing
  return 0;
}
