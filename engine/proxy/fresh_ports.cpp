#include "engine/proxy/fresh_ports.h"

#include <algorithm>

namespace norvane::proxy {

std::uint16_t FreshPorts::FindFree() {
  std::lock_guard lock(mutex_);
  std::uint16_t port = 0;
  for (int i = 0; i < kTries; ++i) {
    port = system_.FindFree();
    if (port == 0) return 0;
    if (std::find(recent_.begin(), recent_.end(), port) == recent_.end()) break;
  }
  // After kTries repeats the last answer is used anyway: better than none.
  recent_.push_back(port);
  if (recent_.size() > kRemembered) recent_.pop_front();
  return port;
}

}  // namespace norvane::proxy
