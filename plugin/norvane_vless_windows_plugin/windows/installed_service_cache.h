#pragma once
// The answer to "is the tunnel service installed?", kept for a minute. The
// plugin asks it on most tunnel operations and on every getVpnTunnelState call
// without a session; under Wine the service manager's answer costs about 20 ms, so
// asking once a second would cost more than the status exchange itself. The
// answer is asked again after a minute, or at once after an exchange with the
// service failed (it may have been removed, or installed meanwhile).

#include <chrono>
#include <functional>
#include <mutex>
#include <utility>

namespace norvane::plugin {

class InstalledServiceCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::seconds kMaxAge{60};

  explicit InstalledServiceCache(std::function<bool()> ask, Clock clock = {})
      : ask_(std::move(ask)), clock_(std::move(clock)) {}

  bool Get() {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = Now();
    if (!known_ || now - asked_at_ >= kMaxAge) {
      installed_ = ask_();
      asked_at_ = now;
      known_ = true;
    }
    return installed_;
  }

  void Invalidate() {
    std::lock_guard<std::mutex> lock(mutex_);
    known_ = false;
  }

 private:
  std::chrono::steady_clock::time_point Now() const {
    return clock_ ? clock_() : std::chrono::steady_clock::now();
  }

  std::function<bool()> ask_;
  Clock clock_;
  std::mutex mutex_;
  bool known_ = false;
  bool installed_ = false;
  std::chrono::steady_clock::time_point asked_at_{};
};

}  // namespace norvane::plugin
