#pragma once
// The user side of the tunnel pipe: finds the NorvaneTunnel service, starts it
// (or restarts it when its pipe is dead) and performs the four requests. Every
// operation is static; the only state is one process-wide lock that serialises
// the process's exchanges. Failures are logged to the tunnel log and, where the
// caller passes one, described in an error text.

#include <cstdint>
#include <string>
#include <string_view>

#include "ipc/protocol.h"

namespace norvane::ipc {

// Error texts of the client.
inline constexpr char kNotInstalledError[] =
    "Norvane tunnel service is not installed. Reinstall Norvane.";
inline constexpr char kNoManagerError[] = "Cannot open Service Control Manager.";
inline constexpr char kCannotOpenServiceError[] = "Cannot open Norvane tunnel service.";
inline constexpr char kStartServiceError[] = "Failed to start Norvane tunnel service.";
inline constexpr char kStartTimeoutError[] = "Norvane tunnel service did not start in time.";
inline constexpr char kNotRespondingError[] = "Norvane tunnel service is not responding.";
inline constexpr char kIpcFailedError[] = "Tunnel service IPC failed.";

// The client's fixed timings.
inline constexpr std::uint32_t kPipeBudgetMs = 10000;  // wait and open, retries included
inline constexpr int kStartPolls = 40;
inline constexpr int kStopPolls = 20;
inline constexpr std::uint32_t kPollIntervalMs = 250;

class VpnIpcClient {
 public:
  VpnIpcClient() = delete;

  static bool IsServiceInstalled();
  // A start-pending service is not running yet.
  static bool IsServiceRunning();
  // Starts the installed service when it is not running and waits up to 10 s.
  static bool EnsureServiceRunning(std::string* error = nullptr);

  static bool Ping(std::string* error = nullptr);
  static bool Start(std::string_view config, bool proxy_mode, std::string* error = nullptr);
  // Start after making sure the service runs and answers; a rejected start is
  // sent once more.
  static bool StartWithEnsure(std::string_view config, bool proxy_mode,
                              std::string* error = nullptr);
  static bool Stop(std::string* error = nullptr);
  static bool QueryStatus(StatusPayload* status = nullptr, std::string* error = nullptr);
  // The connect's stage and first failure. Asked several times a second by a
  // waiting client, so its exchanges are not logged unless they fail; a service
  // from before the command rejects it with "Unknown command.".
  static bool QueryProgress(ProgressPayload* progress, std::string* error = nullptr);

 private:
  static bool SendRequest(Command command, std::string_view payload, std::string* reply,
                          std::string* error);
  static bool ParseStatusResponse(std::string_view reply, StatusPayload* status,
                                  std::string* error);
  // True, with ConfigTooLargeError's text, when `config` cannot fit a request.
  static bool RefuseOversizedConfig(std::string_view config, std::string* error);
  static void RestartService();
};

}  // namespace norvane::ipc
