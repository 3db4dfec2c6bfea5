#pragma once
// norvanectl's system on Windows: the standard streams, files, the tunnel log,
// Ctrl+C, the service's registration, and proxy mode in this process.

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "tools/norvanectl/cli.h"

namespace norvane::ctl {

std::string ToUtf8(const std::wstring& text);
std::wstring FromUtf8(const std::string& text);

// The folder this program runs from, without a trailing separator.
std::wstring OwnFolder();

// Registers "NorvaneTunnel" for `program` (own process, automatic start, restart
// on failure), updating an existing registration; or removes it, stopping it first.
Registration InstallTunnelService(const std::wstring& program);
Registration UninstallTunnelService();

// Proxy mode in this process (proxy_session_win.cpp).
std::unique_ptr<ProxySession> MakeProxySession();

class WindowsCliSystem final : public CliSystem {
 public:
  // Installs the Ctrl+C and console-close handler for the program's life.
  WindowsCliSystem();

  void Out(std::string_view text) override;
  void Err(std::string_view text) override;
  bool OutIsTerminal() override;
  bool ReadFile(const std::string& path, std::string* content, std::string* error) override;
  Registration InstallService() override;
  Registration UninstallService() override;
  bool ReadLog(LogFile file, std::uint64_t offset, std::string* text, std::uint64_t* size) override;
  std::string LogPath() override;
  std::unique_ptr<ProxySession> NewProxySession() override;
  bool Interrupted() override;
  void SleepMs(std::uint32_t ms) override;
  std::int64_t NowSeconds() override;
};

}  // namespace norvane::ctl
