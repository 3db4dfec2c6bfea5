#pragma once
// What the service does with one decoded request, and the serving of one request
// over any byte stream (the named pipe in production, memory in tests).

#include <cstdint>
#include <string>

#include "engine/controller/tunnel_controller.h"
#include "ipc/byte_stream.h"
#include "ipc/repeat_log_gate.h"

namespace norvane::service {

inline constexpr char kMissingConfigReply[] = "ERR:Missing VPN config.";
inline constexpr char kUnknownCommandReply[] = "ERR:Unknown command.";
inline constexpr char kStartFailedFallback[] = "Could not start VPN.";

// Runs one command against the controller and produces its reply. Always true.
bool DispatchCommand(controller::TunnelController& controller, std::uint32_t command,
                     const std::string& payload, std::string& reply);
// The same against the process-wide controller.
bool DispatchCommand(std::uint32_t command, const std::string& payload, std::string& reply);

enum class ServeOutcome {
  kNoCommand,  // the 4-byte command could not be read: nothing logged, nothing sent
  kNoReply,    // the payload frame was broken or too long: no reply
  kReplied,    // a reply was written (or its write failed part way)
};

// The gates for the requests a client repeats while it watches: status (a UI all
// day) and progress (norvanectl while it connects). One gate each, since each
// gate lets a line through whenever its state differs from the last one.
struct QuietLog {
  ipc::RepeatLogGate status;
  ipc::RepeatLogGate progress;
};

// Reads one request from the stream, logs "IPC server command N received",
// dispatches it and writes the reply frame. With `quiet`, an answered status or
// progress request is logged only as its gate decides, after its answer:
// "IPC server command 4 received (running=R tunnel=T[; N more since the last line])",
// "IPC server command 5 received (stage=S[; N more since the last line])".
ServeOutcome ServeRequest(ipc::ByteStream& stream, controller::TunnelController& controller,
                          QuietLog* quiet = nullptr);

}  // namespace norvane::service
