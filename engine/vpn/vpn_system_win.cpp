// The real system behind VpnService: thin forwarding to the engine's Win32 pieces.
#include <windows.h>

#include <thread>
#include <utility>

#include "engine/log/sink.h"
#include "engine/process/child_process.h"
#include "engine/process/hidden_command.h"
#include "engine/proxy/delay_probe.h"
#include "engine/proxy/proxy_host_win.h"
#include "engine/vpn/bypass_routes.h"
#include "engine/vpn/route_inspection.h"
#include "engine/vpn/tun2socks.h"
#include "engine/vpn/vpn_preflight.h"
#include "engine/vpn/vpn_system.h"
#include "engine/vpn/wintun_holder.h"
#include "engine/win32/narrow_path.h"
#include "engine/xray/component_location.h"
#include "engine/xray/config_file.h"
#include "engine/xray/xray_process.h"

namespace norvane::vpn {
namespace {

class ChildRecord final : public SessionChild {
 public:
  explicit ChildRecord(std::unique_ptr<process::ChildProcess> record) : record_(std::move(record)) {}
  bool IsRunning() override { return record_->IsRunning(); }
  void Terminate() override { record_->Terminate(); }

 private:
  std::unique_ptr<process::ChildProcess> record_;  // ends the child when destroyed
};

class Win32VpnSystem final : public VpnSystem {
 public:
  std::wstring LocateXray() override { return xray::FindXrayExecutable(); }
  std::wstring LocateTun2Socks() override { return xray::FindTun2SocksExecutable(); }
  std::string RunPreflight(std::wstring* xray_path, std::wstring* tun2socks_path) override {
    return vpn::RunVpnPreflight(xray_path, tun2socks_path);
  }
  std::string NarrowPath(const std::wstring& path) override { return win32::NarrowPath(path); }

  void ReleaseAdapter() override { WintunHolder::Instance().ReleaseAdapter(); }
  void EnsureAdapter() override { WintunHolder::Instance().EnsureAdapter(); }

  bool WriteConfigFile(const std::string& config, std::wstring* path) override {
    return xray::WriteVpnConfigFile(config, path);
  }
  bool ValidateConfig(const std::wstring& xray_path, const std::string& config_path) override {
    return xray::ValidateXrayConfig(xray_path, config_path, *log::Current());
  }
  void RemoveFile(const std::wstring& path) override { ::DeleteFileW(path.c_str()); }

  std::unique_ptr<SessionChild> StartXray(const std::wstring& xray_path, const std::string& config_path) override {
    std::unique_ptr<process::ChildProcess> slot;
    if (!xray::StartXray(slot, xray_path, config_path, *log::Current())) return nullptr;
    return std::make_unique<ChildRecord>(std::move(slot));
  }
  std::unique_ptr<SessionChild> StartTun2Socks(const std::wstring& tun2socks_path, std::uint16_t socks_port) override {
    std::unique_ptr<process::ChildProcess> slot;
    if (!vpn::StartTun2Socks(slot, tun2socks_path, socks_port, *log::Current())) return nullptr;
    return std::make_unique<ChildRecord>(std::move(slot));
  }
  void TerminateStrayComponents() override { process::TerminateStrayComponents(); }
  bool QueryXray(const std::wstring& xray_path, const std::string& arguments, std::string& output) override {
    return xray::RunXrayAndCapture(xray_path, arguments, output, xray::kXrayCaptureTimeoutMs, *log::Current());
  }

  xray::StreamConnector* StatsConnector() override { return &xray::SystemTcpConnector(); }

  int ProbeSocksDelay(std::uint16_t socks_port, const std::string& url) override {
    return proxy::ProbeSocksDelay(socks_port, url);
  }

  bool RunCommand(const std::string& command, std::uint32_t timeout_ms, bool log_failure) override {
    return process::RunHiddenCommand(command, timeout_ms, log_failure);
  }
  void RunIndependentCommands(const std::vector<std::string>& commands, std::uint32_t timeout_ms) override {
    process::RunHiddenCommandBatch(commands, timeout_ms);
  }
  NetworkTables& Tables() override { return SystemNetworkTables(); }
  std::uint16_t FindFreeLocalPort() override { return proxy::FindFreeLocalPort(); }
  std::vector<std::string> ResolveIPv4(const std::string& host) override { return ResolveAllIPv4(host); }
  std::vector<std::string> ResolveIPv6(const std::string& host) override { return ResolveAllIPv6(host); }

  recovery::JournalStore& Journal() override { return recovery::VpnJournalStore(); }

  std::chrono::steady_clock::time_point Now() override { return std::chrono::steady_clock::now(); }
  void SleepFor(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

}  // namespace

VpnSystem& SystemVpnSystem() {
  static Win32VpnSystem* system = new Win32VpnSystem;  // never destroyed, like the holder
  return *system;
}

}  // namespace norvane::vpn
