#include "service/pipe_server_win.h"

#include <sddl.h>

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

constexpr wchar_t kPipeSecurity[] = L"O:BAG:BAD:(A;;GA;;;SY)(A;;GRGW;;;BU)(A;;GRGW;;;AU)";
constexpr DWORD kPipeBufferBytes = 1048576;
constexpr DWORD kFirstPathBuffer = 1024;
constexpr DWORD kLastPathBuffer = 32768;

// The pipe's security descriptor, converted once for the server's life (the text
// is fixed); null means default security.
class PipeSecurity {
 public:
  PipeSecurity() {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::ConvertStringSecurityDescriptorToSecurityDescriptorW(kPipeSecurity, SDDL_REVISION_1,
                                                               &descriptor, nullptr)) {
      descriptor_.Reset(descriptor);
    }
    attributes_.lpSecurityDescriptor = descriptor_.Get();
  }
  SECURITY_ATTRIBUTES* Attributes() { return descriptor_ ? &attributes_ : nullptr; }

 private:
  win32::ScopedLocalMemory descriptor_;
  SECURITY_ATTRIBUTES attributes_{sizeof attributes_, nullptr, FALSE};
};

// Creates one instance of the pipe; an empty owner with the error on failure.
win32::UniqueHandle CreatePipeInstance(PipeSecurity& security, DWORD* error) {
  // Overlapped so that reads and writes of a served client can be bounded.
  win32::UniqueHandle pipe(::CreateNamedPipeW(names::kPipeNameW, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                              0, PIPE_UNLIMITED_INSTANCES, kPipeBufferBytes,
                                              kPipeBufferBytes, 0, security.Attributes()));
  *error = ::GetLastError();
  return pipe;
}

// Waits, without a time-out, for a client to connect.
bool WaitForClient(HANDLE pipe, HANDLE event) {
  ::ResetEvent(event);
  OVERLAPPED overlapped{};
  overlapped.hEvent = event;
  if (::ConnectNamedPipe(pipe, &overlapped)) return true;
  const DWORD error = ::GetLastError();
  if (error == ERROR_PIPE_CONNECTED) return true;
  if (error != ERROR_IO_PENDING) return false;
  DWORD unused = 0;
  return ::GetOverlappedResult(pipe, &overlapped, &unused, TRUE) != FALSE;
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

namespace {

void Serve(win32::UniqueHandle pipe, ipc::TimedPipeByteStream& stream) {
  if (VerifyCaller(pipe.Get())) {
    const ServeOutcome outcome = ServeRequest(stream, controller::TunnelController::Instance());
    if (outcome == ServeOutcome::kReplied) AwaitReplyPickup(stream);
  }
  ::DisconnectNamedPipe(pipe.Get());
}

}  // namespace

void HandleConnection(win32::UniqueHandle pipe) {
  ipc::TimedPipeByteStream stream(pipe.Get(), kRequestReadBudgetMs, kReplyWriteTimeoutMs);
  Serve(std::move(pipe), stream);
}

void RunPipeServer(std::atomic<bool>* stop_requested) {
  PipeSecurity security;
  // One event for every wait of the loop, rather than two made per connection.
  win32::UniqueHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  while (!stop_requested->load()) {
    if (!event) {
      event.Reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
      if (!event) {
        ::Sleep(500);
        continue;
      }
    }
    DWORD error = 0;
    win32::UniqueHandle pipe = CreatePipeInstance(security, &error);
    if (!pipe) {
      log::WriteTunnelLog("CreateNamedPipe failed: " + std::to_string(error));
      ::Sleep(500);
      continue;
    }
    if (!WaitForClient(pipe.Get(), event.Get())) {
      pipe.Reset();
      ::Sleep(100);
      continue;
    }
    ipc::TimedPipeByteStream stream(pipe.Get(), event.Get(), kRequestReadBudgetMs,
                                    kReplyWriteTimeoutMs);
    Serve(std::move(pipe), stream);
  }
}

void WakePipeServer() {
  for (int attempt = 0; attempt < 20; ++attempt) {
    const win32::UniqueHandle pipe(::CreateFileW(names::kPipeNameW, GENERIC_READ | GENERIC_WRITE,
                                                 0, nullptr, OPEN_EXISTING, 0, nullptr));
    if (pipe) return;
    if (::GetLastError() == ERROR_PIPE_BUSY) return;
    ::Sleep(50);
  }
}

}  // namespace norvane::service
