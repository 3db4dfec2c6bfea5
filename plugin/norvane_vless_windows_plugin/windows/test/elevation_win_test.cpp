// The elevated restart end to end under Wine: a process without administrator
// rights asks the plugin library for it, and the instance it starts records
// how it was started.

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "testing/wine/wine_paths.h"

namespace {

namespace fs = std::filesystem;
using norvane::testing::WinePathOf;

std::string RunCapturingOutput(const std::wstring& command_line) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  if (!::CreatePipe(&read, &write, &inherit, 0)) return "(no pipe)";
  ::SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = write;
  startup.hStdError = write;
  PROCESS_INFORMATION process{};
  std::wstring line = command_line;
  const BOOL started = ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                                        CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process);
  ::CloseHandle(write);
  std::string out;
  if (started) {
    char buffer[512];
    DWORD got = 0;
    while (::ReadFile(read, buffer, sizeof buffer, &got, nullptr) && got > 0) out.append(buffer, got);
    ::WaitForSingleObject(process.hProcess, 60000);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
  }
  ::CloseHandle(read);
  return out;
}

TEST(ElevationRestart, ALimitedProcessStartsItsElevatedCopyWithTheSwitchAndQuits) {
  // A space in the folder: the path must reach the new instance whole.
  const fs::path dir = fs::temp_directory_path() /
                       ("norvane elevation " + std::to_string(::GetCurrentProcessId()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  for (const char* file : {NORVANE_ELEVATION_PROBE, NORVANE_PLUGIN_DLL, NORVANE_FLUTTER_DLL}) {
    const fs::path source(WinePathOf(file));
    fs::copy_file(source, dir / source.filename());
  }
  const fs::path probe = dir / fs::path(WinePathOf(NORVANE_ELEVATION_PROBE)).filename();
  const fs::path record = dir / "record.txt";
  ::SetEnvironmentVariableW(L"NORVANE_ELEVATION_RECORD", record.c_str());

  const std::string out = RunCapturingOutput(L"\"" + WinePathOf(NORVANE_RUN_LIMITED) + L"\" \"" +
                                             probe.wstring() + L"\"");
  EXPECT_EQ(out.substr(0, out.find_first_of("\r\n")), "elevated=0 restarted=1 quit=1");

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::string text;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(record);
    std::stringstream s;
    s << in.rdbuf();
    text = s.str();
    if (text.find("arg") != std::string::npos && text.back() == '\n') break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The relaunched instance: the same program with exactly one argument. (Wine 8
  // carries out "runas" without elevating, so its token is not checked here.)
  const std::size_t path_line = text.find("\npath=");
  ASSERT_NE(path_line, std::string::npos) << text;
  EXPECT_EQ(text.substr(path_line + 1), "path=" + probe.string() + "\nargc=2\narg=--elevated\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let it exit
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

}  // namespace
