// The client's system calls on Windows: the service control manager for
// "NorvaneTunnel" and the client end of its pipe.
#include <windows.h>

#include <memory>
#include <mutex>
#include <utility>

#include "engine/names.h"
#include "engine/win32/scoped_handle.h"
#include "ipc/cached_service_manager.h"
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
  explicit WindowsService(ScopedServiceHandle service) : service_(std::move(service)) {}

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
  ScopedServiceHandle service_;
};

// The service manager's handle stays open for the process's life: it holds no
// registration, and opening it costs more than the status query it is for. A
// handle that went bad (the manager restarted) is replaced once.
class WindowsServiceManager final : public ServiceManager {
 public:
  std::unique_ptr<ServiceHandle> OpenTunnelService(std::uint32_t rights,
                                                   OpenFailure* failure) override {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!manager_) manager_.Reset(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
      if (!manager_) {
        *failure = OpenFailure::kManager;
        return nullptr;
      }
      ScopedServiceHandle service(
          ::OpenServiceW(manager_.Get(), names::kServiceNameW, AccessFor(rights)));
      if (service) {
        *failure = OpenFailure::kNone;
        return std::make_unique<WindowsService>(std::move(service));
      }
      if (::GetLastError() != ERROR_INVALID_HANDLE) break;
      manager_.Reset();
    }
    *failure = OpenFailure::kService;
    return nullptr;
  }

 private:
  std::mutex mutex_;
  ScopedServiceHandle manager_;
};

// Lets the kept service handle go once it has been idle; a thread-pool timer, so
// no thread of ours waits for it. The timer lives as long as the process.
class ThreadPoolIdleTimer final : public IdleTimer {
 public:
  void Bind(CachedServiceManager* cache) {
    timer_ = ::CreateThreadpoolTimer(&ThreadPoolIdleTimer::Fire, cache, nullptr);
  }
  void Arm(std::uint32_t ms) override {
    if (timer_ == nullptr) return;  // then handles are let go only by what the queries see
    // Relative due time in 100 ns units; one shot, a little slack for the pool.
    ULARGE_INTEGER due;
    due.QuadPart = static_cast<ULONGLONG>(-static_cast<LONGLONG>(ms) * 10000);
    FILETIME when;
    when.dwLowDateTime = due.LowPart;
    when.dwHighDateTime = due.HighPart;
    ::SetThreadpoolTimer(timer_, &when, 0, 100);
  }

 private:
  static void CALLBACK Fire(PTP_CALLBACK_INSTANCE, PVOID context, PTP_TIMER) {
    static_cast<CachedServiceManager*>(context)->ReleaseIfIdle();
  }

  PTP_TIMER timer_ = nullptr;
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

// Long enough to span the one-second status polls of the plugin and of
// norvanectl status --watch.
constexpr std::uint32_t kKeepIdleMs = 3000;

struct SystemPlatform {
  SystemPlatform() : cache(services, clock, timer, kKeepIdleMs) { timer.Bind(&cache); }
  WindowsServiceManager services;
  TickClock clock;
  ThreadPoolIdleTimer timer;
  CachedServiceManager cache;
  WindowsPipe pipe;
};

SystemPlatform& TheSystemPlatform() {
  // Never destroyed: a detached worker may use it while the process ends, and the
  // idle timer may still fire.
  static SystemPlatform* platform = new SystemPlatform;
  return *platform;
}

}  // namespace

ClientPlatform SystemClientPlatform() {
  SystemPlatform& platform = TheSystemPlatform();
  // A UI polls the status once a second all day: its lines go through a gate.
  static RepeatLogGate status_log(RepeatLogGate::Repeat::kChangesOnly);
  return {&platform.cache, &platform.pipe, &platform.clock, &status_log};
}

void ReleaseKeptServiceHandles() { TheSystemPlatform().cache.Release(); }

}  // namespace norvane::ipc
