// norvane_pipe_bench: round trips per second over named pipes under Wine, run by
// hand. First the floor: a bare echo server on a pipe of its own, one connection
// per exchange, framed like the tunnel protocol. Then ping and status against a
// running NorvaneTunnel (console mode or service); copy this program into the
// service's install directory so the caller check lets it in.
//   norvane_pipe_bench [EXCHANGES]      default 2000
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "engine/names.h"
#include "engine/win32/scoped_handle.h"
#include "ipc/pipe_byte_stream_win.h"
#include "ipc/protocol.h"

namespace {

using norvane::win32::UniqueHandle;

constexpr wchar_t kEchoPipe[] = L"\\\\.\\pipe\\NorvaneBenchEcho";
constexpr const wchar_t* kServicePipe = norvane::names::kPipeNameW;

UniqueHandle Open(const wchar_t* name) {
  for (;;) {
    HANDLE pipe = ::CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                                nullptr);
    if (pipe != INVALID_HANDLE_VALUE) return UniqueHandle(pipe);
    const DWORD error = ::GetLastError();
    if (error == ERROR_PIPE_BUSY) {
      ::WaitNamedPipeW(name, 10000);
    } else if (error == ERROR_FILE_NOT_FOUND) {
      ::Sleep(0);  // between two instances
    } else {
      return {};
    }
  }
}

bool Exchange(const wchar_t* name, std::uint32_t command, std::string* reply) {
  UniqueHandle pipe = Open(name);
  if (!pipe) return false;
  norvane::ipc::PipeByteStream stream(pipe.Get());
  return norvane::ipc::WriteRequest(stream, command, "") &&
         norvane::ipc::ReadFrame(stream, reply);
}

// The floor: the same pipe settings and framing, no checks, no log, no controller.
void EchoServer(int exchanges) {
  for (int i = 0; i < exchanges; ++i) {
    UniqueHandle pipe(::CreateNamedPipeW(kEchoPipe, PIPE_ACCESS_DUPLEX, 0, PIPE_UNLIMITED_INSTANCES,
                                         1048576, 1048576, 0, nullptr));
    if (!pipe) return;
    if (!::ConnectNamedPipe(pipe.Get(), nullptr) && ::GetLastError() != ERROR_PIPE_CONNECTED) continue;
    norvane::ipc::PipeByteStream stream(pipe.Get());
    unsigned char header[4];
    std::string payload;
    if (norvane::ipc::ReadExact(stream, header, 4) && norvane::ipc::ReadFrame(stream, &payload)) {
      norvane::ipc::WriteFrame(stream, "OK running=0 tunnel=0 up=0 down=0");
      ::FlushFileBuffers(pipe.Get());
    }
    ::DisconnectNamedPipe(pipe.Get());
  }
}

// Exchanges per second, or a negative value when an exchange failed.
double Measure(const wchar_t* name, std::uint32_t command, int exchanges) {
  std::string reply;
  if (!Exchange(name, command, &reply)) return -1;  // warm-up, and is anyone there?
  const auto begin = std::chrono::steady_clock::now();
  for (int i = 0; i < exchanges; ++i) {
    if (!Exchange(name, command, &reply)) return -1;
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - begin;
  return exchanges / took.count();
}

}  // namespace

int main(int argc, char** argv) {
  const int exchanges = argc >= 2 ? std::atoi(argv[1]) : 2000;
  std::thread echo(EchoServer, exchanges + 1);
  const double floor = Measure(kEchoPipe, 4, exchanges);
  echo.join();
  std::printf("bare pipe echo: %.0f exchanges/s (%.3f ms each)\n", floor, 1000.0 / floor);
  const double ping = Measure(kServicePipe, 1, exchanges);
  const double status = ping > 0 ? Measure(kServicePipe, 4, exchanges) : -1;
  if (ping <= 0 || status <= 0) {
    std::printf("NorvaneTunnel: not reachable (is it running, and is this program in its folder?)\n");
    return 1;
  }
  std::printf("service ping:   %.0f exchanges/s (%.3f ms each), %.2fx the bare round trip\n", ping,
              1000.0 / ping, floor / ping);
  std::printf("service status: %.0f exchanges/s (%.3f ms each), %.2fx the bare round trip\n",
              status, 1000.0 / status, floor / status);
  return 0;
}
