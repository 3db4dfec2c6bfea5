// norvane_stub_service: a stand-in registered as "NorvaneTunnel" where the client's
// tests need a service that misbehaves, and an impostor that takes the pipe name.
//
//   norvane_stub_service --service [OPTIONS]   run under the service control manager
//     --pending-ms N        stay start-pending for N ms before reporting running
//     --dead-runs FILE N    the first N runs (counted in FILE) never create the pipe
//     --reply TEXT          reply TEXT to every request (default: "OK", and a
//                           status line for status)
//     --record FILE         append "run R command C bytes B" for each request
//   norvane_stub_service --impostor FILE       create the pipe name as any process
//                                              could, print "listening", and append
//                                              "connection", then the bytes each
//                                              client sent, to FILE; runs until killed
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "engine/names.h"
#include "engine/win32/scoped_handle.h"
#include "ipc/pipe_byte_stream_win.h"
#include "ipc/protocol.h"

namespace {

using norvane::win32::UniqueHandle;

struct Options {
  DWORD pending_ms = 0;
  std::string dead_runs_file;
  int dead_runs = 0;
  bool fixed_reply = false;
  std::string reply;
  std::string record_file;
};

Options g_options;
int g_run = 0;
SERVICE_STATUS_HANDLE g_status_handle = nullptr;
HANDLE g_stop_event = nullptr;

void Append(const std::string& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::app);
  out << text;
}

void Report(DWORD state, DWORD wait_hint) {
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
  status.dwWaitHint = wait_hint;
  ::SetServiceStatus(g_status_handle, &status);
}

// The run number, counted across starts in the dead-runs file.
int NextRun() {
  if (g_options.dead_runs_file.empty()) return 1;
  int runs = 0;
  {
    std::ifstream in(g_options.dead_runs_file);
    in >> runs;
  }
  std::ofstream(g_options.dead_runs_file, std::ios::trunc) << runs + 1;
  return runs + 1;
}

std::string ReplyTo(std::uint32_t command) {
  if (g_options.fixed_reply) return g_options.reply;
  return command == 4 ? "OK running=1 tunnel=1 up=10 down=20" : "OK";
}

// One instance, reconnected after each client, like the real service.
void Serve() {
  UniqueHandle pipe(::CreateNamedPipeW(norvane::names::kPipeNameW,
                                       PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE, 0, 1,
                                       65536, 65536, 0, nullptr));
  if (!pipe) return;
  for (;;) {
    if (!::ConnectNamedPipe(pipe.Get(), nullptr) && ::GetLastError() != ERROR_PIPE_CONNECTED) {
      ::DisconnectNamedPipe(pipe.Get());
      continue;
    }
    norvane::ipc::PipeByteStream stream(pipe.Get());
    unsigned char header[4];
    std::string payload;
    if (norvane::ipc::ReadExact(stream, header, 4) && norvane::ipc::ReadFrame(stream, &payload)) {
      const std::uint32_t command = norvane::ipc::DecodeUint32(header);
      if (!g_options.record_file.empty()) {
        Append(g_options.record_file, "run " + std::to_string(g_run) + " command " +
                                          std::to_string(command) + " bytes " +
                                          std::to_string(payload.size()) + "\n");
      }
      norvane::ipc::WriteFrame(stream, ReplyTo(command));
      ::FlushFileBuffers(pipe.Get());
    }
    ::DisconnectNamedPipe(pipe.Get());
  }
}

DWORD WINAPI Handler(DWORD control, DWORD, void*, void*) {
  if (control == SERVICE_CONTROL_STOP) {
    Report(SERVICE_STOP_PENDING, 5000);
    ::SetEvent(g_stop_event);
  }
  return NO_ERROR;
}

void WINAPI ServiceMain(DWORD, LPWSTR*) {
  g_status_handle =
      ::RegisterServiceCtrlHandlerExW(norvane::names::kServiceNameW, Handler, nullptr);
  if (g_status_handle == nullptr) return;
  g_stop_event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  Report(SERVICE_START_PENDING, g_options.pending_ms + 3000);
  ::Sleep(g_options.pending_ms);
  g_run = NextRun();
  if (g_run > g_options.dead_runs) std::thread(Serve).detach();
  Report(SERVICE_RUNNING, 0);
  ::WaitForSingleObject(g_stop_event, INFINITE);
  // The serving thread ends with the process.
  Report(SERVICE_STOPPED, 0);
}

int Impostor(const std::string& record) {
  // Default security and any number of instances, as an ordinary program would.
  UniqueHandle pipe(::CreateNamedPipeW(norvane::names::kPipeNameW, PIPE_ACCESS_DUPLEX, 0,
                                       PIPE_UNLIMITED_INSTANCES, 65536, 65536, 0, nullptr));
  if (!pipe) {
    std::printf("create failed %lu\n", ::GetLastError());
    return 1;
  }
  std::puts("listening");
  std::fflush(stdout);
  for (;;) {
    if (!::ConnectNamedPipe(pipe.Get(), nullptr) && ::GetLastError() != ERROR_PIPE_CONNECTED) {
      ::DisconnectNamedPipe(pipe.Get());
      continue;
    }
    Append(record, "connection\n");
    char buffer[4096];
    DWORD got = 0;
    while (::ReadFile(pipe.Get(), buffer, sizeof buffer, &got, nullptr) && got > 0) {
      Append(record, std::string(buffer, got));
    }
    ::DisconnectNamedPipe(pipe.Get());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--impostor") == 0) return Impostor(argv[2]);
  if (argc < 2 || std::strcmp(argv[1], "--service") != 0) return 2;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--pending-ms" && i + 1 < argc) {
      g_options.pending_ms = static_cast<DWORD>(std::strtoul(argv[++i], nullptr, 10));
    } else if (arg == "--dead-runs" && i + 2 < argc) {
      g_options.dead_runs_file = argv[++i];
      g_options.dead_runs = std::atoi(argv[++i]);
    } else if (arg == "--reply" && i + 1 < argc) {
      g_options.fixed_reply = true;
      g_options.reply = argv[++i];
    } else if (arg == "--record" && i + 1 < argc) {
      g_options.record_file = argv[++i];
    } else {
      return 2;
    }
  }
  SERVICE_TABLE_ENTRYW table[] = {
      {const_cast<wchar_t*>(norvane::names::kServiceNameW), ServiceMain}, {nullptr, nullptr}};
  return ::StartServiceCtrlDispatcherW(table) ? 0 : static_cast<int>(::GetLastError());
}
