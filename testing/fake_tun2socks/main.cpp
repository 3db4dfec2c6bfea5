// Our stand-in for tun2socks, written from the command line the engine launches:
//
//   tun2socks.exe -device tun://<name> -proxy socks5://<host>:<port> [-loglevel <level>]
//
// It checks that command line (anything else: a message on stderr, exit code 2),
// writes a few lines to stdout and stderr, and then runs until it is terminated.
//
// Inside the simulated host (NORVANE_SIMHOST_PORT set) it carries real traffic:
// it asks the host's helper to attach the TUN device <name> and to forward every
// TCP connection routed into it to the SOCKS5 server of -proxy (which must be
// 127.0.0.1), and keeps that request's connection open while it runs. Its death,
// however it comes, closes the connection and so ends the forwarding at once. A
// refused attach (busy device, proxy not on loopback) exits with code 1, and so
// does losing the device (the host was reset). Outside the simulated host it
// opens no device and forwards nothing.
//
// Controlled by the environment, which it inherits from the test:
//   NORVANE_FAKE_TUN2SOCKS_RECORD=<file>      appends "pid=", "cwd=" and "cmd=" lines
//   NORVANE_FAKE_TUN2SOCKS_EXIT_AFTER_MS=<n>  exits on its own after n ms
//   NORVANE_FAKE_TUN2SOCKS_EXIT_FILE=<file>   exits on its own once that file exists
//   NORVANE_FAKE_TUN2SOCKS_EXIT_CODE=<c>      the code of such an exit (default 1)
//   NORVANE_FAKE_TUN2SOCKS_NO_DEVICE=1        opens no device even in the simulated host
//                                             (an adapter that never appears)
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "testing/simhost/simhost_client_win.h"

namespace {

std::string Env(const char* name) {
  char value[1024];
  const DWORD length = ::GetEnvironmentVariableA(name, value, sizeof value);
  return length > 0 && length < sizeof value ? std::string(value, length) : std::string();
}

void Record(const std::string& file) {
  char cwd[MAX_PATH] = {};
  ::GetCurrentDirectoryA(sizeof cwd, cwd);
  const std::string text = "pid=" + std::to_string(::GetCurrentProcessId()) + "\ncwd=" + cwd +
                           "\ncmd=" + ::GetCommandLineA() + "\n";
  HANDLE out = ::CreateFileA(file.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  ::WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  ::CloseHandle(out);
}

bool ValidProxy(const std::string& url) {
  const std::string scheme = "socks5://";
  if (url.compare(0, scheme.size(), scheme) != 0) return false;
  const std::size_t colon = url.rfind(':');
  if (colon <= scheme.size() || colon + 1 >= url.size()) return false;
  const std::string port = url.substr(colon + 1);
  if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
  const long value = std::strtol(port.c_str(), nullptr, 10);
  return value >= 1 && value <= 65535;
}

bool ValidLevel(const std::string& level) {
  for (const char* known : {"debug", "info", "warning", "error", "silent"}) {
    if (level == known) return true;
  }
  return false;
}

int Usage(const std::string& why) {
  std::fprintf(stderr, "fake tun2socks: %s\n", why.c_str());
  std::fprintf(stderr,
               "usage: tun2socks -device tun://NAME -proxy socks5://HOST:PORT [-loglevel LEVEL]\n");
  return 2;
}

void Say(FILE* stream, const std::string& line) {
  std::fprintf(stream, "%s\n", line.c_str());
  std::fflush(stream);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string record = Env("NORVANE_FAKE_TUN2SOCKS_RECORD");
  if (!record.empty()) Record(record);

  std::string device, proxy, level = "info";
  for (int i = 1; i < argc; i += 2) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) return Usage("missing value for " + flag);
    const std::string value = argv[i + 1];
    if (flag == "-device") {
      device = value;
    } else if (flag == "-proxy") {
      proxy = value;
    } else if (flag == "-loglevel") {
      level = value;
    } else {
      return Usage("unknown flag " + flag);
    }
  }
  if (device.compare(0, 6, "tun://") != 0 || device.size() == 6) return Usage("bad -device " + device);
  if (!ValidProxy(proxy)) return Usage("bad -proxy " + proxy);
  if (!ValidLevel(level)) return Usage("bad -loglevel " + level);

  Say(stdout, "fake tun2socks: device " + device);
  Say(stderr, "fake tun2socks: proxy " + proxy);
  Say(stderr, "fake tun2socks: log level " + level);

  const std::string name = device.substr(6);
  std::unique_ptr<norvane::testing::SimHostHold> tun;
  if (!Env("NORVANE_SIMHOST_PORT").empty() && Env("NORVANE_FAKE_TUN2SOCKS_NO_DEVICE") != "1") {
    tun = std::make_unique<norvane::testing::SimHostHold>(
        "tun", "attach " + name + " " + proxy.substr(std::string("socks5://").size()));
    const auto& reply = tun->reply();
    if (!reply.reached || reply.exit_code != 0) {
      Say(stderr, "fake tun2socks: failed to open device " + name + ": " +
                      (reply.reached ? reply.output : reply.failure));
      return 1;
    }
    Say(stdout, "fake tun2socks: device " + name + " attached, forwarding TCP to " + proxy);
  }
  Say(stdout, "fake tun2socks: running");

  const std::string exit_after = Env("NORVANE_FAKE_TUN2SOCKS_EXIT_AFTER_MS");
  const std::string exit_file = Env("NORVANE_FAKE_TUN2SOCKS_EXIT_FILE");
  const std::string exit_code = Env("NORVANE_FAKE_TUN2SOCKS_EXIT_CODE");
  const UINT code = exit_code.empty() ? 1u : static_cast<UINT>(std::strtoul(exit_code.c_str(), nullptr, 10));
  const ULONGLONG started = ::GetTickCount64();
  const ULONGLONG limit = exit_after.empty() ? 0 : std::strtoull(exit_after.c_str(), nullptr, 10);
  // Idle like the real one when nothing is to be watched: the device's end still
  // wakes the wait at once; only the exit cues are looked at every 20 ms.
  const unsigned slice = exit_after.empty() && exit_file.empty() ? 1000 : 20;
  for (;;) {
    if (!exit_after.empty() && ::GetTickCount64() - started >= limit) break;
    if (!exit_file.empty() && ::GetFileAttributesA(exit_file.c_str()) != INVALID_FILE_ATTRIBUTES) break;
    if (tun == nullptr) {
      ::Sleep(slice);
    } else if (!tun->StillHeld(slice)) {
      Say(stderr, "fake tun2socks: device " + name + " closed");
      std::fflush(nullptr);
      ::ExitProcess(1);
    }
  }
  Say(stderr, "fake tun2socks: exiting with code " + std::to_string(code));
  ::ExitProcess(code);
}
