// spine_demo: one real named pipe, the request server on one thread and a client
// on another, showing what the tunnel spine answers today.
#include <windows.h>

#include <cstdio>
#include <string>
#include <thread>

#include "engine/tunnel_controller.h"
#include "engine/win32/unique_handle.h"
#include "ipc/pipe_byte_stream_win.h"
#include "ipc/protocol.h"
#include "service/dispatch_command.h"

namespace {

constexpr wchar_t kPipe[] = L"\\\\.\\pipe\\NorvaneSpineDemo";

struct Exchange {
  const char* label;
  std::uint32_t command;
  std::string payload;
};

}  // namespace

int main() {
  using norvane::win32::UniqueHandle;
  const Exchange exchanges[] = {
      {"ping", 1, ""},
      {"status", 4, ""},
      {"start (VPN mode)", 2, norvane::ipc::EncodeStartPayload(false, "{\"outbounds\":[]}")},
      {"start (not JSON)", 2, norvane::ipc::EncodeStartPayload(true, "hello")},
      {"start (empty)", 2, ""},
      {"stop", 3, ""},
      {"command 9", 9, ""},
  };
  for (const Exchange& e : exchanges) {
    UniqueHandle server(::CreateNamedPipeW(kPipe, PIPE_ACCESS_DUPLEX, 0, 1, 1048576, 1048576, 0,
                                           nullptr));
    if (!server) return 1;
    std::thread serve([&] {
      if (::ConnectNamedPipe(server.Get(), nullptr) || ::GetLastError() == ERROR_PIPE_CONNECTED) {
        norvane::ipc::PipeByteStream stream(server.Get());
        norvane::service::ServeRequest(stream, norvane::TunnelController::Instance());
        ::FlushFileBuffers(server.Get());
        ::DisconnectNamedPipe(server.Get());
      }
    });
    UniqueHandle client(::CreateFileW(kPipe, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                      OPEN_EXISTING, 0, nullptr));
    std::string reply = "(transport failure)";
    if (client) {
      norvane::ipc::PipeByteStream stream(client.Get());
      std::string got;
      if (norvane::ipc::WriteRequest(stream, e.command, e.payload) &&
          norvane::ipc::ReadFrame(stream, &got)) {
        reply = "\"" + got + "\"";
      }
    }
    serve.join();
    std::printf("%-18s -> %s\n", e.label, reply.c_str());
  }
  return 0;
}
