// Any bytes as a configuration through the proxy-mode rewrite, with every port busy
// and with every port free, and the API address search on the result: no crash,
// hang or out-of-bounds access, and the rewrite only ever adds text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/config/proxy_injection.h"

namespace {

class Ports : public norvane::config::LocalPorts {
 public:
  explicit Ports(bool busy) : busy_(busy) {}
  bool IsFree(std::uint16_t) override { return !busy_; }
  std::uint16_t FindFree() override { return 40000; }

 private:
  bool busy_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view config(reinterpret_cast<const char*>(data), size);
  using norvane::config::PortMoves;
  for (const bool busy : {false, true}) {
    Ports ports(busy);
    const auto prepared = norvane::config::PrepareProxyConfig(config, ports, busy ? PortMoves::kAll : PortMoves::kBusyOnly);
    if (prepared.text.size() < size) __builtin_trap();
    if (!busy && !prepared.changed && prepared.text.size() != size && !prepared.api_port) __builtin_trap();
    norvane::config::DetectApiAddress(prepared.text);
  }
  return 0;
}
