// Any bytes as a configuration: the server-address and SOCKS-port searches return
// without crash, hang or out-of-bounds access, and their results keep their promises.
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string_view>

#include "engine/config/config_search.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view config(reinterpret_cast<const char*>(data), size);
  std::ostream discard(nullptr);

  const std::string host = norvane::ExtractServerAddress(config, discard);
  if (host == "127.0.0.1" || host == "localhost" || host == "::1") __builtin_trap();
  if (host.size() > size) __builtin_trap();

  const auto detected = norvane::DetectSocksPort(config);
  if (detected && (detected->pattern < 1 || detected->pattern > 3 || detected->port == 0)) {
    __builtin_trap();
  }
  if (norvane::ExtractSocksPort(config) == 0) __builtin_trap();
  if (norvane::FindProxySocksPort(config) == 0) __builtin_trap();
  return 0;
}
