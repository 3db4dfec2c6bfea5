/*
 * Turns one decoded pipe command into a reply string by calling the tunnel controller. It also
 * serves one whole request from a byte stream: it reads a 4-byte command, then a payload frame,
 * then writes the reply frame. Unknown command numbers get a fixed error reply. ServeRequest logs
 * each command when it arrives. With a QuietLog, though, status and progress lines wait for their
 * answer and are written only when their gate lets them through.
 */
#include "service/dispatch_command.h"

#include "engine/log/tunnel_log.h"
#include "ipc/protocol.h"

namespace norvane::service {
namespace {

std::string StartReply(controller::TunnelController& controller, const std::string& payload) {
  log::WriteTunnelLog("IPC start (payload bytes=" + std::to_string(payload.size()) + ")");
  // An empty payload is refused before decoding, so the controller is never started without a
  // config.
  if (payload.empty()) {
    log::WriteTunnelLog("IPC start failed: missing config");
    return kMissingConfigReply;
  }
  ipc::StartRequest request = ipc::DecodeStartPayload(payload);
  std::string error;
  if (controller.Start(request.config, request.proxy_mode, &error)) {
    log::WriteTunnelLog("IPC start accepted");
    return "OK";
  }
  log::WriteTunnelLog("IPC start failed: " + error);
  // A failure that comes with no reason text still gets a readable message after ERR:.
  return "ERR:" + (error.empty() ? std::string(kStartFailedFallback) : error);
}

// Sets running and tunnel as out-parameters so the gated path in ServeRequest can hand the same
// state to its log gate.
std::string StatusReply(controller::TunnelController& controller, bool* running, bool* tunnel) {
  std::int64_t up = 0;
  std::int64_t down = 0;
  *running = controller.IsRunning();
  *tunnel = controller.IsTunnelReady();
  controller.GetTrafficStats(up, down);
  return ipc::FormatStatusLine(*running, *tunnel, up, down);
}

std::string ProgressReply(controller::TunnelController& controller, std::string* stage) {
  const vpn::ConnectProgress progress = controller.Progress();
  *stage = vpn::ConnectStageWord(progress.stage);
  return ipc::FormatProgressLine(*stage, progress.failure);
}

}  // namespace

bool DispatchCommand(controller::TunnelController& controller, std::uint32_t command,
                     const std::string& payload, std::string& reply) {
  switch (command) {
    case static_cast<std::uint32_t>(ipc::Command::kPing):
      log::WriteTunnelLog("IPC ping");
      reply = "OK";
      break;
    case static_cast<std::uint32_t>(ipc::Command::kStart):
      reply = StartReply(controller, payload);
      break;
    case static_cast<std::uint32_t>(ipc::Command::kStop):
      log::WriteTunnelLog("IPC stop");
      // Stop comes before ForceCleanup, and the tests expect the controller's calls in exactly
      // that order.
      controller.Stop();
      controller.ForceCleanup();
      reply = "OK";
      break;
    case static_cast<std::uint32_t>(ipc::Command::kStatus): {
      bool running = false;
      bool tunnel = false;
      reply = StatusReply(controller, &running, &tunnel);
      break;
    }
    case static_cast<std::uint32_t>(ipc::Command::kProgress): {
      std::string stage;
      reply = ProgressReply(controller, &stage);
      break;
    }
    default:
      reply = kUnknownCommandReply;
      break;
  }
  return true;
}

bool DispatchCommand(std::uint32_t command, const std::string& payload, std::string& reply) {
  return DispatchCommand(controller::TunnelController::Instance(), command, payload, reply);
}

ServeOutcome ServeRequest(ipc::ByteStream& stream, controller::TunnelController& controller,
                          QuietLog* quiet) {
  unsigned char header[4];
  if (!ipc::ReadExact(stream, header, sizeof header)) return ServeOutcome::kNoCommand;
  const std::uint32_t command = ipc::DecodeUint32(header);
  const std::string received = "IPC server command " + std::to_string(command) + " received";
  // A status or progress request's line waits for its answer, which decides
  // whether it is written.
  const bool status = command == static_cast<std::uint32_t>(ipc::Command::kStatus);
  const bool progress = command == static_cast<std::uint32_t>(ipc::Command::kProgress);
  const bool gated = quiet != nullptr && (status || progress);
  // Ungated commands are logged before the payload is read, so a request whose frame then breaks
  // still leaves its arrival line.
  if (!gated) log::WriteTunnelLog(received);
  std::string payload;
  if (!ipc::ReadFrame(stream, &payload)) {
    // A gated request whose frame breaks has no answer to gate on, so its arrival line is written
    // plainly.
    if (gated) log::WriteTunnelLog(received);
    return ServeOutcome::kNoReply;
  }
  std::string reply;
  if (gated && status) {
    bool running = false;
    bool tunnel = false;
    reply = StatusReply(controller, &running, &tunnel);
    if (const auto line = quiet->status.Line(received, ipc::StatusState(running, tunnel))) log::WriteTunnelLog(*line);
  } else if (gated) {
    std::string stage;
    reply = ProgressReply(controller, &stage);
    if (const auto line = quiet->progress.Line(received, "stage=" + stage)) log::WriteTunnelLog(*line);
  } else {
    DispatchCommand(controller, command, payload, reply);
  }
  // The write's result is not checked, so kReplied is returned even when the write fails part way.
  ipc::WriteFrame(stream, reply);
  return ServeOutcome::kReplied;
}

}  // namespace norvane::service
