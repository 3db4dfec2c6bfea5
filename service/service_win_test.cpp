// NorvaneTunnel end to end under Wine: real processes, the real pipe and Wine's
// service control manager. Clients are copies of norvane_pipe_client placed in,
// under and above the install directory. The tests run in the simulated host: a
// stop request cleans up VPN mode's network state, which runs netsh and route.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "engine/names.h"
#include "engine/win32/scoped_handle.h"
#include "testing/wine/child_process.h"
#include "testing/wine/pipe_reader.h"
#include "testing/wine/read_tunnel_log.h"
#include "testing/wine/wine_paths.h"
#include "testing/wait/wait.h"

namespace norvane::service {
namespace {

using norvane::testing::ReadTunnelLogMessages;
using norvane::testing::WinePathOf;

constexpr const wchar_t* kPipe = names::kPipeNameW;

using norvane::testing::Child;
using norvane::testing::ChildRun;
using norvane::testing::PipeReader;

// The service and the clients write their standard output and error to one pipe.
Child Start(const std::wstring& exe, const std::wstring& args) {
  return norvane::testing::StartChild(exe, args, false);
}

ChildRun RunToEnd(const std::wstring& exe, const std::wstring& args) {
  return norvane::testing::RunChild(exe, args, 60000, false);
}

::testing::AssertionResult WaitForPipe(int timeout_ms) {
  return norvane::testing::Eventually("the service's pipe", [] { return ::WaitNamedPipeW(kPipe, 100) != FALSE; },
                                      std::chrono::milliseconds(timeout_ms), std::chrono::milliseconds(100));
}

std::size_t CountLines(const std::vector<std::string>& log, const std::string& line) {
  return static_cast<std::size_t>(std::count(log.begin(), log.end(), line));
}

class ServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    wchar_t temp[MAX_PATH] = {};
    ::GetTempPathW(MAX_PATH, temp);
    root_ = std::wstring(temp) + L"norvane_svc_" + std::to_wstring(::GetCurrentProcessId());
    app_ = root_ + L"\\App";
    ::CreateDirectoryW(root_.c_str(), nullptr);
    ::CreateDirectoryW(app_.c_str(), nullptr);
    ::CreateDirectoryW((app_ + L"\\xray").c_str(), nullptr);
    const std::wstring client = WinePathOf(NORVANE_PIPE_CLIENT);
    ::CopyFileW(WinePathOf(NORVANE_TUNNEL_EXE).c_str(), (app_ + L"\\NorvaneTunnel.exe").c_str(), FALSE);
    ::CopyFileW(client.c_str(), (app_ + L"\\norvane_pipe_client.exe").c_str(), FALSE);
    ::CopyFileW(client.c_str(), (app_ + L"\\xray\\norvane_pipe_client.exe").c_str(), FALSE);
    ::CopyFileW(client.c_str(), (root_ + L"\\norvane_pipe_client.exe").c_str(), FALSE);
    ::CopyFileW(WinePathOf(NORVANE_FAKE_WINTUN).c_str(), (app_ + L"\\xray\\wintun.dll").c_str(), FALSE);
  }

  void SetUp() override { norvane::testing::ClearTunnelLog(); }

  static ChildRun Client(const std::wstring& args) {
    return RunToEnd(app_ + L"\\norvane_pipe_client.exe", args);
  }
  static std::wstring Service() { return app_ + L"\\NorvaneTunnel.exe"; }

  static std::wstring root_;
  static std::wstring app_;
};

std::wstring ServiceTest::root_;
std::wstring ServiceTest::app_;

