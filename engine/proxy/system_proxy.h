#pragma once
// The Windows system proxy of a proxy-mode session: WinINet's per-connection
// options of the default (LAN) connection, for the account of the calling process.
//
// A session saves what the user had before its first set and puts exactly that back
// when it ends, so a proxy the user (or their company) had set survives the session.
// The logic is portable and works on an InternetSettings; the Windows build
// supplies the real one (system_proxy_win.cpp).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/recovery/journal_store.h"

namespace norvane::proxy {

// WinINet's per-connection option numbers and connection-type flags (fixed by the API).
enum class ConnOption : std::uint32_t {
  kFlags = 1,        // INTERNET_PER_CONN_FLAGS
  kProxyServer = 2,  // INTERNET_PER_CONN_PROXY_SERVER
  kProxyBypass = 3,  // INTERNET_PER_CONN_PROXY_BYPASS
  kFlagsUi = 10,     // INTERNET_PER_CONN_FLAGS_UI: the flags as the user set them (Windows 7 on)
};
inline constexpr std::uint32_t kProxyTypeDirect = 1;  // PROXY_TYPE_DIRECT
inline constexpr std::uint32_t kProxyTypeProxy = 2;   // PROXY_TYPE_PROXY

struct ConnSetting {
  ConnOption option = ConnOption::kFlags;
  std::uint32_t flags = 0;           // the flag options
  std::optional<std::wstring> text;  // the text options; nothing is a null pointer (not set)

  bool IsText() const { return option == ConnOption::kProxyServer || option == ConnOption::kProxyBypass; }
  bool operator==(const ConnSetting&) const = default;
};

// What the system proxy needs from WinINet.
class InternetSettings {
 public:
  virtual ~InternetSettings() = default;
  // InternetSetOptionW(no handle, INTERNET_OPTION_PER_CONNECTION_OPTION) with an option
  // list for the default connection holding `options` in this order.
  virtual bool SetPerConnection(const std::vector<ConnSetting>& options) = 0;
  // InternetQueryOptionW for the options named in `options`; fills their values.
  virtual bool QueryPerConnection(std::vector<ConnSetting>& options) = 0;
  // INTERNET_OPTION_SETTINGS_CHANGED, then INTERNET_OPTION_REFRESH; results ignored
  // (Wine's refresh answers false although the settings took).
  virtual void NotifyChanged() = 0;
};

// Entries that bypass the proxy: localhost, loopback and the private IPv4 ranges.
inline constexpr std::wstring_view kBypassList =
    L"localhost;127.*;10.*;172.16.*;172.17.*;172.18.*;172.19.*;172.20.*;172.21.*;172.22.*;"
    L"172.23.*;172.24.*;172.25.*;172.26.*;172.27.*;172.28.*;172.29.*;172.30.*;172.31.*;192.168.*";
static_assert(kBypassList.size() == 174);

// "socks=" + host + ":" + port.
std::wstring ProxyServerText(std::string_view host, std::uint16_t port);

// The system proxy of one session.
class SystemProxy {
 public:
  // With a journal store, the first Set records what it saved (and the server
  // text it sets) before it changes anything, and a Restore that succeeded
  // removes the record; see RecoverSystemProxy.
  explicit SystemProxy(InternetSettings& settings, recovery::JournalStore* journal = nullptr)
      : settings_(settings), journal_(journal) {}

  // Points the settings at the SOCKS server host:port, with kBypassList. The first
  // call of a session first saves the current settings. True when WinINet took the
  // options (then running applications are told to reload them).
  bool Set(std::string_view host, std::uint16_t port);

  // Ends the session's hold on the settings: puts back what the first Set saved.
  // When nothing could be saved, or what was saved is a proxy of ours left behind
  // by a session that never ended (the program was killed), it switches to a
  // direct connection instead, as before. Does nothing when no Set was made. True
  // when nothing needed doing or WinINet took the options.
  bool Restore();

  // The texts last handed over, kept as long as the object.
  const std::wstring& server_text() const { return server_text_; }
  const std::wstring& bypass_text() const { return bypass_text_; }

 private:
  std::optional<std::vector<ConnSetting>> Save();
  bool Apply(const std::vector<ConnSetting>& options);

  InternetSettings& settings_;
  recovery::JournalStore* journal_;
  bool set_made_ = false;
  std::optional<std::vector<ConnSetting>> saved_;
  std::wstring server_text_;
  std::wstring bypass_text_;
};

// Flags set to a direct connection only; the texts stay stored but out of effect.
bool ClearSystemProxy(InternetSettings& settings);

// A proxy session's journal left in `store` means its process died with the
// system proxy pointing at a dead port: puts back what the session had saved, as
// Restore would have, but only while the settings still name the server the
// session set (a user who changed them since keeps their change). Writes
// "recovery: ..." tunnel-log lines; a damaged journal is reported and dropped.
void RecoverSystemProxy(InternetSettings& settings, recovery::JournalStore& store);

#ifdef _WIN32
// WinINet itself; stateless, so one object serves every thread.
InternetSettings& SystemInternetSettings();
#endif

}  // namespace norvane::proxy
