#include "service/pipe_server_win.h"

#include <sddl.h>

#include <string>

#include "engine/tunnel_controller.h"
#include "engine/tunnel_log.h"
#include "engine/win32/unique_handle.h"
#include "ipc/pipe_byte_stream_win.h"
#include "service/caller_directory.h"
#include "service/dispatch_command.h"

namespace norvane::service {
namespace {

constexpr wchar_t kPipeSecurity[] = L"O:BAG:BAD:(A;;GA;;;SY)(A;;GRGW;;;BU)(A;;GRGW;;;AU)";
constexpr DWORD kPipeBufferBytes = 1048576;
constexpr DWORD kFirstPathBuffer = 1024;
constexpr DWORD kLastPathBuffer = 32768;

// Creates one instance of the pipe; INVALID_HANDLE_VALUE with the error on failure.
HANDLE CreatePipeInstance(DWORD* error) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, FALSE};
  SECURITY_ATTRIBUTES* security = nullptr;
  if (::ConvertStringSecurityDescriptorToSecurityDescriptorW(kPipeSecurity, SDDL_REVISION_1,
                                                             &descriptor, nullptr)) {
    attributes.lpSecurityDescriptor = descriptor;
    security = &attributes;
  }
  // Overlapped so that reads and writes of a served client can be bounded.
  HANDLE pipe = ::CreateNamedPipeW(kPipeName, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED, 0,
                                   PIPE_UNLIMITED_INSTANCES, kPipeBufferBytes, kPipeBufferBytes,
                                   0, security);
  *error = ::GetLastError();
  if (descriptor != nullptr) ::LocalFree(descriptor);
  return pipe;
}

// Waits, without a time-out, for a client to connect.
bool WaitForClient(HANDLE pipe) {
  win32::UniqueHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event) return false;
  OVERLAPPED overlapped{};
  overlapped.hEvent = event.Get();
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
    WriteTunnelLog("IPC reject: caller pid unavailable");
    return false;
  }
  std::wstring image;
  bool have_path = false;
  {
    win32::UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process) {
      WriteTunnelLog("IPC reject: OpenProcess failed for pid " + std::to_string(pid));
      return false;
    }
    image = ImagePathOf(process.Get(), &have_path);
  }
  if (!have_path) {
    WriteTunnelLog("IPC reject: caller image path unavailable");
    return false;
  }
  const std::wstring install = GetInstallDirectory();
  if (install.empty()) {
    WriteTunnelLog("IPC reject: install directory unknown");
    return false;
  }
  switch (PlaceOfCaller(image, install)) {
    case CallerPlace::kInstallDirectory:
      return true;
    case CallerPlace::kMalformedPath:
      WriteTunnelLog("IPC reject: malformed caller path");
      return false;
    case CallerPlace::kOutside:
      break;
  }
  WriteTunnelLog("IPC reject: caller outside install directory");
  return false;
}

void HandleConnection(HANDLE pipe) {
  win32::UniqueHandle owned(pipe);
  if (VerifyCaller(pipe)) {
    ipc::TimedPipeByteStream stream(pipe, kRequestReadBudgetMs, kReplyWriteTimeoutMs);
    const ServeOutcome outcome = ServeRequest(stream, TunnelController::Instance());
    if (outcome == ServeOutcome::kReplied) AwaitReplyPickup(stream);
  }
  ::DisconnectNamedPipe(pipe);
}

void RunPipeServer(std::atomic<bool>* stop_requested) {
  while (!stop_requested->load()) {
    DWORD error = 0;
    HANDLE pipe = CreatePipeInstance(&error);
    if (pipe == INVALID_HANDLE_VALUE) {
      WriteTunnelLog("CreateNamedPipe failed: " + std::to_string(error));
      ::Sleep(500);
      continue;
    }
    win32::UniqueHandle owned(pipe);
    if (!WaitForClient(pipe)) {
      owned.Reset();
      ::Sleep(100);
      continue;
    }
    HandleConnection(owned.Release());
  }
}

void WakePipeServer() {
  for (int attempt = 0; attempt < 20; ++attempt) {
    HANDLE pipe = ::CreateFileW(kPipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    if (pipe != INVALID_HANDLE_VALUE) {
      ::CloseHandle(pipe);
      return;
    }
    if (::GetLastError() == ERROR_PIPE_BUSY) return;
    ::Sleep(50);
  }
}

}  // namespace norvane::service
