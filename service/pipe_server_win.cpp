#include "service/pipe_server_win.h"

#include <sddl.h>

#include <cstdint>
#include <string>
#include <utility>

#include "engine/controller/tunnel_controller.h"
#include "engine/log/tunnel_log.h"
#include "engine/names.h"
#include "engine/win32/scoped_handle.h"
#include "ipc/pipe_byte_stream_win.h"
#include "service/caller_directory.h"
#include "service/dispatch_command.h"

namespace norvane::service {
namespace {

// Full access for the system and administrators. Users and authenticated users
// get what a client needs, FILE_GENERIC_READ | FILE_GENERIC_WRITE without
// FILE_CREATE_PIPE_INSTANCE (0x4, the pipe's meaning of FILE_APPEND_DATA): with
// it any user could add an instance of this name and receive the next client's
// request, configuration and credentials included.
constexpr wchar_t kPipeSecurity[] =
    L"O:BAG:BAD:(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x12019b;;;BU)(A;;0x12019b;;;AU)";
constexpr DWORD kPipeBufferBytes = 1048576;
constexpr DWORD kFirstPathBuffer = 1024;
constexpr DWORD kLastPathBuffer = 32768;
// A connect that fails this many times in a row gets a fresh instance.
constexpr int kConnectFailuresBeforeRecreate = 10;

// The pipe's security descriptor, converted once for the process's life (the
// text is fixed); null means default security.
SECURITY_ATTRIBUTES* PipeSecurity() {
  static SECURITY_ATTRIBUTES* attributes = []() -> SECURITY_ATTRIBUTES* {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(kPipeSecurity, SDDL_REVISION_1,
                                                                &descriptor, nullptr)) {
      return nullptr;
    }
    return new SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
  }();
  return attributes;
}

// Waits, without a time-out, for a client to connect: 0 once one is connected,
// else the system error.
DWORD WaitForClient(HANDLE pipe, HANDLE event) {
  ::ResetEvent(event);
  OVERLAPPED overlapped{};
  overlapped.hEvent = event;
  if (::ConnectNamedPipe(pipe, &overlapped)) return 0;
  const DWORD error = ::GetLastError();
  if (error == ERROR_PIPE_CONNECTED) return 0;
  if (error != ERROR_IO_PENDING) return error;
  DWORD unused = 0;
  return ::GetOverlappedResult(pipe, &overlapped, &unused, TRUE) ? 0 : ::GetLastError();
}

// Gives the client time to read the reply: it closes its end once it has read it.
// Replaces an unbounded FlushFileBuffers, which a client that never reads would
// hold forever.
void AwaitReplyPickup(ipc::TimedPipeByteStream& stream) {
  const ULONGLONG deadline = ::GetTickCount64() + kReplyPickupTimeoutMs;
  char scratch[4096];
  for (;;) {
    const ULONGLONG now = ::GetTickCount64();
    if (now >= deadline) return;
    std::uint32_t got = 0;
    if (!stream.ReadFor(scratch, sizeof scratch, &got, static_cast<DWORD>(deadline - now)) ||
        got == 0) {
      return;
    }
  }
}

std::wstring ImagePathOf(HANDLE process, bool* ok) {
  *ok = false;
  for (DWORD capacity = kFirstPathBuffer;; capacity *= 2) {
    std::wstring buffer(capacity, L'\0');
    DWORD size = capacity;
    if (::QueryFullProcessImageNameW(process, 0, buffer.data(), &size)) {
      buffer.resize(size);
      *ok = true;
      return buffer;
    }
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || capacity >= kLastPathBuffer) return {};
  }
}

}  // namespace

std::wstring GetInstallDirectory() {
  for (DWORD capacity = kFirstPathBuffer;; capacity *= 2) {
    std::wstring buffer(capacity, L'\0');
    const DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), capacity);
    if (length == 0) return {};
    if (length + 2 <= capacity) {
      buffer.resize(length);
      return DirectoryOf(buffer);
    }
    if (capacity >= kLastPathBuffer) return {};
  }
}

bool VerifyCaller(HANDLE pipe) {
  ULONG pid = 0;
  if (!::GetNamedPipeClientProcessId(pipe, &pid) || pid == 0) {
    log::WriteTunnelLog("IPC reject: caller pid unavailable");
    return false;
  }
  std::wstring image;
  bool have_path = false;
  {
    win32::UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process) {
      log::WriteTunnelLog("IPC reject: OpenProcess failed for pid " + std::to_string(pid));
      return false;
    }
    image = ImagePathOf(process.Get(), &have_path);
  }
  if (!have_path) {
    log::WriteTunnelLog("IPC reject: caller image path unavailable");
    return false;
  }
  const std::wstring install = GetInstallDirectory();
  if (install.empty()) {
    log::WriteTunnelLog("IPC reject: install directory unknown");
    return false;
  }
  switch (PlaceOfCaller(image, install)) {
    case CallerPlace::kInstallDirectory:
      return true;
    case CallerPlace::kMalformedPath:
      log::WriteTunnelLog("IPC reject: malformed caller path");
      return false;
    case CallerPlace::kOutside:
      break;
  }
  log::WriteTunnelLog("IPC reject: caller outside install directory");
  return false;
}

