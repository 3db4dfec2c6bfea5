// Proxy mode in norvanectl's own process: the engine's proxy-mode service on the
// real system, with norvanectl's own core preferred, and the end-of-session notices
// that must not let the process go before the proxy settings are back.
#include <windows.h>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "engine/log/tunnel_log.h"
#include "engine/proxy/proxy_host_win.h"
#include "engine/proxy/xray_proxy_service.h"
#include "engine/win32/narrow_path.h"
#include "engine/xray/component_location.h"
#include "tools/norvanectl/interrupt_win.h"
#include "tools/norvanectl/system_win.h"

namespace norvane::ctl {
namespace {

namespace fs = std::filesystem;

// The system's proxy host, except where the core comes from: norvanectl is
// installed with the app, and its "xray" folder holds the core that belongs to
// it. The usual search starts at the current folder, which for a command line is
// wherever the user happens to be; it is the fallback (development layouts).
class OwnCoreProxyHost final : public proxy::ProxyHost {
 public:
  fs::path FindXray() override {
    const std::wstring folder = OwnFolder();
    if (!folder.empty()) {
      const std::wstring own = folder + L"\\xray\\xray.exe";
      const DWORD attributes = ::GetFileAttributesW(own.c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        log::WriteErrorLine("Found Xray executable: " +
                            xray::location::QuotedPath(win32::NarrowPath(own)));
        return own;
      }
    }
    return real_.FindXray();
  }
  bool WriteConfigFile(const std::string& config, fs::path* path) override {
    return real_.WriteConfigFile(config, path);
  }
  config::LocalPorts& Ports() override { return real_.Ports(); }
  proxy::InternetSettings& Internet() override { return real_.Internet(); }
  // The user's own journal: a killed norvanectl's proxy is put back at the next start.
  recovery::JournalStore& Journal() override { return real_.Journal(); }
  std::unique_ptr<proxy::CoreChild> LaunchSessionCore(const fs::path& xray,
                                                      const fs::path& config) override {
    return real_.LaunchSessionCore(xray, config);
  }
  std::unique_ptr<proxy::CoreChild> LaunchProbeCore(const fs::path& xray,
                                                    const fs::path& config) override {
    return real_.LaunchProbeCore(xray, config);
  }
  xray::CoreRun RunCore(const fs::path& xray, const std::string& arguments, std::string& output,
                        std::uint32_t timeout_ms) override {
    return real_.RunCore(xray, arguments, output, timeout_ms);
  }
  xray::StreamConnector* StatsConnector() override { return real_.StatsConnector(); }
  int ProbeProxyDelay(std::uint16_t socks_port, const std::string& url) override {
    return real_.ProbeProxyDelay(socks_port, url);
  }

 private:
  proxy::ProxyHost& real_ = proxy::SystemProxyHost();
};

// A hidden top-level window for WM_ENDSESSION. Windows tells a console program of
// a logoff or shutdown through its console handler only when the program loads
// neither user32 nor gdi32; norvanectl does (shell32, WinINet), so for it the
// notice comes to its windows. Without a window (Wine without a display) the
// console handler is all there is.
class EndSessionWindow {
 public:
  EndSessionWindow() {
    std::promise<HWND> created;
    std::future<HWND> window = created.get_future();
    try {
      thread_ = std::thread(&EndSessionWindow::Run, std::ref(created));
      window_ = window.get();
    } catch (const std::exception&) {
      // No thread, no window: the console handler still covers Ctrl+C and close.
    }
  }
  ~EndSessionWindow() {
    if (window_ != nullptr) ::PostMessageW(window_, WM_CLOSE, 0, 0);
    if (thread_.joinable()) thread_.join();
  }
  EndSessionWindow(const EndSessionWindow&) = delete;
  EndSessionWindow& operator=(const EndSessionWindow&) = delete;

 private:
  static constexpr wchar_t kClass[] = L"NorvanectlEndSession";

  static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM w, LPARAM l) {
    switch (message) {
      case WM_QUERYENDSESSION: return TRUE;
      case WM_ENDSESSION:
        // Windows may end the process once this returns.
        if (w) EndBeforeTheProcessGoes();
        return 0;
      case WM_DESTROY: ::PostQuitMessage(0); return 0;
      default: return ::DefWindowProcW(window, message, w, l);
    }
  }

  static void Run(std::promise<HWND>& created) {
    WNDCLASSEXW type{};
    type.cbSize = sizeof type;
    type.lpfnWndProc = &EndSessionWindow::Procedure;
    type.hInstance = ::GetModuleHandleW(nullptr);
    type.lpszClassName = kClass;
    ::RegisterClassExW(&type);  // fails harmlessly for a second session
    HWND window = ::CreateWindowExW(0, kClass, L"norvanectl", WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                                    nullptr, type.hInstance, nullptr);
    created.set_value(window);
    if (window == nullptr) return;
    MSG message;
    while (::GetMessageW(&message, nullptr, 0, 0) > 0) ::DispatchMessageW(&message);
  }

  std::thread thread_;
  HWND window_ = nullptr;
};

class WindowsProxySession final : public ProxySession {
 public:
  ~WindowsProxySession() override { Stop(); }

  bool Start(const std::string& config, std::string* error) override {
    if (!proxy::IsBalancedJson(config)) {
      *error = "the configuration is not valid JSON (its braces, brackets or quotes do not pair "
               "up).";
      return false;
    }
    service_ = std::make_unique<proxy::XrayProxyService>(host_);
    // Held before the settings can change, let go once they are back.
    hold_.emplace();
    if (!service_->Start(config)) {
      hold_.reset();
      *error = "could not start proxy mode: no Xray core found; norvanectl looks for xray.exe "
               "in the \"xray\" folder next to it first.";
      return false;
    }
    window_ = std::make_unique<EndSessionWindow>();
    return true;
  }

  bool IsRunning() override { return service_ && service_->IsRunning(); }

  std::uint16_t SocksPort() override { return service_ ? service_->SessionSocksPort() : 0; }

  void GetTrafficStats(std::int64_t* up, std::int64_t* down) override {
    *up = 0;
    *down = 0;
    if (service_) service_->GetTrafficStats(*up, *down);
  }

  void Stop() override {
    if (service_) service_->Stop();
    // The hold goes first: an end-of-session notice waiting in the window's thread
    // returns, and that thread can then be ended.
    hold_.reset();
    window_.reset();
  }

 private:
  OwnCoreProxyHost host_;
  std::unique_ptr<proxy::XrayProxyService> service_;
  std::optional<ProcessEndHold> hold_;
  std::unique_ptr<EndSessionWindow> window_;
};

}  // namespace

std::unique_ptr<ProxySession> MakeProxySession() {
  return std::make_unique<WindowsProxySession>();
}

}  // namespace norvane::ctl
