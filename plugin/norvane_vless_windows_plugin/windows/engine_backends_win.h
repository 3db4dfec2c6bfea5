#pragma once
// The real backends: the tunnel service through the pipe client, the
// process-wide tunnel controller, elevation and the SOCKS probe.

#include "tunnel_backends.h"

#include <cstdint>
#include <functional>
#include <string>

namespace norvane::plugin {

class EngineBackends final : public TunnelBackends {
 public:
  bool IsServiceInstalled() override;
  bool ServiceStart(const std::string& config, bool proxy_mode, std::string* error) override;
  bool ServiceStop() override;
  bool ServiceQueryStatus(ipc::StatusPayload* status) override;

  bool EngineStart(const std::string& config, bool proxy_mode, std::string* error) override;
  void EngineStop() override;
  void EngineForceCleanup() override;
  bool EngineIsTunnelReady() override;
  bool EngineIsAdapterPresent() override;
  void EngineTrafficStats(std::int64_t& uplink, std::int64_t& downlink) override;
  int EngineMeasureDelay(const std::string& test_url) override;
  int EngineMeasureConfigDelay(const std::string& config, const std::string& test_url) override;
  std::string EngineCoreVersion() override;
  void SetEngineExitCallback(std::function<void()> callback) override;
  void ShutdownEngine() override;

  bool IsProcessElevated() override;
  bool RequestElevationRestart() override;
  int ProbeSocksDelay(std::uint16_t port, const std::string& test_url) override;
};

}  // namespace norvane::plugin