win32::UniqueHandle CreatePipeInstance(DWORD* error) {
  // Overlapped so that reads and writes of a served client can be bounded. One
  // instance, created as the first: a name that another process holds already
  // makes this fail instead of serving beside it. Remote clients are refused,
  // since the caller check trusts the client's process id, which for a remote
  // client is a number from the other machine.
  win32::UniqueHandle pipe(::CreateNamedPipeW(
      names::kPipeNameW, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
      kPipeBufferBytes, kPipeBufferBytes, 0, PipeSecurity()));
  if (!pipe) {
    *error = ::GetLastError();
    return pipe;
  }
  // Where the first-instance flag is not honoured (Wine), an instance added to a
  // pipe someone else created succeeds; ours must then be the only one.
  DWORD instances = 0;
  if (::GetNamedPipeHandleStateW(pipe.Get(), nullptr, &instances, nullptr, nullptr, nullptr, 0) &&
      instances != 1) {
    *error = ERROR_PIPE_BUSY;
    return {};
  }
  *error = 0;
  return pipe;
}

bool IsPipeNameTaken(DWORD error) {
  return error == ERROR_ACCESS_DENIED || error == ERROR_PIPE_BUSY;
}

namespace {

// Serves or refuses the connected client, then disconnects it; the instance
// stays open for the next one.
void Serve(HANDLE pipe, ipc::TimedPipeByteStream& stream) {
  // Only the pipe thread serves, one client at a time.
  static QuietLog quiet_log;
  if (VerifyCaller(pipe)) {
    const ServeOutcome outcome = ServeRequest(stream, controller::TunnelController::Instance(), &quiet_log);
    if (outcome == ServeOutcome::kReplied) AwaitReplyPickup(stream);
  }
  ::DisconnectNamedPipe(pipe);
}

}  // namespace

void RunPipeServer(std::atomic<bool>* stop_requested, win32::UniqueHandle pipe) {
  // One event for every wait of the loop, rather than two made per connection.
  win32::UniqueHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  int failed_connects = 0;
  while (!stop_requested->load()) {
    if (!event) {
      event.Reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
      if (!event) {
        ::Sleep(500);
        continue;
      }
    }
    if (!pipe) {
      DWORD error = 0;
      pipe = CreatePipeInstance(&error);
      if (!pipe) {
        log::WriteTunnelLog("CreateNamedPipe failed: " + std::to_string(error));
        if (IsPipeNameTaken(error)) {
          log::WriteTunnelLog(
              "IPC server: pipe name held by another process; not serving beside it");
        }
        ::Sleep(500);
        continue;
      }
    }
    const DWORD error = WaitForClient(pipe.Get(), event.Get());
    if (error == ERROR_NO_DATA) {
      // The client came and went before it was seen: nothing to serve.
      ::DisconnectNamedPipe(pipe.Get());
      continue;
    }
    if (error != 0) {
      ::DisconnectNamedPipe(pipe.Get());
      if (++failed_connects >= kConnectFailuresBeforeRecreate) {
        pipe.Reset();
        failed_connects = 0;
      }
      ::Sleep(100);
      continue;
    }
    failed_connects = 0;
    ipc::TimedPipeByteStream stream(pipe.Get(), event.Get(), kRequestReadBudgetMs,
                                    kReplyWriteTimeoutMs);
    Serve(pipe.Get(), stream);
  }
}

bool WakePipeServer() {
  // The access a client asks for: GENERIC_WRITE would include creating instances,
  // which users are not granted (console mode may run as one).
  for (int attempt = 0; attempt < 20; ++attempt) {
    const win32::UniqueHandle pipe(
        ::CreateFileW(names::kPipeNameW, GENERIC_READ | FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES, 0,
                      nullptr, OPEN_EXISTING, 0, nullptr));
    if (pipe) return true;
    if (::GetLastError() == ERROR_PIPE_BUSY) {
      // Busy is a client being served, or the instance between a disconnect and
      // its next listen, after the server already read the stop flag: the wait
      // returns as soon as it listens, so that connect is not missed.
      ::WaitNamedPipeW(names::kPipeNameW, 50);
      continue;
    }
    ::Sleep(50);
  }
  return false;
}

}  // namespace norvane::service
