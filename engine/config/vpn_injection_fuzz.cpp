// Any bytes as a configuration through the VPN-mode pipeline: metadata removal, then
// the rewrite with the metadata it yielded. No crash, hang or out-of-bounds access.
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/config/config_meta.h"
#include "engine/config/vpn_injection.h"
#include "engine/log/sink.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string config(reinterpret_cast<const char*>(data), size);
  norvane::log::NullSink discard;

  const norvane::config::ConfigMeta meta = norvane::config::ExtractConfigMeta(config);
  norvane::config::InjectVpnConfig(config, meta.panelHost, meta.directDomains, meta.blockedApps, discard);
  return 0;
}
