#pragma once
// Scriptable stand-ins for the two tunnel modes: they record every call the
// controller makes and answer what the test sets.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/controller/tunnel_controller.h"
#include "engine/controller/mode_services.h"

namespace norvane::testing {

using controller::ProxyModeService;
using controller::TunnelController;
using controller::VpnModeService;

// Records what the controller asks; answers are set per test.
struct Calls {
  std::vector<std::string> log;
  void Add(std::string s) { log.push_back(std::move(s)); }
};

class FakeVpn : public VpnModeService {
 public:
  explicit FakeVpn(Calls* calls) : calls_(calls) {}
  std::string Start(const std::string& config) override {
    calls_->Add("vpn.Start " + config);
    return start_error;
  }
  void Stop() override { calls_->Add("vpn.Stop"); }
  void ForceCleanup() override { calls_->Add("vpn.ForceCleanup"); }
  bool IsTunnelReady() override { return tunnel_ready.load(); }
  bool IsAdapterPresent() override { return true; }
  void GetTrafficStats(std::int64_t& up, std::int64_t& down) override {
    up = 11;
    down = 22;
  }
  int MeasureDelay(const std::string&) override { return 42; }
  void SetExitCallback(std::function<void()> callback) override { exit = std::move(callback); }
  vpn::ConnectProgress Progress() override { return progress; }

  std::string start_error;
  vpn::ConnectProgress progress;
  std::atomic<bool> tunnel_ready{false};
  std::function<void()> exit;

 private:
  Calls* calls_;
};

class FakeProxy : public ProxyModeService {
 public:
  explicit FakeProxy(Calls* calls) : calls_(calls) {}
  bool Start(const std::string& config) override {
    calls_->Add("proxy.Start " + config);
    session_running = start_ok;
    return start_ok;
  }
  void Stop() override {
    calls_->Add("proxy.Stop");
    session_running = false;
  }
  bool IsRunning() const override { return session_running.load(); }
  void GetTrafficStats(std::int64_t& up, std::int64_t& down) override {
    up = 33;
    down = 44;
  }
  int MeasureDelay(const std::string&) override { return 7; }
  int MeasureConfigDelay(const std::string&, const std::string&) override { return 8; }
  std::string GetCoreVersion() override { return "Xray 1.8.4"; }
  void SetEndCallback(std::function<void()> callback) override { end = std::move(callback); }

  bool start_ok = true;
  std::atomic<bool> session_running{false};  // clear it (and call `end`) to end the session by itself
  std::function<void()> end;

 private:
  Calls* calls_;
};

// A controller that owns one fake of each mode.
struct Fixture {
  Calls calls;
  FakeVpn* vpn = new FakeVpn(&calls);
  FakeProxy* proxy = new FakeProxy(&calls);
  TunnelController controller{std::unique_ptr<ProxyModeService>(proxy),
                              std::unique_ptr<VpnModeService>(vpn)};
};

}  // namespace norvane::testing
