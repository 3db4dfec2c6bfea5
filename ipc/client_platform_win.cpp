// The client's system calls on Windows: the service control manager for
// "NorvaneTunnel" and the client end of its pipe.
#include <windows.h>

#include <memory>

#include "engine/names.h"
#include "engine/win32/scoped_handle.h"
#include "ipc/client_platform.h"

namespace norvane::ipc {
namespace {

struct ServiceHandleTraits {
  using Handle = SC_HANDLE;
  static Handle Null() { return nullptr; }
  static bool IsValid(Handle h) { return h != nullptr; }
  static void Close(Handle h) { ::CloseServiceHandle(h); }
};
using ScopedServiceHandle = win32::ScopedHandle<ServiceHandleTraits>;

DWORD AccessFor(std::uint32_t rights) {
  DWORD access = 0;
  if (rights & kServiceQueryStatus) access |= SERVICE_QUERY_STATUS;
  if (rights & kServiceStart) access |= SERVICE_START;
  if (rights & kServiceStop) access |= SERVICE_STOP;
  return access;
}

class WindowsService final : public ServiceHandle {
 public:
  WindowsService(ScopedServiceHandle manager, ScopedServiceHandle service)
      : manager_(std::move(manager)), service_(std::move(service)) {}

  bool Query(ServiceStatus* status) override {
    SERVICE_STATUS_PROCESS process{};
    DWORD needed = 0;
    if (!::QueryServiceStatusEx(service_.Get(), SC_STATUS_PROCESS_INFO,
                                reinterpret_cast<BYTE*>(&process), sizeof process, &needed)) {
      return false;
    }
    status->state = static_cast<ServiceState>(process.dwCurrentState);
    status->process_id = process.dwProcessId;
    return true;
  }

  std::uint32_t Start() override {
    return ::StartServiceW(service_.Get(), 0, nullptr) ? 0 : ::GetLastError();
  }

  void SendStop() override {
    SERVICE_STATUS status{};
    ::ControlService(service_.Get(), SERVICE_CONTROL_STOP, &status);
  }

 private:
  ScopedServiceHandle manager_;
  ScopedServiceHandle service_;
};

class WindowsServiceManager final : public ServiceManager {
 public:
  std::unique_ptr<ServiceHandle> OpenTunnelService(std::uint32_t rights,
                                                   OpenFailure* failure) override {
    ScopedServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager) {
      *failure = OpenFailure::kManager;
      return nullptr;
    }
    ScopedServiceHandle service(
        ::OpenServiceW(manager.Get(), names::kServiceNameW, AccessFor(rights)));
    if (!service) {
      *failure = OpenFailure::kService;
      return nullptr;
    }
    *failure = OpenFailure::kNone;
    return std::make_unique<WindowsService>(std::move(manager), std::move(service));
  }
};

class WindowsPipeConnection final : public PipeConnection {
 public:
  explicit WindowsPipeConnection(HANDLE pipe) : pipe_(pipe) {}

  bool Read(void* buffer, std::uint32_t size, std::uint32_t* read) override {
    DWORD got = 0;
    const BOOL ok = ::ReadFile(pipe_.Get(), buffer, size, &got, nullptr);
    *read = got;
    return ok != FALSE;
  }
  bool Write(const void* data, std::uint32_t size, std::uint32_t* written) override {
    DWORD put = 0;
    const BOOL ok = ::WriteFile(pipe_.Get(), data, size, &put, nullptr);
    *written = put;
    return ok != FALSE;
  }
  bool ServerProcessId(std::uint32_t* process_id) override {
    ULONG pid = 0;
    if (!::GetNamedPipeServerProcessId(pipe_.Get(), &pid)) return false;
    *process_id = pid;
    return true;
  }
  void SetByteReadMode() override {
    DWORD mode = PIPE_READMODE_BYTE;
    ::SetNamedPipeHandleState(pipe_.Get(), &mode, nullptr, nullptr);
  }
  std::uint32_t LastError() override { return ::GetLastError(); }

 private:
  win32::UniqueHandle pipe_;
};

class WindowsPipe final : public PipeTransport {
 public:
  std::uint32_t Wait(std::uint32_t timeout_ms) override {
    return ::WaitNamedPipeW(names::kPipeNameW, timeout_ms) ? 0 : ::GetLastError();
  }

  std::unique_ptr<PipeConnection> Open(std::uint32_t* error) override {
    // Reading and writing data, and the attributes for the read mode, but not
    // GENERIC_WRITE: on a pipe that would also ask for the right to create
    // instances, which the service grants only to itself and administrators.
    // Identification level only, so whatever serves the pipe cannot act as us.
    HANDLE pipe = ::CreateFileW(
        names::kPipeNameW, GENERIC_READ | FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES, 0, nullptr,
        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
        nullptr);
    if (pipe == INVALID_HANDLE_VALUE) {
      *error = ::GetLastError();
      return nullptr;
    }
    return std::make_unique<WindowsPipeConnection>(pipe);
  }
};

class TickClock final : public Clock {
 public:
  std::uint64_t NowMs() override { return ::GetTickCount64(); }
  void SleepMs(std::uint32_t ms) override { ::Sleep(ms); }
};

}  // namespace

ClientPlatform SystemClientPlatform() {
  // Never destroyed: a detached worker may use them while the process ends.
  static WindowsServiceManager* services = new WindowsServiceManager;
  static WindowsPipe* pipe = new WindowsPipe;
  static TickClock* clock = new TickClock;
  return {services, pipe, clock};
}

}  // namespace norvane::ipc
