#include "engine/proxy/system_proxy.h"

#include <utility>

#include "engine/log/tunnel_log.h"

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

std::vector<recovery::SavedProxyOption> ToJournal(const std::vector<ConnSetting>& saved) {
  std::vector<recovery::SavedProxyOption> out;
  for (const ConnSetting& s : saved) {
    out.push_back({static_cast<std::uint32_t>(s.option), s.IsText(), s.flags, s.text});
  }
  return out;
}

std::optional<std::vector<ConnSetting>> FromJournal(const std::vector<recovery::SavedProxyOption>& saved) {
  std::vector<ConnSetting> out;
  for (const recovery::SavedProxyOption& s : saved) {
    ConnSetting setting{static_cast<ConnOption>(s.option), s.flags, s.text};
    // Only the options a session saves, each of its kind.
    const bool known = setting.option == ConnOption::kFlags || setting.option == ConnOption::kProxyServer ||
                       setting.option == ConnOption::kProxyBypass;
    if (!known || setting.IsText() != s.is_text) return std::nullopt;
    out.push_back(std::move(setting));
  }
  return out;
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
  const bool first = !set_made_;
  if (first) saved_ = Save();
  set_made_ = true;
  server_text_ = ProxyServerText(host, port);
  if (journal_ != nullptr) {
    // Before the change, and again for a later Set that names another port.
    recovery::SessionJournal record;
    record.mode = recovery::SessionJournal::Mode::kProxy;
    record.proxy_server_set = server_text_;
    if (saved_ && !IsOurs(*saved_)) record.saved_proxy = ToJournal(*saved_);
    if (!journal_->Write(recovery::FormatJournal(record))) {
      log::WriteTunnelLog("WARNING: recovery: session journal could not be written");
    }
  }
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
  const bool restored = !saved || IsOurs(*saved) ? ClearSystemProxy(settings_) : Apply(*saved);
  // A failed restore keeps the journal: the next start tries again.
  if (restored && journal_ != nullptr) journal_->Remove();
  return restored;
}

void RecoverSystemProxy(InternetSettings& settings, recovery::JournalStore& store) {
  const std::optional<std::string> text = store.Read();
  if (!text) return;
  const recovery::JournalParse parsed = recovery::ParseJournal(*text);
  std::optional<std::vector<ConnSetting>> saved;
  if (parsed.journal && parsed.journal->mode == recovery::SessionJournal::Mode::kProxy) {
    saved = FromJournal(parsed.journal->saved_proxy);
  }
  if (!saved) {
    log::WriteTunnelLog("WARNING: recovery: proxy session journal unreadable (" +
                        (parsed.journal ? std::string("not a proxy journal") : parsed.problem) +
                        "); nothing to recover");
    store.Remove();
    return;
  }
  std::vector<ConnSetting> current = Named(ConnOption::kFlags);
  const bool still_ours = settings.QueryPerConnection(current) && (current[0].flags & kProxyTypeProxy) != 0 &&
                          current[1].text == parsed.journal->proxy_server_set;
  if (!still_ours) {
    log::WriteTunnelLog("recovery: the last proxy session ended without its cleanup; the system proxy was "
                        "changed since and is left as it is");
    store.Remove();
    return;
  }
  const bool direct = saved->empty();
  const bool done = direct ? ClearSystemProxy(settings)
                           : settings.SetPerConnection(*saved) && (settings.NotifyChanged(), true);
  if (!done) {
    log::WriteTunnelLog("WARNING: recovery: the system proxy could not be put back; trying again at the next start");
    return;
  }
  log::WriteTunnelLog(direct ? "recovery: the last proxy session ended without its cleanup; system proxy set "
                               "back to a direct connection"
                             : "recovery: the last proxy session ended without its cleanup; system proxy put "
                               "back as it was before");
  store.Remove();
}

bool ClearSystemProxy(InternetSettings& settings) {
  if (!settings.SetPerConnection({ConnSetting{ConnOption::kFlags, kProxyTypeDirect, std::nullopt}})) return false;
  settings.NotifyChanged();
  return true;
}

}  // namespace norvane::proxy
