#pragma once
// What the proxy-mode service needs of the system. The Windows build supplies the
// real host (proxy_host_win.cpp); tests substitute their own.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "engine/config/proxy_injection.h"
#include "engine/proxy/system_proxy.h"
#include "engine/xray/byte_stream.h"
#include "engine/xray/xray_api_client.h"

namespace norvane::proxy {

// A core child of the service. Destroying it ends the child.
class CoreChild {
 public:
  virtual ~CoreChild() = default;
  virtual bool IsRunning() = 0;
  // Ends the child (exit code 0) and waits up to `wait_ms` for it to be gone.
  virtual void Terminate(std::uint32_t wait_ms) = 0;
  // Waits up to `ms` for the child to end by itself; true when it has.
  virtual bool WaitForExit(std::uint32_t ms) = 0;
};

class ProxyHost {
 public:
  virtual ~ProxyHost() = default;
  // The core found by the proxy-mode search (it writes its own line); empty when none.
  virtual std::filesystem::path FindXray() = 0;
  // A new temporary configuration file (proxy mode's folder and names).
  virtual bool WriteConfigFile(const std::string& config, std::filesystem::path* path) = 0;
  virtual config::LocalPorts& Ports() = 0;
  virtual InternetSettings& Internet() = 0;
  // Where a proxy session's journal (the saved system proxy) is kept.
  virtual recovery::JournalStore& Journal() = 0;
  // The session's core serving `config`: hidden, output forwarded to standard error,
  // in the core's folder, with the asset folder made known when it is not the
  // core's own. Null when it could not be created (the host writes why).
  virtual std::unique_ptr<CoreChild> LaunchSessionCore(const std::filesystem::path& xray,
                                                       const std::filesystem::path& config) = 0;
  // A delay probe's core: hidden, no handles, no output, an environment of its own
  // naming the core's folder as the asset folder. Null when it could not be created.
  virtual std::unique_ptr<CoreChild> LaunchProbeCore(const std::filesystem::path& xray,
                                                     const std::filesystem::path& config) = 0;
  // One run of the core with `arguments`, its output collected, bounded by `timeout_ms`.
  virtual xray::CoreRun RunCore(const std::filesystem::path& xray, const std::string& arguments, std::string& output,
                                std::uint32_t timeout_ms) = 0;
  // Connections to the core's API for the statistics channel; null: the
  // command-line client (RunCore) only.
  virtual xray::StreamConnector* StatsConnector() { return nullptr; }
  // ProbeProxyDelay through 127.0.0.1:port.
  virtual int ProbeProxyDelay(std::uint16_t socks_port, const std::string& url) = 0;
};

}  // namespace norvane::proxy
