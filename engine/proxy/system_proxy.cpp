#include "engine/proxy/system_proxy.h"

namespace norvane::proxy {
namespace {

std::wstring Widen(std::string_view text) { return std::wstring(text.begin(), text.end()); }

std::vector<ConnSetting> Named(ConnOption flags) {
  return {ConnSetting{flags, 0, std::nullopt}, ConnSetting{ConnOption::kProxyServer, 0, std::nullopt},
          ConnSetting{ConnOption::kProxyBypass, 0, std::nullopt}};
}

// The settings a session of ours writes: our SOCKS server text and our bypass list.
bool IsOurs(const std::vector<ConnSetting>& saved) {
  bool server = false;
  bool bypass = false;
  for (const ConnSetting& s : saved) {
    if (s.option == ConnOption::kProxyServer) server = s.text && s.text->rfind(L"socks=localhost:", 0) == 0;
    if (s.option == ConnOption::kProxyBypass) bypass = s.text && *s.text == kBypassList;
  }
  return server && bypass;
}

}  // namespace

std::wstring ProxyServerText(std::string_view host, std::uint16_t port) {
  return L"socks=" + Widen(host) + L":" + std::to_wstring(port);
}

std::optional<std::vector<ConnSetting>> SystemProxy::Save() {
  // The flags as the user set them where the system knows them (with automatic
  // detection, which plain FLAGS may leave out), else plain FLAGS.
  for (const ConnOption flags : {ConnOption::kFlagsUi, ConnOption::kFlags}) {
    std::vector<ConnSetting> current = Named(flags);
    if (!settings_.QueryPerConnection(current)) continue;
    current.front().option = ConnOption::kFlags;  // what is set back
    return current;
  }
  return std::nullopt;
}

bool SystemProxy::Apply(const std::vector<ConnSetting>& options) {
  if (!settings_.SetPerConnection(options)) return false;
  settings_.NotifyChanged();
  return true;
}

bool SystemProxy::Set(std::string_view host, std::uint16_t port) {
  if (!set_made_) saved_ = Save();
  set_made_ = true;
  server_text_ = ProxyServerText(host, port);
  bypass_text_ = std::wstring(kBypassList);
  return Apply({ConnSetting{ConnOption::kFlags, kProxyTypeDirect | kProxyTypeProxy, std::nullopt},
                ConnSetting{ConnOption::kProxyServer, 0, server_text_},
                ConnSetting{ConnOption::kProxyBypass, 0, bypass_text_}});
}

bool SystemProxy::Restore() {
  if (!set_made_) return true;
  set_made_ = false;
  const std::optional<std::vector<ConnSetting>> saved = std::move(saved_);
  saved_.reset();
  if (!saved || IsOurs(*saved)) return ClearSystemProxy(settings_);
  return Apply(*saved);
}

bool ClearSystemProxy(InternetSettings& settings) {
  if (!settings.SetPerConnection({ConnSetting{ConnOption::kFlags, kProxyTypeDirect, std::nullopt}})) return false;
  settings.NotifyChanged();
  return true;
}

}  // namespace norvane::proxy
