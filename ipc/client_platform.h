#pragma once
// What VpnIpcClient asks of the system: the service control manager, the named
// pipe and a clock. The client's decisions are written against these so they run
// natively against fakes; client_platform_win.cpp supplies the real calls.

#include <cstdint>
#include <memory>

#include "ipc/byte_stream.h"
#include "ipc/repeat_log_gate.h"

namespace norvane::ipc {

// System error codes the client's decisions look at (the Win32 values).
inline constexpr std::uint32_t kErrorFileNotFound = 2;
inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorPipeBusy = 231;
inline constexpr std::uint32_t kErrorServiceAlreadyRunning = 1056;
inline constexpr std::uint32_t kErrorServiceDoesNotExist = 1060;

// Service states as the service control manager reports them.
enum class ServiceState : std::uint32_t {
  kStopped = 1,
  kStartPending = 2,
  kStopPending = 3,
  kRunning = 4,
  kContinuePending = 5,
  kPausePending = 6,
  kPaused = 7,
};

struct ServiceStatus {
  ServiceState state = ServiceState::kStopped;
  std::uint32_t process_id = 0;  // 0 while the service has no process
};

// Rights asked for when opening the service (combined with |).
enum ServiceRight : std::uint32_t {
  kServiceQueryStatus = 1,
  kServiceStart = 2,
  kServiceStop = 4,
};

// The tunnel service, opened with some rights; closed with the object.
class ServiceHandle {
 public:
  virtual ~ServiceHandle() = default;
  // False when the query fails.
  virtual bool Query(ServiceStatus* status) = 0;
  // StartServiceW without arguments: 0, or the system error code.
  virtual std::uint32_t Start() = 0;
  // SERVICE_CONTROL_STOP; the result is not looked at.
  virtual void SendStop() = 0;
};

class ServiceManager {
 public:
  enum class OpenFailure {
    kNone,
    kManager,  // the service control manager could not be opened
    kService,  // the manager opened, the service did not (not installed, or no right)
  };
  virtual ~ServiceManager() = default;
  // Opens the manager with the connect right, then the tunnel service with
  // `rights`. Null with `*failure` set when either fails.
  virtual std::unique_ptr<ServiceHandle> OpenTunnelService(std::uint32_t rights,
                                                           OpenFailure* failure) = 0;
};

// One opened client end of the tunnel pipe; closed with the object.
class PipeConnection : public ByteStream {
 public:
  // The process id of the pipe's server end; false when it cannot be read.
  virtual bool ServerProcessId(std::uint32_t* process_id) = 0;
  // Byte read mode; the result is not looked at.
  virtual void SetByteReadMode() = 0;
  // The system's last error code, read right after a failed step.
  virtual std::uint32_t LastError() = 0;
};

class PipeTransport {
 public:
  virtual ~PipeTransport() = default;
  // WaitNamedPipeW on the tunnel pipe: 0 when an instance is free, else the error.
  virtual std::uint32_t Wait(std::uint32_t timeout_ms) = 0;
  // Opens the tunnel pipe for reading and writing data. Null with `*error` set on
  // failure.
  virtual std::unique_ptr<PipeConnection> Open(std::uint32_t* error) = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::uint64_t NowMs() = 0;  // monotonic
  virtual void SleepMs(std::uint32_t ms) = 0;
};

struct ClientPlatform {
  ServiceManager* services;
  PipeTransport* pipe;
  Clock* clock;
  // Answered status requests are logged through this gate (the system's
  // platform has one); null: every request and answer is logged.
  RepeatLogGate* status_log = nullptr;
};

// The platform the client uses: the system's own unless a test installed another.
ClientPlatform CurrentClientPlatform();

// The system's own platform: the real service manager and pipe on Windows;
// elsewhere a system without a service manager, and a steady clock. On Windows
// the service's query handle is kept open between requests (see
// cached_service_manager.h).
ClientPlatform SystemClientPlatform();

// Closes the system platform's kept service handle now, for a program that is
// about to delete or re-create the registration itself.
void ReleaseKeptServiceHandles();

// Installs a platform for its own lifetime (set it up before any client call of
// the scope, tear it down after the last one).
class ScopedClientPlatform {
 public:
  explicit ScopedClientPlatform(const ClientPlatform& platform);
  ~ScopedClientPlatform();
  ScopedClientPlatform(const ScopedClientPlatform&) = delete;
  ScopedClientPlatform& operator=(const ScopedClientPlatform&) = delete;

 private:
  const ClientPlatform* previous_;
  ClientPlatform platform_;
};

}  // namespace norvane::ipc
