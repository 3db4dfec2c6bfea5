#include "engine/controller/vpn_mode.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <utility>

#include "engine/vpn/vpn_service.h"

namespace norvane::controller {
namespace {

std::int64_t Signed(std::uint64_t value) {
  return static_cast<std::int64_t>(
      std::min<std::uint64_t>(value, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
}

class VpnMode final : public VpnModeService {
 public:
  explicit VpnMode(vpn::VpnSystem& system) : service_(system) {}
  std::string Start(const std::string& config) override { return service_.Start(config); }
  void Stop() override { service_.Stop(); }
  void ForceCleanup() override { service_.ForceCleanup(); }
  bool IsTunnelReady() override { return service_.IsTunnelReady(); }
  bool IsAdapterPresent() override { return service_.IsAdapterPresent(); }
  void GetTrafficStats(std::int64_t& uplink, std::int64_t& downlink) override {
    std::uint64_t up = 0;
    std::uint64_t down = 0;
    service_.GetTrafficStats(up, down);
    uplink = Signed(up);
    downlink = Signed(down);
  }
  int MeasureDelay(const std::string& test_url) override { return service_.MeasureDelay(test_url); }
  void SetExitCallback(std::function<void()> callback) override { service_.SetExitCallback(std::move(callback)); }
  void RecoverLeftovers() override { service_.RecoverLeftovers(); }
  vpn::ConnectProgress Progress() override { return service_.Progress(); }

 private:
  vpn::VpnService service_;
};

}  // namespace

std::unique_ptr<VpnModeService> MakeVpnMode(vpn::VpnSystem& system) { return std::make_unique<VpnMode>(system); }

}  // namespace norvane::controller
