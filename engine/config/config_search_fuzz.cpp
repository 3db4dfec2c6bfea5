// Any bytes as a configuration: the server-address and SOCKS-port searches return
// without crash, hang or out-of-bounds access, and their results keep their promises.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/config/config_search.h"
#include "engine/log/sink.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view config(reinterpret_cast<const char*>(data), size);
  norvane::log::NullSink discard;

  const std::string host = norvane::config::ExtractServerAddress(config, discard);
  if (host == "127.0.0.1" || host == "localhost" || host == "::1") __builtin_trap();
  if (host.size() > size) __builtin_trap();

  const auto detected = norvane::config::DetectSocksPort(config);
  if (detected && (detected->pattern < 1 || detected->pattern > 3 || detected->port == 0)) {
    __builtin_trap();
  }
  if (norvane::config::ExtractSocksPort(config) == 0) __builtin_trap();
  if (norvane::config::FindProxySocksPort(config) == 0) __builtin_trap();
  return 0;
}
