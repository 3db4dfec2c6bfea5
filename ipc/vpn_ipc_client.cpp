#include "ipc/vpn_ipc_client.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>

#include "engine/log/tunnel_log.h"
#include "ipc/client_platform.h"

namespace norvane::ipc {
namespace {

// While no pipe of the name exists (the service is starting, or between two of
// its instances) the wait fails at once; this is how often it is tried again.
constexpr std::uint32_t kNoPipeRetryMs = 50;

// Process-wide and never destroyed: a detached worker may still hold it while
// the process ends.
std::mutex& RequestMutex() {
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}

void SetError(std::string* error, std::string_view text) {
  if (error) error->assign(text);
}

void Log(const std::string& message) { log::WriteTunnelLog(message); }

bool QueryState(ServiceHandle& service, ServiceState wanted) {
  ServiceStatus status;
  return service.Query(&status) && status.state == wanted;
}

// Polls up to `polls` times for `wanted`, sleeping after each miss.
void PollForState(ServiceHandle& service, Clock& clock, ServiceState wanted, int polls) {
  for (int i = 0; i < polls; ++i) {
    if (QueryState(service, wanted)) return;
    clock.SleepMs(kPollIntervalMs);
  }
}

// Whether a missing pipe may still appear: only while the service has a process
// (starting, running or stopping). A stopped or unknown service creates none, and
// waiting the whole budget for it would hold the caller (the plugin's UI thread
// among them) for 10 s for nothing.
bool PipeMayAppear(const ClientPlatform& platform) {
  ServiceManager::OpenFailure failure = ServiceManager::OpenFailure::kNone;
  std::unique_ptr<ServiceHandle> service =
      platform.services->OpenTunnelService(kServiceQueryStatus, &failure);
  ServiceStatus status;
  return service && service->Query(&status) && status.state != ServiceState::kStopped;
}

// Waits for a free instance and opens it, within one 10 s budget. A busy pipe
// (another client took the instance first) and a missing one (the service is
// starting or restarting) are tried again until the budget is spent, so a
// request that arrives while another client is served is not lost.
std::unique_ptr<PipeConnection> OpenPipe(const ClientPlatform& platform, const std::string& name,
                                         std::string* error) {
  Clock& clock = *platform.clock;
  const std::uint64_t deadline = clock.NowMs() + kPipeBudgetMs;
  for (;;) {
    const std::uint64_t now = clock.NowMs();
    const auto left = static_cast<std::uint32_t>(now < deadline ? deadline - now : 0);
    // A wait of 0 ms would mean the pipe's default time-out.
    std::uint32_t code = platform.pipe->Wait(std::max<std::uint32_t>(left, 1));
    const bool waited = code == 0;
    if (waited) {
      std::unique_ptr<PipeConnection> pipe = platform.pipe->Open(&code);
      if (pipe) return pipe;
    }
    const bool retry = clock.NowMs() < deadline &&
                       (code == kErrorPipeBusy ||
                        (code == kErrorFileNotFound && PipeMayAppear(platform)));
    if (!retry) {
      if (!waited) {
        Log("IPC client " + name + " WaitNamedPipe failed: " + std::to_string(code));
        SetError(error, kNotRespondingError);
      } else {
        Log("IPC client " + name + " CreateFile failed: " + std::to_string(code));
        SetError(error,
                 "Cannot connect to Norvane tunnel service (error " + std::to_string(code) + ").");
      }
      return nullptr;
    }
    if (code == kErrorFileNotFound) {
      const std::uint64_t after = clock.NowMs();
      if (after < deadline) {
        clock.SleepMs(
            static_cast<std::uint32_t>(std::min<std::uint64_t>(kNoPipeRetryMs, deadline - after)));
      }
    }
  }
}

// The pipe carries whole configurations, so nothing is written before it is
// certain that the process serving it is the service the manager started: any
// process can create a pipe of that name while the service is not holding it.
bool ServedByTheService(const ClientPlatform& platform, PipeConnection& pipe,
                        const std::string& name) {
  std::uint32_t server_pid = 0;
  if (!pipe.ServerProcessId(&server_pid)) {
    Log("IPC client " + name + " refused: pipe server process unknown (error " +
        std::to_string(pipe.LastError()) + ")");
    return false;
  }
  ServiceStatus status;
  ServiceManager::OpenFailure failure = ServiceManager::OpenFailure::kNone;
  std::unique_ptr<ServiceHandle> service =
      platform.services->OpenTunnelService(kServiceQueryStatus, &failure);
  if (!service || !service->Query(&status)) status.process_id = 0;
  if (status.process_id != 0 && status.process_id == server_pid) return true;
  Log("IPC client " + name + " refused: pipe server pid " + std::to_string(server_pid) +
      " is not the NorvaneTunnel service (service pid " + std::to_string(status.process_id) + ")");
  return false;
}

// Ping, start and stop want a reply beginning with "OK". The service never sends
// anything else that is not a rejection; should it, the reply becomes the error
// text, as for a status reply, so the caller has something to show.
bool ExpectOk(bool sent, const std::string& reply, std::string* error) {
  if (!sent) return false;
  if (IsOkReply(reply)) return true;
  SetError(error, reply);
  return false;
}

bool Exchange(Command command, std::string_view payload, std::string* reply, std::string* error, bool quiet) {
  std::lock_guard<std::mutex> lock(RequestMutex());
  const ClientPlatform platform = CurrentClientPlatform();
  const auto value = static_cast<std::uint32_t>(command);
  const std::string name = CommandName(value);
  if (quiet) {
    // The caller logs the answer; failures below are logged as ever.
  } else if (command == Command::kStart) {
    Log("IPC client start request (payload bytes=" + std::to_string(payload.size()) + ")");
  } else {
    Log("IPC client " + name + " request");
  }

  std::unique_ptr<PipeConnection> pipe = OpenPipe(platform, name, error);
  if (!pipe) return false;
  if (!ServedByTheService(platform, *pipe, name)) {
    SetError(error, kIpcFailedError);
    return false;
  }
  pipe->SetByteReadMode();
  std::string answer;
  const bool exchanged = WriteRequest(*pipe, value, payload) && ReadFrame(*pipe, &answer);
  const std::uint32_t code = exchanged ? 0 : pipe->LastError();
  pipe.reset();
  if (!exchanged) {
    Log("IPC client " + name + " transport failed: " + std::to_string(code));
    SetError(error, kIpcFailedError);
    return false;
  }

  std::string rejection;
  if (IsRejection(answer, &rejection)) {
    Log("IPC client " + name + " rejected: " + rejection);
    SetError(error, rejection);
    return false;
  }
  if (reply) *reply = std::move(answer);
  if (!quiet) Log("IPC client " + name + " ok");
  return true;
}

}  // namespace

bool VpnIpcClient::IsServiceInstalled() {
  ServiceManager::OpenFailure failure = ServiceManager::OpenFailure::kNone;
  return CurrentClientPlatform().services->OpenTunnelService(kServiceQueryStatus, &failure) !=
         nullptr;
}

bool VpnIpcClient::IsServiceRunning() {
  ServiceManager::OpenFailure failure = ServiceManager::OpenFailure::kNone;
  std::unique_ptr<ServiceHandle> service =
      CurrentClientPlatform().services->OpenTunnelService(kServiceQueryStatus, &failure);
  return service && QueryState(*service, ServiceState::kRunning);
}

bool VpnIpcClient::EnsureServiceRunning(std::string* error) {
  if (!IsServiceInstalled()) {
    SetError(error, kNotInstalledError);
    return false;
  }
  if (IsServiceRunning()) return true;
  const ClientPlatform platform = CurrentClientPlatform();
  {
    ServiceManager::OpenFailure failure = ServiceManager::OpenFailure::kNone;
    std::unique_ptr<ServiceHandle> service =
        platform.services->OpenTunnelService(kServiceStart | kServiceQueryStatus, &failure);
    if (!service) {
      SetError(error, failure == ServiceManager::OpenFailure::kManager ? kNoManagerError
                                                                       : kCannotOpenServiceError);
      return false;
    }
    const std::uint32_t code = service->Start();
    if (code != 0 && code != kErrorServiceAlreadyRunning) {
      SetError(error, kStartServiceError);
      return false;
    }
    PollForState(*service, *platform.clock, ServiceState::kRunning, kStartPolls);
  }
  if (IsServiceRunning()) return true;
  SetError(error, kStartTimeoutError);
  return false;
}

bool VpnIpcClient::SendRequest(Command command, std::string_view payload, std::string* reply,
                               std::string* error) {
  return Exchange(command, payload, reply, error, false);
}

bool VpnIpcClient::RefuseOversizedConfig(std::string_view config, std::string* error) {
  const std::string refusal = ConfigTooLargeError(config.size());
  if (refusal.empty()) return false;
  Log("IPC client start refused: configuration of " + std::to_string(config.size()) +
      " bytes does not fit a request");
  SetError(error, refusal);
  return true;
}

bool VpnIpcClient::ParseStatusResponse(std::string_view reply, StatusPayload* status,
                                       std::string* error) {
  return ipc::ParseStatusResponse(reply, status, error);
}

bool VpnIpcClient::Ping(std::string* error) {
  std::string reply;
  return ExpectOk(SendRequest(Command::kPing, {}, &reply, error), reply, error);
}

bool VpnIpcClient::Stop(std::string* error) {
  std::string reply;
  return ExpectOk(SendRequest(Command::kStop, {}, &reply, error), reply, error);
}

bool VpnIpcClient::Start(std::string_view config, bool proxy_mode, std::string* error) {
  if (RefuseOversizedConfig(config, error)) return false;
  std::string reply;
  return ExpectOk(
      SendRequest(Command::kStart, EncodeStartPayload(proxy_mode, config), &reply, error), reply,
      error);
}

bool VpnIpcClient::QueryStatus(StatusPayload* status, std::string* error) {
  RepeatLogGate* gate = CurrentClientPlatform().status_log;
  std::string reply;
  if (!Exchange(Command::kStatus, {}, &reply, error, gate != nullptr)) return false;
  StatusPayload parsed;
  if (!ParseStatusResponse(reply, &parsed, error)) {
    if (gate != nullptr) Log("IPC client status answer not understood: " + reply.substr(0, 200));
    return false;
  }
  if (gate != nullptr) {
    if (auto line = gate->Line("IPC client status ok", StatusState(parsed.running, parsed.tunnel))) Log(*line);
  }
  if (status != nullptr) *status = parsed;
  return true;
}

bool VpnIpcClient::QueryProgress(ProgressPayload* progress, std::string* error) {
  std::string reply;
  if (!Exchange(Command::kProgress, {}, &reply, error, true)) return false;
  if (ParseProgressResponse(reply, progress, error)) return true;
  Log("IPC client progress answer not understood: " + reply.substr(0, 200));
  return false;
}

void VpnIpcClient::RestartService() {
  const ClientPlatform platform = CurrentClientPlatform();
  ServiceManager::OpenFailure failure = ServiceManager::OpenFailure::kNone;
  std::unique_ptr<ServiceHandle> service = platform.services->OpenTunnelService(
      kServiceStop | kServiceStart | kServiceQueryStatus, &failure);
  if (!service) return;
  service->SendStop();
  PollForState(*service, *platform.clock, ServiceState::kStopped, kStopPolls);
  service->Start();
  PollForState(*service, *platform.clock, ServiceState::kRunning, kStartPolls);
}

bool VpnIpcClient::StartWithEnsure(std::string_view config, bool proxy_mode, std::string* error) {
  std::string local;
  std::string& text = error ? *error : local;

  // Before the service is started or anything is sent: the service could only
  // drop the request, and the caller would hear of a failed transport.
  if (RefuseOversizedConfig(config, &text)) return false;
  if (!IsServiceInstalled()) {
    text = kNotInstalledError;
    Log("IPC client start blocked: tunnel service not installed");
    return false;
  }
  if (IsServiceRunning()) {
    std::string ping_error;
    if (!Ping(&ping_error)) {
      Log("IPC client start: service running but pipe dead, restarting: " + ping_error);
      RestartService();
      if (!EnsureServiceRunning(&text)) return false;
    }
  } else {
    Log("IPC client start: tunnel service stopped, starting service");
    if (!EnsureServiceRunning(&text)) return false;
  }

  if (Start(config, proxy_mode, &text)) return true;
  Log("IPC client start failed, retrying once: " + text);
  if (!EnsureServiceRunning(&text)) return false;
  return Start(config, proxy_mode, &text);
}

}  // namespace norvane::ipc
