// elevation_probe.exe: asks the plugin library for the elevated restart and
// prints what happened; the instance that restart starts records how it was
// started in the file named by NORVANE_ELEVATION_RECORD.

#include <norvane_vless_windows_plugin/tandril_plugin.h>
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <fstream>
#include <string>

// Stored so that linking this program against the library's import library
// proves that each entry point is exported.
void* volatile g_export;

void ReferenceExports() {
  g_export = reinterpret_cast<void*>(
      static_cast<void (*)(FlutterDesktopPluginRegistrarRef)>(&TandrilPluginRegisterWithRegistrar));
  g_export = reinterpret_cast<void*>(
      static_cast<void (*)(flutter::PluginRegistrar*)>(&TandrilPluginRegisterWithRegistrar));
  g_export = reinterpret_cast<void*>(&norvane::plugin::TandrilPlugin::RegisterWithRegistrar);
  g_export = reinterpret_cast<void*>(&ShouldUseTunnelService);
  g_export = reinterpret_cast<void*>(&LogMessage);
  g_export = reinterpret_cast<void*>(&EmbedBlockedAppsMeta);
  g_export = reinterpret_cast<void*>(&ExtractSocksPort);
  g_export = reinterpret_cast<void*>(&BasenameExe);
}

int main() {
  ReferenceExports();
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  wchar_t record[MAX_PATH] = {};
  ::GetEnvironmentVariableW(L"NORVANE_ELEVATION_RECORD", record, MAX_PATH);

  if (argc >= 2 && std::wstring(argv[1]) != L"--request") {
    // The restarted instance: everything after the program, one argument a line.
    wchar_t path[MAX_PATH] = {};
    ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wofstream out(record);
    out << L"elevated=" << (IsProcessElevated() ? 1 : 0) << L"\n";
    out << L"path=" << path << L"\n";
    out << L"argc=" << argc << L"\n";
    for (int i = 1; i < argc; ++i) out << L"arg=" << argv[i] << L"\n";
    return 0;
  }

  const bool elevated = IsProcessElevated();
  const bool restarted = RequestElevationRestart();
  MSG message{};
  const bool quit = ::PeekMessageW(&message, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE) != FALSE;
  std::printf("elevated=%d restarted=%d quit=%d\n", elevated ? 1 : 0, restarted ? 1 : 0,
              quit ? 1 : 0);
  return 0;
}
