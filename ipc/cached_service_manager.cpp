#include "ipc/cached_service_manager.h"

#include <utility>

namespace norvane::ipc {

// What callers get for the query right: the kept handle, or a fresh one that
// becomes the kept one once a query sees the service with a process.
class CachedServiceManager::Shared final : public ServiceHandle {
 public:
  Shared(CachedServiceManager& owner, std::shared_ptr<ServiceHandle> handle, bool was_kept)
      : owner_(owner), handle_(std::move(handle)), was_kept_(was_kept) {}

  bool Query(ServiceStatus* status) override {
    if (handle_->Query(status)) {
      owner_.Saw(handle_, *status);
      return true;
    }
    owner_.Forget(handle_);
    if (!was_kept_) return false;
    // A handle kept from an earlier request may have gone stale; a fresh one
    // answers for the service as it is now.
    was_kept_ = false;
    OpenFailure failure = OpenFailure::kNone;
    std::shared_ptr<ServiceHandle> fresh = owner_.OpenFresh(&failure);
    if (!fresh) return false;
    handle_ = std::move(fresh);
    if (!handle_->Query(status)) return false;
    owner_.Saw(handle_, *status);
    return true;
  }
  std::uint32_t Start() override { return handle_->Start(); }
  void SendStop() override { handle_->SendStop(); }

 private:
  CachedServiceManager& owner_;
  std::shared_ptr<ServiceHandle> handle_;
  bool was_kept_;
};

CachedServiceManager::CachedServiceManager(ServiceManager& inner, Clock& clock, IdleTimer& timer,
                                           std::uint32_t idle_ms)
    : inner_(inner), clock_(clock), timer_(timer), idle_ms_(idle_ms) {}

CachedServiceManager::~CachedServiceManager() = default;

std::unique_ptr<ServiceHandle> CachedServiceManager::OpenTunnelService(std::uint32_t rights,
                                                                       OpenFailure* failure) {
  if (rights != kServiceQueryStatus) return inner_.OpenTunnelService(rights, failure);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (kept_) {
      last_use_ms_ = clock_.NowMs();
      *failure = OpenFailure::kNone;
      return std::make_unique<Shared>(*this, kept_, true);
    }
  }
  std::shared_ptr<ServiceHandle> fresh = OpenFresh(failure);
  if (!fresh) return nullptr;
  return std::make_unique<Shared>(*this, std::move(fresh), false);
}

std::shared_ptr<ServiceHandle> CachedServiceManager::OpenFresh(OpenFailure* failure) {
  return std::shared_ptr<ServiceHandle>(inner_.OpenTunnelService(kServiceQueryStatus, failure));
}

void CachedServiceManager::Saw(const std::shared_ptr<ServiceHandle>& handle,
                               const ServiceStatus& status) {
  std::shared_ptr<ServiceHandle> dropped;  // closed after the lock is released
  std::lock_guard<std::mutex> lock(mutex_);
  if (status.state == ServiceState::kStopped) {
    if (kept_ == handle) dropped = std::move(kept_);
    return;
  }
  if (!kept_) {
    kept_ = handle;
    timer_.Arm(idle_ms_);
  }
  if (kept_ == handle) last_use_ms_ = clock_.NowMs();
}

void CachedServiceManager::Forget(const std::shared_ptr<ServiceHandle>& handle) {
  std::shared_ptr<ServiceHandle> dropped;
  std::lock_guard<std::mutex> lock(mutex_);
  if (kept_ == handle) dropped = std::move(kept_);
}

void CachedServiceManager::ReleaseIfIdle() {
  std::shared_ptr<ServiceHandle> dropped;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!kept_) return;
  const std::uint64_t now = clock_.NowMs();
  const std::uint64_t idle = now > last_use_ms_ ? now - last_use_ms_ : 0;
  if (idle >= idle_ms_) {
    dropped = std::move(kept_);
  } else {
    timer_.Arm(static_cast<std::uint32_t>(idle_ms_ - idle));
  }
}

void CachedServiceManager::Release() {
  std::shared_ptr<ServiceHandle> dropped;
  std::lock_guard<std::mutex> lock(mutex_);
  dropped = std::move(kept_);
}

bool CachedServiceManager::HoldsHandle() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return kept_ != nullptr;
}

}  // namespace norvane::ipc
