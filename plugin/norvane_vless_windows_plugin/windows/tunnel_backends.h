#pragma once
// What the plugin's logic asks of the system, behind two small interfaces so the
// logic runs natively against fakes: the tunnel service (through the pipe client),
// the plugin's own in-process engine, elevation and the SOCKS probe; and the post
// that carries work to the UI thread. engine_backends_win.cpp binds them to the
// real thing.

#include <cstdint>
#include <functional>
#include <string>

#include "ipc/protocol.h"

namespace norvane::plugin {

// Every method may be called from any thread.
class TunnelBackends {
 public:
  virtual ~TunnelBackends() = default;

  // ---- The tunnel service "NorvaneTunnel", over its pipe.
  virtual bool IsServiceInstalled() = 0;
  // Starts the service when needed, then sends the start (StartWithEnsure).
  virtual bool ServiceStart(const std::string& config, bool proxy_mode, std::string* error) = 0;
  virtual bool ServiceStop() = 0;
  virtual bool ServiceQueryStatus(ipc::StatusPayload* status) = 0;

  // ---- The process-wide in-process tunnel controller.
  virtual bool EngineStart(const std::string& config, bool proxy_mode, std::string* error) = 0;
  virtual void EngineStop() = 0;
  virtual void EngineForceCleanup() = 0;
  virtual bool EngineIsTunnelReady() = 0;
  virtual bool EngineIsAdapterPresent() = 0;
  virtual void EngineTrafficStats(std::int64_t& uplink, std::int64_t& downlink) = 0;
  virtual int EngineMeasureDelay(const std::string& test_url) = 0;
  virtual int EngineMeasureConfigDelay(const std::string& config, const std::string& test_url) = 0;
  virtual std::string EngineCoreVersion() = 0;
  // Called on the engine's thread whenever its VPN connect-and-monitor work ends;
  // an empty function removes it. A call already under way may still finish.
  virtual void SetEngineExitCallback(std::function<void()> callback) = 0;
  // Stops the in-process tunnel and releases the process-wide engine objects
  // (they stay usable); the plugin's last call into the engine.
  virtual void ShutdownEngine() = 0;

  // ---- Elevation and the probe through a local SOCKS inbound.
  virtual bool IsProcessElevated() = 0;
  // Starts an elevated instance of the application and asks this one to quit.
  virtual bool RequestElevationRestart() = 0;
  virtual int ProbeSocksDelay(std::uint16_t port, const std::string& test_url) = 0;
};

// Posts the plugin's UI-callback message to a window whose procedure runs on the
// UI thread and hands it to the plugin. Called from any thread.
class UiMessagePoster {
 public:
  enum class Outcome {
    kPosted,
    kNoTarget,  // no window (or no message number) to post to
    kFailed,    // the post itself failed; `error` holds the system's code
  };
  virtual ~UiMessagePoster() = default;
  virtual Outcome Post(std::uint32_t* error) = 0;
};

}  // namespace norvane::plugin
