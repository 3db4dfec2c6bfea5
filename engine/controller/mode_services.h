#pragma once
// What the tunnel controller asks of the two modes. VpnService and
// XrayProxyService implement these; tests substitute fakes.

#include <cstdint>
#include <functional>
#include <string>

#include "engine/vpn/connect_progress.h"

namespace norvane::controller {

class VpnModeService {
 public:
  virtual ~VpnModeService() = default;
  // Runs the preflight and launches the connect in the background.
  // Returns the empty text on success, else the reason.
  virtual std::string Start(const std::string& config) = 0;
  virtual void Stop() = 0;
  virtual void ForceCleanup() = 0;
  virtual bool IsTunnelReady() = 0;
  // Whether the "Norvane" adapter is present on the system.
  virtual bool IsAdapterPresent() = 0;
  virtual void GetTrafficStats(std::int64_t& uplink, std::int64_t& downlink) = 0;
  virtual int MeasureDelay(const std::string& test_url) = 0;
  // Called on the connect-and-monitor thread whenever that thread ends.
  virtual void SetExitCallback(std::function<void()> callback) = 0;
  // Undoes what a session of an earlier run of the program left behind (its
  // journal); a no-op when there is nothing.
  virtual void RecoverLeftovers() {}
  // The latest session's stage and, when it failed, why.
  virtual vpn::ConnectProgress Progress() { return {}; }
};

class ProxyModeService {
 public:
  virtual ~ProxyModeService() = default;
  virtual bool Start(const std::string& config) = 0;
  virtual void Stop() = 0;
  // Set by a successful Start, cleared when the session ends, asked to or by
  // itself (its core died or its set-up failed).
  virtual bool IsRunning() const = 0;
  virtual void GetTrafficStats(std::int64_t& uplink, std::int64_t& downlink) = 0;
  virtual int MeasureDelay(const std::string& test_url) = 0;
  virtual int MeasureConfigDelay(const std::string& config, const std::string& test_url) = 0;
  virtual std::string GetCoreVersion() = 0;
  // As VpnModeService::RecoverLeftovers, for the system proxy.
  virtual void RecoverLeftovers() {}
  // Called on the session's own thread when a session ends by itself (its core
  // died or its set-up failed), never for one that was asked to stop.
  virtual void SetEndCallback(std::function<void()> callback) = 0;
};

}  // namespace norvane::controller
