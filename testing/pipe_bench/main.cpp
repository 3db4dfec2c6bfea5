// norvane_pipe_bench: round trips per second over named pipes under Wine, run by
// hand (testing/pipe_bench/run.sh sets it all up). First the floor: a bare echo
// server on a pipe of its own, one connection per exchange, framed like the
// tunnel protocol. Then bare ping and status exchanges against a running
// NorvaneTunnel, and VpnIpcClient::QueryStatus, the plugin's per-second call,
// with its tunnel-log lines and without them. The client's calls need the
// service registered and running (its server check asks the service manager);
// the program starts it when it is installed. Copy this program into the
// service's install directory so the caller check lets it in.
//   norvane_pipe_bench [EXCHANGES]      default 2000
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "engine/log/sink.h"
#include "engine/names.h"
#include "engine/win32/scoped_handle.h"
#include "ipc/pipe_byte_stream_win.h"
#include "ipc/protocol.h"
#include "ipc/vpn_ipc_client.h"

namespace {

using norvane::win32::UniqueHandle;

constexpr wchar_t kEchoPipe[] = L"\\\\.\\pipe\\NorvaneBenchEcho";
constexpr const wchar_t* kServicePipe = norvane::names::kPipeNameW;

UniqueHandle Open(const wchar_t* name) {
  for (;;) {
    HANDLE pipe = ::CreateFileW(name, GENERIC_READ | FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES, 0,
                                nullptr, OPEN_EXISTING, 0, nullptr);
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

// VpnIpcClient::QueryStatus calls per second, or a negative value on a failure.
double MeasureClient(int exchanges) {
  norvane::ipc::StatusPayload status;
  if (!norvane::ipc::VpnIpcClient::QueryStatus(&status)) return -1;
  const auto begin = std::chrono::steady_clock::now();
  for (int i = 0; i < exchanges; ++i) {
    if (!norvane::ipc::VpnIpcClient::QueryStatus(&status)) return -1;
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - begin;
  return exchanges / took.count();
}

void Report(const char* what, double rate, double floor) {
  std::printf("%-32s %6.0f exchanges/s (%.3f ms each), %.2fx the bare round trip\n", what, rate,
              1000.0 / rate, floor / rate);
}

}  // namespace

// --installed N: VpnIpcClient::IsServiceInstalled, the service manager's answer,
// N times a second apart as the plugin's tick would ask it.
int MeasureInstalled(int calls) {
  double total_ms = 0;
  for (int i = 0; i < calls; ++i) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto begin = std::chrono::steady_clock::now();
    norvane::ipc::VpnIpcClient::IsServiceInstalled();
    total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
  }
  std::printf("IsServiceInstalled: %d calls a second apart (%.3f ms each)\n", calls, total_ms / calls);
  return 0;
}

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--installed") return MeasureInstalled(std::atoi(argv[2]));
  const int exchanges = argc >= 2 ? std::atoi(argv[1]) : 2000;
  std::thread echo(EchoServer, exchanges + 1);
  const double floor = Measure(kEchoPipe, 4, exchanges);
  echo.join();
  std::printf("bare pipe echo: %.0f exchanges/s (%.3f ms each)\n", floor, 1000.0 / floor);
  std::string error;
  if (norvane::ipc::VpnIpcClient::IsServiceInstalled() &&
      !norvane::ipc::VpnIpcClient::EnsureServiceRunning(&error)) {
    std::printf("NorvaneTunnel: %s\n", error.c_str());
    return 1;
  }
  const double ping = Measure(kServicePipe, 1, exchanges);
  const double status = ping > 0 ? Measure(kServicePipe, 4, exchanges) : -1;
  if (ping <= 0 || status <= 0) {
    std::printf("NorvaneTunnel: not reachable (is it running, and is this program in its folder?)\n");
    return 1;
  }
  Report("service ping (bare exchange):", ping, floor);
  Report("service status (bare exchange):", status, floor);
  if (!norvane::ipc::VpnIpcClient::IsServiceInstalled()) {
    std::printf("VpnIpcClient: skipped, NorvaneTunnel is not registered as a service\n");
    return 0;
  }
  const double client = MeasureClient(exchanges);
  double quiet = -1;
  {
    norvane::log::ScopedSink no_log(std::make_shared<norvane::log::NullSink>());
    quiet = client > 0 ? MeasureClient(exchanges) : -1;
  }
  if (client <= 0 || quiet <= 0) {
    std::printf("VpnIpcClient::QueryStatus failed\n");
    return 1;
  }
  Report("VpnIpcClient::QueryStatus:", client, floor);
  Report("  the same, tunnel log off:", quiet, floor);
  return 0;
}
