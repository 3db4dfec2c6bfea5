#include "ipc/client_platform.h"

#include <atomic>

namespace norvane::ipc {
namespace {

// Null: the system's own platform.
std::atomic<const ClientPlatform*> g_installed{nullptr};

}  // namespace

ClientPlatform CurrentClientPlatform() {
  const ClientPlatform* installed = g_installed.load(std::memory_order_acquire);
  return installed != nullptr ? *installed : SystemClientPlatform();
}

ScopedClientPlatform::ScopedClientPlatform(const ClientPlatform& platform)
    : previous_(nullptr), platform_(platform) {
  previous_ = g_installed.exchange(&platform_, std::memory_order_acq_rel);
}

ScopedClientPlatform::~ScopedClientPlatform() {
  g_installed.store(previous_, std::memory_order_release);
}

}  // namespace norvane::ipc
