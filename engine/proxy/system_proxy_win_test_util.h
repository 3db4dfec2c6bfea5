#pragma once
// For Wine tests: the default connection's proxy settings read and written with the
// WinINet calls themselves, independent of the code under test.

#include <windows.h>
#include <wininet.h>

#include <optional>
#include <string>

namespace norvane::proxy::testing_util {

struct ProxySettings {
  DWORD flags = 0;
  std::optional<std::wstring> server;
  std::optional<std::wstring> bypass;
};

inline ProxySettings ReadProxySettings() {
  INTERNET_PER_CONN_OPTIONW options[3] = {};
  options[0].dwOption = INTERNET_PER_CONN_FLAGS;
  options[1].dwOption = INTERNET_PER_CONN_PROXY_SERVER;
  options[2].dwOption = INTERNET_PER_CONN_PROXY_BYPASS;
  INTERNET_PER_CONN_OPTION_LISTW list{};
  list.dwSize = sizeof list;
  list.dwOptionCount = 3;
  list.pOptions = options;
  DWORD size = sizeof list;
  ProxySettings settings;
  if (!::InternetQueryOptionW(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, &size)) return settings;
  settings.flags = options[0].Value.dwValue;
  for (int i : {1, 2}) {
    if (wchar_t* text = options[i].Value.pszValue) {
      (i == 1 ? settings.server : settings.bypass) = std::wstring(text);
      ::GlobalFree(text);
    }
  }
  return settings;
}

inline bool WriteProxySettings(const ProxySettings& settings) {
  std::wstring server = settings.server.value_or(L"");
  std::wstring bypass = settings.bypass.value_or(L"");
  INTERNET_PER_CONN_OPTIONW options[3] = {};
  options[0].dwOption = INTERNET_PER_CONN_FLAGS;
  options[0].Value.dwValue = settings.flags;
  options[1].dwOption = INTERNET_PER_CONN_PROXY_SERVER;
  options[1].Value.pszValue = settings.server ? server.data() : nullptr;
  options[2].dwOption = INTERNET_PER_CONN_PROXY_BYPASS;
  options[2].Value.pszValue = settings.bypass ? bypass.data() : nullptr;
  INTERNET_PER_CONN_OPTION_LISTW list{};
  list.dwSize = sizeof list;
  list.dwOptionCount = 3;
  list.pOptions = options;
  return ::InternetSetOptionW(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, sizeof list) != FALSE;
}

}  // namespace norvane::proxy::testing_util
