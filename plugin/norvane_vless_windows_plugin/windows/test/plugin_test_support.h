#pragma once
// Shared by the plugin's tests that run inside the stand-in Flutter app: the
// channels, argument builders and a fixture that fails on any misuse of the
// engine the plugin commits meanwhile.

#include <flutter/encodable_value.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>
#include <tlhelp32.h>

#include <cwchar>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/flutter/runner/test_app.h"

namespace norvane::plugin::wintest {

inline constexpr char kMethods[] = "tandril";
inline constexpr char kEvents[] = "tandril/status";

inline flutter_standin::DartSide& Dart() { return flutter_runner::CurrentTestApp().dart; }
inline HWND View() { return flutter_runner::CurrentTestApp().app.view; }

inline flutter::EncodableValue Map(
    std::initializer_list<std::pair<const char*, flutter::EncodableValue>> entries) {
  flutter::EncodableMap map;
  for (const auto& [key, value] : entries) map[flutter::EncodableValue(key)] = value;
  return flutter::EncodableValue(map);
}

inline flutter::EncodableValue StartArguments(const std::string& config, bool proxy_only = false) {
  return Map({{"remark", flutter::EncodableValue("test")},
              {"config", flutter::EncodableValue(config)},
              {"proxy_only", flutter::EncodableValue(proxy_only)}});
}

// A status event that is not a live tick.
inline flutter::EncodableValue StatusEvent(const char* label) {
  flutter::EncodableList list(5, flutter::EncodableValue("0"));
  list.push_back(flutter::EncodableValue(label));
  return flutter::EncodableValue(list);
}

// Threads of this process that the plugin started and that still run: it names
// each of its threads "tandril ...".
inline int PluginThreadCount() {
  using GetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  const auto get_description = reinterpret_cast<GetThreadDescriptionFn>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
  if (get_description == nullptr) return -1;
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  int count = 0;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Thread32First(snapshot, &entry); more; more = ::Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID != ::GetCurrentProcessId()) continue;
    HANDLE thread = ::OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ThreadID);
    if (thread == nullptr) continue;
    PWSTR description = nullptr;
    if (SUCCEEDED(get_description(thread, &description)) && description != nullptr) {
      if (::wcsncmp(description, L"tandril", 7) == 0) ++count;
      ::LocalFree(description);
    }
    ::CloseHandle(thread);
  }
  ::CloseHandle(snapshot);
  return count;
}

// A proxy-mode configuration whose SOCKS inbound listens on `port`.
inline std::string ProxyConfig(int port) {
  return R"({"inbounds": [{"tag": "in_proxy", "listen": "127.0.0.1", "port": )" +
         std::to_string(port) + R"(, "protocol": "socks"}],
  "outbounds": [{"tag": "proxy", "protocol": "freedom"}]})";
}

// The texts of a status event.
inline std::vector<std::string> Texts(const flutter::EncodableValue& event) {
  std::vector<std::string> texts;
  if (const auto* list = std::get_if<flutter::EncodableList>(&event)) {
    for (const auto& item : *list) {
      const auto* text = std::get_if<std::string>(&item);
      texts.push_back(text ? *text : "?");
    }
  }
  return texts;
}

// The label of the next status event; empty when none came.
inline std::string NextLabel() {
  const std::optional<flutter_standin::Event> event = Dart().NextEvent(kEvents);
  if (!event) return {};
  const std::vector<std::string> texts = Texts(event->value);
  return texts.empty() ? "?" : texts.back();
}

// Takes events until one with `label` comes (live ticks may come first);
// returns how many others came before it, or -1 when it did not come.
inline int SkipUntilLabel(const std::string& label) {
  for (int skipped = 0; skipped < 20; ++skipped) {
    const std::string next = NextLabel();
    if (next.empty()) return -1;
    if (next == label) return skipped;
  }
  return -1;
}

class PluginAppTest : public ::testing::Test {
 protected:
  void SetUp() override { misuses_before_ = Dart().Misuses().size(); }
  void TearDown() override {
    const std::vector<std::string> all = Dart().Misuses();
    EXPECT_EQ(all.size(), misuses_before_) << ::testing::PrintToString(all);
  }

 private:
  size_t misuses_before_ = 0;
};

}  // namespace norvane::plugin::wintest