TEST_F(ServiceTest, ConsoleModeServesVerifiedClientsUntilEnter) {
  Child service = Start(Service(), L"--console");
  ASSERT_TRUE(service.process);
  ASSERT_TRUE(WaitForPipe(20000));

  EXPECT_EQ(Client(L"1").out, "OK\n");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Client(L"4").out, "OK running=0 tunnel=0 up=0 down=0\n");
  EXPECT_EQ(Client(L"2 \"\"").out, "ERR:Missing VPN config.\n");
  const ChildRun one_byte = Client(L"2 x");
  EXPECT_EQ(one_byte.out.rfind("ERR:", 0), 0u) << one_byte.out;
  EXPECT_EQ(Client(L"0").out, "ERR:Unknown command.\n");
  EXPECT_EQ(Client(L"6").out, "ERR:Unknown command.\n");
  EXPECT_EQ(Client(L"3").out, "OK\n");

  // The largest payload is read and answered; one byte more gets no reply.
  EXPECT_EQ(Client(L"2 --fill 16777216").out.rfind("ERR:", 0), 0u);
  const ChildRun too_long = Client(L"2 --fill 16777217");
  EXPECT_EQ(too_long.exit_code, 1u);
  EXPECT_EQ(too_long.out, "(no reply)\n");

  // Caller check: other letter case served; "xray" subfolder and parent refused.
  std::wstring upper = app_;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::towupper);
  EXPECT_EQ(RunToEnd(upper + L"\\norvane_pipe_client.exe", L"1").out, "OK\n");
  EXPECT_EQ(RunToEnd(app_ + L"\\xray\\norvane_pipe_client.exe", L"1").out, "(no reply)\n");
  EXPECT_EQ(RunToEnd(root_ + L"\\norvane_pipe_client.exe", L"4").out, "(no reply)\n");

  // A verified client that connects and stalls is dropped; the next one is served.
  Child stalled = Start(app_ + L"\\norvane_pipe_client.exe", L"--silent 60000");
  ASSERT_TRUE(stalled.process);
  char seen[16] = {};
  DWORD got = 0;
  ::ReadFile(stalled.output.Get(), seen, 9, &got, nullptr);  // "connected"
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(Client(L"1").out, "OK\n");
  // Served once the stalled one is dropped, not after its 60 s.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(50));
  ::TerminateProcess(stalled.process.Get(), 0);

  DWORD written = 0;
  ASSERT_TRUE(::WriteFile(service.input.Get(), "\n", 1, &written, nullptr));
  ASSERT_EQ(::WaitForSingleObject(service.process.Get(), 20000), WAIT_OBJECT_0);
  DWORD code = 1;
  ::GetExitCodeProcess(service.process.Get(), &code);
  EXPECT_EQ(code, 0u);
  PipeReader console_reader(std::move(service.output));
  console_reader.WaitForEnd(5000);  // the pipe's end comes at most 5 s later: see pipe_reader.h
  std::string console = console_reader.Text();
  std::erase(console, '\r');
  EXPECT_EQ(console.rfind(
                "Norvane tunnel service (console mode)\nPress Enter to stop...\n", 0),
            0u);

  const std::vector<std::string> log = ReadTunnelLogMessages();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front(), "NorvaneTunnel console mode");
  // Three status requests with the same answer: one line (the rest within the minute are counted).
  EXPECT_EQ(CountLines(log, "IPC server command 4 received (running=0 tunnel=0)"), 1u);
  EXPECT_EQ(CountLines(log, "IPC start (payload bytes=1)"), 1u);
  EXPECT_EQ(CountLines(log, "IPC start (payload bytes=16777216)"), 1u);
  EXPECT_EQ(CountLines(log, "IPC server command 2 received"), 4u);
  EXPECT_EQ(CountLines(log, "IPC reject: caller outside install directory"), 2u);
  // Console mode sets up no adapter at start; only the stop's network cleanup
  // takes the persistent adapter again.
  for (const std::string& line : log) {
    if (line == "IPC stop") break;
    EXPECT_EQ(line.find("WintunHolder"), std::string::npos) << line;
  }
}

