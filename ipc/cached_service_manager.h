#pragma once
// Keeps the tunnel service's query handle open between requests, so that the
// server check and the installed/running questions of a status poll cost one
// status query each instead of opening the service manager and the service every
// time.
//
// A service handle held open keeps a deleted registration in the service manager
// until it is closed: "NorvaneTunnel" could not be registered again (error 1072)
// while any program keeps the old one open. So a handle is kept only while the
// service was last seen with a process (not stopped), is let go as soon as a
// query sees it stopped or fails, and is let go after `idle_ms` without use,
// which the idle timer sees to. A running service cannot be deleted before it
// stops anyway, so the handle holds nothing up for longer than that.
//
// Handles with more than the query right (start, stop) are never kept: they are
// rare and each comes from the inner manager.

#include <cstdint>
#include <memory>
#include <mutex>

#include "ipc/client_platform.h"

namespace norvane::ipc {

// Calls CachedServiceManager::ReleaseIfIdle once, `ms` from now; arming it again
// moves that call. The Windows build uses a thread-pool timer.
class IdleTimer {
 public:
  virtual ~IdleTimer() = default;
  virtual void Arm(std::uint32_t ms) = 0;
};

class CachedServiceManager final : public ServiceManager {
 public:
  // `inner`, `clock` and `timer` outlive this object.
  CachedServiceManager(ServiceManager& inner, Clock& clock, IdleTimer& timer,
                       std::uint32_t idle_ms);
  ~CachedServiceManager() override;
  CachedServiceManager(const CachedServiceManager&) = delete;
  CachedServiceManager& operator=(const CachedServiceManager&) = delete;

  std::unique_ptr<ServiceHandle> OpenTunnelService(std::uint32_t rights,
                                                   OpenFailure* failure) override;

  // Lets the kept handle go when it was not used for `idle_ms`; otherwise arms the
  // timer for the rest of that time.
  void ReleaseIfIdle();
  // Lets the kept handle go now (a handle still in a caller's hands closes when
  // the caller is done with it).
  void Release();
  bool HoldsHandle() const;

 private:
  class Shared;
  friend class Shared;

  // After a query through `handle`: keeps it while the service has a process,
  // lets it go when it was kept and the service is stopped.
  void Saw(const std::shared_ptr<ServiceHandle>& handle, const ServiceStatus& status);
  // After a failed query: `handle` is not kept any more.
  void Forget(const std::shared_ptr<ServiceHandle>& handle);
  std::shared_ptr<ServiceHandle> OpenFresh(OpenFailure* failure);

  ServiceManager& inner_;
  Clock& clock_;
  IdleTimer& timer_;
  const std::uint32_t idle_ms_;

  mutable std::mutex mutex_;
  std::shared_ptr<ServiceHandle> kept_;
  std::uint64_t last_use_ms_ = 0;
};

}  // namespace norvane::ipc
