#pragma once
// How far a VPN connect has come and, when it gave up, why: the status answer
// carries it, so that a client can show the stages and the reason (norvanectl's
// connect does).

#include <string>

namespace norvane::vpn {

enum class ConnectStage {
  kIdle,      // no session yet
  kStarting,  // accepted; the worker prepares the core's configuration
  kCore,      // the core starts
  kAdapter,   // tun2socks starts and the adapter comes up
  kRoutes,    // the server, bypass and default routes
  kReady,     // the tunnel carries traffic
  kFailed,    // the session gave up or ended by itself (see the failure)
  kStopped,   // ended on request
};

// One word on the pipe.
inline const char* ConnectStageWord(ConnectStage stage) {
  switch (stage) {
    case ConnectStage::kIdle: return "idle";
    case ConnectStage::kStarting: return "starting";
    case ConnectStage::kCore: return "core";
    case ConnectStage::kAdapter: return "adapter";
    case ConnectStage::kRoutes: return "routes";
    case ConnectStage::kReady: return "ready";
    case ConnectStage::kFailed: return "failed";
    case ConnectStage::kStopped: return "stopped";
  }
  return "idle";
}

struct ConnectProgress {
  ConnectStage stage = ConnectStage::kIdle;
  std::string failure;  // the first reason the session gave, when it failed
};

}  // namespace norvane::vpn
