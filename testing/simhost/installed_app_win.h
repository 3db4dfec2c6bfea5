#pragma once
// What the simulated-host tests share: the service installed as users have it,
// requests to it through its pipe client, and control requests to the helper.
// The programs come from the test's build: NORVANE_TUNNEL_EXE, NORVANE_PIPE_CLIENT,
// NORVANE_FAKE_TUN2SOCKS and NORVANE_FAKE_WINTUN name them.

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <system_error>

#include "testing/simhost/simhost_client_win.h"
#include "testing/wine/child_process.h"
#include "testing/wine/wine_paths.h"

#if !defined(NORVANE_TUNNEL_EXE) || !defined(NORVANE_PIPE_CLIENT) || !defined(NORVANE_FAKE_TUN2SOCKS) || \
    !defined(NORVANE_FAKE_WINTUN)
#error "the test's build names the programs of the installed layout"
#endif

namespace norvane::testing {

// A control request to the helper that must succeed; its output.
inline std::string Sim(const std::string& request) {
  int code = -1;
  std::string out = SimControl(request, &code);
  EXPECT_EQ(code, 0) << request << ": " << out;
  return out;
}

// Polls `done` every 50 ms until it holds or `timeout_ms` has passed.
template <typename Pred>
bool WaitFor(Pred done, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    ::Sleep(50);
  }
  return done();
}

// The installed layout in a temporary folder of its own (named after `name` and
// our process): the service and its pipe client in App, with `beside` (more
// programs) next to them; the components in App\xray, `core` as xray.exe.
inline std::filesystem::path MakeInstalledApp(const std::wstring& name, const std::filesystem::path& core,
                                              std::initializer_list<std::filesystem::path> beside = {}) {
  namespace fs = std::filesystem;
  wchar_t temp[MAX_PATH] = {};
  ::GetTempPathW(MAX_PATH, temp);
  const fs::path app = fs::path(temp) / (name + L"_" + std::to_wstring(::GetCurrentProcessId())) / L"App";
  fs::create_directories(app / L"xray");
  fs::copy_file(WinePathOf(NORVANE_TUNNEL_EXE), app / L"NorvaneTunnel.exe");
  fs::copy_file(WinePathOf(NORVANE_PIPE_CLIENT), app / L"norvane_pipe_client.exe");
  for (const fs::path& program : beside) fs::copy_file(program, app / program.filename());
  fs::copy_file(core, app / L"xray" / L"xray.exe");
  fs::copy_file(WinePathOf(NORVANE_FAKE_TUN2SOCKS), app / L"xray" / L"tun2socks.exe");
  fs::copy_file(WinePathOf(NORVANE_FAKE_WINTUN), app / L"xray" / L"wintun.dll");
  std::ofstream(app / L"xray" / L"geoip.dat") << "geoip";
  std::ofstream(app / L"xray" / L"geosite.dat") << "geosite";
  return app;
}

inline void RemoveInstalledApp(const std::filesystem::path& app) {
  std::error_code ignored;
  std::filesystem::remove_all(app.parent_path(), ignored);
}

// One request to the service through the pipe client of the installed `app`; the
// reply. The payload goes through a file, byte for byte.
inline std::string AskService(const std::filesystem::path& app, const std::string& command,
                              const std::string& payload = "") {
  std::wstring args(command.begin(), command.end());
  if (!payload.empty()) {
    const std::filesystem::path file = app.parent_path() / L"payload.bin";
    std::ofstream(file, std::ios::binary) << payload;
    args += L" --file \"" + file.wstring() + L"\"";
  }
  const auto begin = std::chrono::steady_clock::now();
  RunningChild client((app / L"norvane_pipe_client.exe").wstring(), args);
  std::string out = client.FinalOutput(60000);
  if (out.empty()) {
    // The client always prints a reply or "(no reply)": say what became of it.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
    std::printf("note: the pipe client (request %s) wrote nothing: %s after %lld ms\n", command.c_str(),
                client.EndText().c_str(), static_cast<long long>(ms.count()));
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace norvane::testing
