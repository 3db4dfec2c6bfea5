// WinINet behind the system proxy: per-connection options of the default
// connection, with no Internet handle, for the account of this process.

#include <windows.h>
#include <wininet.h>

#include <vector>

#include "engine/proxy/system_proxy.h"

namespace norvane::proxy {
namespace {

static_assert(static_cast<DWORD>(ConnOption::kFlags) == INTERNET_PER_CONN_FLAGS &&
              static_cast<DWORD>(ConnOption::kProxyServer) == INTERNET_PER_CONN_PROXY_SERVER &&
              static_cast<DWORD>(ConnOption::kProxyBypass) == INTERNET_PER_CONN_PROXY_BYPASS &&
              static_cast<DWORD>(ConnOption::kFlagsUi) == INTERNET_PER_CONN_FLAGS_UI &&
              kProxyTypeDirect == PROXY_TYPE_DIRECT && kProxyTypeProxy == PROXY_TYPE_PROXY);
static_assert(sizeof(INTERNET_PER_CONN_OPTION_LISTW) == 32);

INTERNET_PER_CONN_OPTION_LISTW ListOf(std::vector<INTERNET_PER_CONN_OPTIONW>& raw) {
  INTERNET_PER_CONN_OPTION_LISTW list{};
  list.dwSize = sizeof list;
  list.pszConnection = nullptr;  // the default (LAN) connection
  list.dwOptionCount = static_cast<DWORD>(raw.size());
  list.pOptions = raw.data();
  return list;
}

class WinInetSettings final : public InternetSettings {
 public:
  bool SetPerConnection(const std::vector<ConnSetting>& options) override {
    // WinINet copies the texts during the call; `options` keeps them alive until then.
    std::vector<INTERNET_PER_CONN_OPTIONW> raw(options.size());
    for (std::size_t i = 0; i < options.size(); ++i) {
      raw[i].dwOption = static_cast<DWORD>(options[i].option);
      if (options[i].IsText()) {
        raw[i].Value.pszValue = options[i].text ? const_cast<wchar_t*>(options[i].text->c_str()) : nullptr;
      } else {
        raw[i].Value.dwValue = options[i].flags;
      }
    }
    INTERNET_PER_CONN_OPTION_LISTW list = ListOf(raw);
    return ::InternetSetOptionW(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, sizeof list) != FALSE;
  }

  bool QueryPerConnection(std::vector<ConnSetting>& options) override {
    std::vector<INTERNET_PER_CONN_OPTIONW> raw(options.size());
    for (std::size_t i = 0; i < options.size(); ++i) raw[i].dwOption = static_cast<DWORD>(options[i].option);
    INTERNET_PER_CONN_OPTION_LISTW list = ListOf(raw);
    DWORD size = sizeof list;
    if (!::InternetQueryOptionW(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, &size)) return false;
    for (std::size_t i = 0; i < options.size(); ++i) {
      if (options[i].IsText()) {
        wchar_t* text = raw[i].Value.pszValue;
        options[i].text = text ? std::optional<std::wstring>(text) : std::nullopt;
        if (text != nullptr) ::GlobalFree(text);  // WinINet's copy, ours to free
      } else {
        options[i].flags = raw[i].Value.dwValue;
      }
    }
    return true;
  }

  void NotifyChanged() override {
    ::InternetSetOptionW(nullptr, INTERNET_OPTION_SETTINGS_CHANGED, nullptr, 0);
    ::InternetSetOptionW(nullptr, INTERNET_OPTION_REFRESH, nullptr, 0);
  }
};

}  // namespace

InternetSettings& SystemInternetSettings() {
  static WinInetSettings* settings = new WinInetSettings;  // never destroyed
  return *settings;
}

}  // namespace norvane::proxy
