// The real system behind the proxy-mode service: the component search and the
// temporary files of engine/xray, Winsock for local ports, WinINet, child processes
// of engine/process, and the delay probe.

#include "engine/proxy/proxy_host_win.h"

#include <winsock2.h>
#include <windows.h>

#include <system_error>
#include <utility>

#include "engine/log/tunnel_log.h"
#include "engine/process/child_launch_win.h"
#include "engine/process/child_output.h"
#include "engine/process/child_process.h"
#include "engine/process/child_process_text.h"
#include "engine/process/hidden_process_win.h"
#include "engine/proxy/delay_probe.h"
#include "engine/proxy/fresh_ports.h"
#include "engine/win32/narrow_path.h"
#include "engine/xray/component_location.h"
#include "engine/xray/config_file.h"
#include "engine/xray/xray_core.h"
#include "engine/xray/xray_process.h"

namespace norvane::proxy {
namespace {

namespace fs = std::filesystem;

// A TCP socket bound to 127.0.0.1:port, closed with the object; `bound` says whether
// the bind worked.
struct LoopbackBind {
  explicit LoopbackBind(std::uint16_t port) {
    WSADATA data;
    if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) return;
    winsock = true;
    s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    bound = ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~LoopbackBind() {
    if (s != INVALID_SOCKET) ::closesocket(s);
    if (winsock) ::WSACleanup();
  }
  LoopbackBind(const LoopbackBind&) = delete;
  LoopbackBind& operator=(const LoopbackBind&) = delete;

  bool winsock = false;
  SOCKET s = INVALID_SOCKET;
  bool bound = false;
};

class WinsockPorts final : public config::LocalPorts {
 public:
  bool IsFree(std::uint16_t port) override { return IsLocalPortFree(port); }
  std::uint16_t FindFree() override { return FindFreeLocalPort(); }
};

class SessionCore final : public CoreChild {
 public:
  explicit SessionCore(std::unique_ptr<process::ChildProcess> record) : record_(std::move(record)) {}
  bool IsRunning() override { return record_->IsRunning(); }
  // The record waits its own fixed time for the child to be gone.
  void Terminate(std::uint32_t) override { record_->Terminate(); }
  bool WaitForExit(std::uint32_t ms) override {
    for (std::uint32_t waited = 0; record_->IsRunning(); waited += 50) {
      if (waited >= ms) return false;
      ::Sleep(50);
    }
    return true;
  }

 private:
  std::unique_ptr<process::ChildProcess> record_;
};

class ProbeCore final : public CoreChild {
 public:
  explicit ProbeCore(win32::UniqueHandle process) : process_(std::move(process)) {}
  ~ProbeCore() override { Terminate(0); }
  bool IsRunning() override { return process_ && ::WaitForSingleObject(process_.Get(), 0) == WAIT_TIMEOUT; }
  void Terminate(std::uint32_t wait_ms) override {
    if (process_) process::TerminateAndWait(process_.Get(), 0, wait_ms);
    process_.Reset();
  }
  bool WaitForExit(std::uint32_t ms) override {
    return !process_ || ::WaitForSingleObject(process_.Get(), ms) == WAIT_OBJECT_0;
  }

 private:
  win32::UniqueHandle process_;
};

bool SameFolder(const fs::path& a, const fs::path& b) {
  std::error_code error;
  const bool same = fs::equivalent(a, b, error);
  if (!error) return same;
  return a.lexically_normal() == b.lexically_normal();
}

class WindowsProxyHost final : public ProxyHost {
 public:
  fs::path FindXray() override { return xray::FindProxyXrayExecutable(); }

  bool WriteConfigFile(const std::string& config, fs::path* path) override {
    std::wstring wide;
    const bool ok = xray::WriteProxyConfigFile(config, &wide);
    *path = wide;
    return ok;
  }

  config::LocalPorts& Ports() override { return fresh_ports_; }
  InternetSettings& Internet() override { return SystemInternetSettings(); }
  recovery::JournalStore& Journal() override { return recovery::ProxyJournalStore(); }

  std::unique_ptr<CoreChild> LaunchSessionCore(const fs::path& xray, const fs::path& config) override {
    const std::string executable = win32::NarrowPath(xray.wstring());
    const std::string command = xray::RunCommandLine(executable, win32::NarrowPath(config.wstring()));
    // The asset folder stays set for this process's later children, as before.
    const std::wstring assets = xray::FindXrayAssetDirectory(xray.wstring());
    if (!assets.empty()) {
      const std::string narrow = win32::NarrowPath(assets);
      log::WriteErrorLine("Found Xray assets at: " + xray::location::QuotedPath(narrow));
      if (!SameFolder(assets, xray.parent_path())) ::SetEnvironmentVariableA(xray::kAssetLocationVariable, narrow.c_str());
    }
    process::LaunchedChild child = process::LaunchChild(command, process::WorkingDirectoryOf(executable),
                                                        process::ChildOutput::kSeparatePipes);
    if (child.stdout_pipe_failed) log::WriteErrorLine("Failed to create stdout pipe");
    if (child.stderr_pipe_failed) log::WriteErrorLine("Failed to create stderr pipe");
    if (!child) {
      log::WriteErrorLine("Failed to start Xray process. Error: " + std::to_string(child.error));
      return nullptr;
    }
    auto record = std::make_unique<process::ChildProcess>();
    process::AdoptAndForward(*record, child, &process::ForwardXrayOutput);
    return std::make_unique<SessionCore>(std::move(record));
  }

  std::unique_ptr<CoreChild> LaunchProbeCore(const fs::path& xray, const fs::path& config) override {
    win32::UniqueHandle process = xray::StartXrayWithAssetFolder(
        xray.wstring(), win32::NarrowPath(config.wstring()), xray.parent_path().wstring());
    if (!process) return nullptr;
    return std::make_unique<ProbeCore>(std::move(process));
  }

  xray::StreamConnector* StatsConnector() override { return &xray::SystemTcpConnector(); }
  xray::CoreRun RunCore(const fs::path& xray, const std::string& arguments, std::string& output,
                        std::uint32_t timeout_ms) override {
    switch (process::RunAndCapture(xray::CommandLine(win32::NarrowPath(xray.wstring()), arguments), output,
                                   timeout_ms)) {
      case process::CaptureResult::kDone: return xray::CoreRun::kDone;
      case process::CaptureResult::kTimedOut: return xray::CoreRun::kTimedOut;
      case process::CaptureResult::kNotStarted: break;
    }
    return xray::CoreRun::kNotStarted;
  }

  int ProbeProxyDelay(std::uint16_t socks_port, const std::string& url) override {
    return proxy::ProbeProxyDelay(socks_port, url);
  }

 private:
  WinsockPorts winsock_ports_;
  FreshPorts fresh_ports_{winsock_ports_};
};

}  // namespace

bool IsLocalPortFree(std::uint16_t port) { return LoopbackBind(port).bound; }

std::uint16_t FindFreeLocalPort() {
  LoopbackBind bind(0);
  if (!bind.bound) return 0;
  sockaddr_in address{};
  int length = sizeof address;
  if (::getsockname(bind.s, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

ProxyHost& SystemProxyHost() {
  static WindowsProxyHost* host = new WindowsProxyHost;  // never destroyed
  return *host;
}

std::unique_ptr<XrayProxyService> MakeXrayProxyService() {
  return std::make_unique<XrayProxyService>(SystemProxyHost());
}

}  // namespace norvane::proxy
