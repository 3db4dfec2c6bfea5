#pragma once
// Loopback ports for proxy mode, with free ports handed out once: several delay
// probes prepare their configurations at the same moment, and a port that the
// system assigns, releases and assigns again would put two cores on one port.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

#include "engine/config/proxy_injection.h"

namespace norvane::proxy {

class FreshPorts final : public config::LocalPorts {
 public:
  // How many recent answers are remembered, and how often the system is asked again
  // when its answer is one of them.
  static constexpr std::size_t kRemembered = 256;
  static constexpr int kTries = 16;

  explicit FreshPorts(config::LocalPorts& system) : system_(system) {}
  bool IsFree(std::uint16_t port) override { return system_.IsFree(port); }
  // The system's free port, unless this object handed it out recently; 0 on failure.
  std::uint16_t FindFree() override;

 private:
  config::LocalPorts& system_;
  std::mutex mutex_;
  std::deque<std::uint16_t> recent_;
};

}  // namespace norvane::proxy
