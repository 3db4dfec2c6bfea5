/*
 * A proxy host for tests that hands every operation to the system proxy host, with two exceptions:
 * the core search answers the path given at construction, and the session journal is a
 * per-instance in-memory store. Each forwarding method passes its arguments and result through
 * unchanged. Launches, probes, ports, internet settings and config writing therefore behave as in
 * the real host, only against the chosen core.
 */
#pragma once
// For Wine tests and figures: the real proxy-mode host, with our core stand-in as
// the core it finds.

#include <filesystem>
#include <memory>
#include <string>

#include "engine/proxy/proxy_host_win.h"

namespace norvane::testing {

class StandInProxyHost final : public proxy::ProxyHost {
 public:
  explicit StandInProxyHost(std::filesystem::path core) : core_(std::move(core)) {}
  // Returns the stored path as given, with no check that a file is there.
  std::filesystem::path FindXray() override { return core_; }
  bool WriteConfigFile(const std::string& config, std::filesystem::path* path) override {
    return real_.WriteConfigFile(config, path);
  }
  config::LocalPorts& Ports() override { return real_.Ports(); }
  proxy::InternetSettings& Internet() override { return real_.Internet(); }
  // A journal of its own: tests in one prefix must not recover each other's sessions.
  recovery::JournalStore& Journal() override { return journal_; }
  std::unique_ptr<proxy::CoreChild> LaunchSessionCore(const std::filesystem::path& xray,
                                                      const std::filesystem::path& config) override {
    return real_.LaunchSessionCore(xray, config);
  }
  std::unique_ptr<proxy::CoreChild> LaunchProbeCore(const std::filesystem::path& xray,
                                                    const std::filesystem::path& config) override {
    return real_.LaunchProbeCore(xray, config);
  }
  xray::CoreRun RunCore(const std::filesystem::path& xray, const std::string& arguments, std::string& output,
                        std::uint32_t timeout_ms) override {
    return real_.RunCore(xray, arguments, output, timeout_ms);
  }
  xray::StreamConnector* StatsConnector() override { return real_.StatsConnector(); }
  int ProbeProxyDelay(std::uint16_t socks_port, const std::string& url) override {
    return real_.ProbeProxyDelay(socks_port, url);
  }

 private:
  // Bound once, at construction, to the process-wide system host; every forwarded call goes to it.
  proxy::ProxyHost& real_ = proxy::SystemProxyHost();
  std::filesystem::path core_;
  recovery::MemoryJournalStore journal_;
};

}  // namespace norvane::testing