TEST_F(ServiceTest, OtherFirstArgumentsGoToTheDispatcher) {
  // Each costs Wine's dispatcher connect time-out, so only the two near misses.
  for (const wchar_t* args : {L"--Console", L"--console2"}) {
    const ChildRun run = RunToEnd(Service(), args);
    EXPECT_EQ(run.exit_code, static_cast<DWORD>(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT));
    EXPECT_EQ(run.out.find("console mode"), std::string::npos);
  }
  EXPECT_FALSE(::WaitNamedPipeW(kPipe, 1));
}

DWORD WaitForState(SC_HANDLE service, DWORD state, int timeout_ms) {
  SERVICE_STATUS status{};
  bool queried = true;
  (void)norvane::testing::Eventually(
      "the service state " + std::to_string(state),
      [&] { return !(queried = ::QueryServiceStatus(service, &status) != FALSE) || status.dwCurrentState == state; },
      std::chrono::milliseconds(timeout_ms), std::chrono::milliseconds(100));
  return queried ? status.dwCurrentState : 0;
}

TEST_F(ServiceTest, InstalledServiceStartsServesAndStops) {
  SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(manager, nullptr);
  const std::wstring binary = L"\"" + Service() + L"\"";
  SC_HANDLE service = ::CreateServiceW(
      manager, names::kServiceNameW, names::kServiceDisplayNameW, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
      SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, binary.c_str(), nullptr, nullptr, nullptr,
      nullptr, nullptr);
  ASSERT_NE(service, nullptr) << ::GetLastError();

  ASSERT_TRUE(::StartServiceW(service, 0, nullptr)) << ::GetLastError();
  EXPECT_EQ(WaitForState(service, SERVICE_RUNNING, 20000), static_cast<DWORD>(SERVICE_RUNNING));
  SERVICE_STATUS status{};
  ASSERT_TRUE(::QueryServiceStatus(service, &status));
  // Pre-shutdown too: a shutdown then stops and cleans up as a stop does.
  EXPECT_EQ(status.dwControlsAccepted, static_cast<DWORD>(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PRESHUTDOWN));

  EXPECT_EQ(Client(L"1").out, "OK\n");
  EXPECT_EQ(Client(L"4").out, "OK running=0 tunnel=0 up=0 down=0\n");
  EXPECT_EQ(Client(L"2 x").out.rfind("ERR:", 0), 0u);
  EXPECT_EQ(Client(L"3").out, "OK\n");
  EXPECT_EQ(Client(L"4").out, "OK running=0 tunnel=0 up=0 down=0\n");

  ASSERT_TRUE(::ControlService(service, SERVICE_CONTROL_STOP, &status)) << ::GetLastError();
  EXPECT_EQ(WaitForState(service, SERVICE_STOPPED, 60000), static_cast<DWORD>(SERVICE_STOPPED));
  ASSERT_TRUE(::QueryServiceStatus(service, &status));
  EXPECT_EQ(status.dwWin32ExitCode, 0u);
  ::DeleteService(service);
  ::CloseServiceHandle(service);
  ::CloseServiceHandle(manager);

  const std::vector<std::string> log = ReadTunnelLogMessages();
  ASSERT_GE(log.size(), 4u);
  EXPECT_EQ(log.front(), "NorvaneTunnel service starting");
  EXPECT_EQ(log.back(), "NorvaneTunnel: stopped");
  EXPECT_EQ(CountLines(log, "WintunHolder: persistent Norvane adapter ready"), 1u);
  EXPECT_EQ(CountLines(log, "IPC server command 4 received (running=0 tunnel=0)"), 1u);
  const auto stopping = std::find(log.begin(), log.end(), "NorvaneTunnel: stopping tunnel");
  ASSERT_NE(stopping, log.end());
  // The wake-up connection passes the check and logs no command.
  EXPECT_EQ(std::find_if(stopping, log.end(),
                         [](const std::string& line) { return line.rfind("IPC ", 0) == 0; }),
            log.end());
}

}  // namespace
}  // namespace norvane::service
