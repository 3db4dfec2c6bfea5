// norvane_pipe_client: sends one request to the NorvaneTunnel pipe and prints the
// reply. Copied into different folders by the tests to exercise the caller check.
//   norvane_pipe_client COMMAND [TEXT]          payload TEXT (default empty)
//   norvane_pipe_client COMMAND --fill N        payload of N bytes 'x'
//   norvane_pipe_client --silent MS             connect, send nothing, hold MS
// Prints the reply and a line end; exit 0 with a reply, 1 without one, 2 on usage.
// A start's TEXT is sent as given, so "0\n{...}" is a VPN-mode start.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/names.h"
#include "engine/win32/scoped_handle.h"
#include "ipc/pipe_byte_stream_win.h"
#include "ipc/protocol.h"

namespace {

constexpr const wchar_t* kPipe = norvane::names::kPipeNameW;

norvane::win32::UniqueHandle Connect() {
  for (int attempt = 0; attempt < 100; ++attempt) {
    // The access the service grants users: data, not instance creation.
    HANDLE pipe = ::CreateFileW(kPipe, GENERIC_READ | FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES, 0,
                                nullptr, OPEN_EXISTING, 0, nullptr);
    if (pipe != INVALID_HANDLE_VALUE) return norvane::win32::UniqueHandle(pipe);
    if (::GetLastError() == ERROR_PIPE_BUSY) {
      ::WaitNamedPipeW(kPipe, 10000);
    } else {
      ::Sleep(100);  // between two instances, or not up yet
    }
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  _setmode(_fileno(stdout), _O_BINARY);  // the reply's bytes as they came
  if (std::strcmp(argv[1], "--silent") == 0 && argc >= 3) {
    norvane::win32::UniqueHandle pipe = Connect();
    if (!pipe) return 1;
    std::puts("connected");
    std::fflush(stdout);
    ::Sleep(static_cast<DWORD>(std::strtoul(argv[2], nullptr, 10)));
    return 0;
  }
  const auto command = static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 10));
  std::string payload;
  if (argc >= 4 && std::strcmp(argv[2], "--fill") == 0) {
    payload.assign(std::strtoul(argv[3], nullptr, 10), 'x');
  } else if (argc >= 3) {
    payload = argv[2];
  }
  norvane::win32::UniqueHandle pipe = Connect();
  if (!pipe) {
    std::puts("(no connection)");
    return 1;
  }
  norvane::ipc::PipeByteStream stream(pipe.Get());
  std::string reply;
  if (!norvane::ipc::WriteRequest(stream, command, payload) ||
      !norvane::ipc::ReadFrame(stream, &reply)) {
    std::puts("(no reply)");
    return 1;
  }
  std::fwrite(reply.data(), 1, reply.size(), stdout);
  std::fputc('\n', stdout);
  return 0;
}
