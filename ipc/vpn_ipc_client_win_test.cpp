// VpnIpcClient under Wine against Wine's service control manager: the real
// NorvaneTunnel and, where a misbehaving service is needed, our stub registered
// under its name. The service programs are copied next to this test, so the
// service's caller check admits it.
#include <aclapi.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sddl.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/names.h"
#include "engine/win32/scoped_handle.h"
#include "ipc/client_platform.h"
#include "ipc/vpn_ipc_client.h"
#include "testing/wine/child_process.h"
#include "testing/wine/read_tunnel_log.h"
#include "testing/wine/service_registration.h"
#include "testing/wine/wine_paths.h"
#include "testing/wait/wait.h"

namespace norvane::ipc {
namespace {

using norvane::testing::ReadTunnelLogMessages;
using norvane::testing::WinePathOf;
using ::testing::HasSubstr;
using win32::UniqueHandle;

constexpr char kInvalidConfigError[] =
    "Invalid VPN configuration. The server config could not be parsed.";

std::wstring OwnDirectory() {
  wchar_t path[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring text = path;
  return text.substr(0, text.find_last_of(L"\\/"));
}

std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

std::string ReadFileText(const std::wstring& path) {
  std::ifstream in(std::filesystem::path(path), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool LogHas(const std::string& line) {
  const std::vector<std::string> log = ReadTunnelLogMessages();
  return std::find(log.begin(), log.end(), line) != log.end();
}

// True when `lines` occur in the tunnel log in this order (others may come between).
::testing::AssertionResult LogHasInOrder(const std::vector<std::string>& lines) {
  const std::vector<std::string> log = ReadTunnelLogMessages();
  auto at = log.begin();
  for (const std::string& line : lines) {
    at = std::find(at, log.end(), line);
    if (at == log.end()) {
      std::string all;
      for (const std::string& entry : log) all += "\n  " + entry;
      return ::testing::AssertionFailure() << "missing in order: " << line << "\nlog:" << all;
    }
    ++at;
  }
  return ::testing::AssertionSuccess();
}

class ClientWinTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = OwnDirectory();
    ::CreateDirectoryW((dir_ + L"\\xray").c_str(), nullptr);
    ::CopyFileW(WinePathOf(NORVANE_TUNNEL_EXE).c_str(), (dir_ + L"\\NorvaneTunnel.exe").c_str(),
                FALSE);
    ::CopyFileW(WinePathOf(NORVANE_STUB_SERVICE).c_str(),
                (dir_ + L"\\norvane_stub_service.exe").c_str(), FALSE);
    ::CopyFileW(WinePathOf(NORVANE_PIPE_CLIENT).c_str(),
                (dir_ + L"\\norvane_pipe_client.exe").c_str(), FALSE);
    ::CopyFileW(WinePathOf(NORVANE_FAKE_WINTUN).c_str(), (dir_ + L"\\xray\\wintun.dll").c_str(),
                FALSE);
  }

  void SetUp() override {
    ASSERT_TRUE(norvane::testing::RemoveTunnelService());
    norvane::testing::ClearTunnelLog();
  }
  void TearDown() override {
    // This process deletes the registration itself: its client lets go of the
    // service first (otherwise the removal waits for the idle release).
    ReleaseKeptServiceHandles();
    norvane::testing::RemoveTunnelService();
  }

  static std::wstring Quoted(const std::wstring& path) { return L"\"" + path + L"\""; }
  static bool InstallRealService() {
    return norvane::testing::InstallTunnelService(Quoted(dir_ + L"\\NorvaneTunnel.exe"));
  }
  static bool InstallStub(const std::wstring& options) {
    return norvane::testing::InstallTunnelService(Quoted(dir_ + L"\\norvane_stub_service.exe") +
                                                  L" --service " + options);
  }
  static bool StartAndAwaitRunning() {
    return norvane::testing::StartTunnelService() &&
           norvane::testing::WaitForTunnelServiceState(SERVICE_RUNNING, 30000) == SERVICE_RUNNING;
  }
  // A fresh scratch file next to the test.
  static std::wstring Scratch(const wchar_t* name) {
    const std::wstring path = dir_ + L"\\" + name;
    ::DeleteFileW(path.c_str());
    return path;
  }

  static std::wstring dir_;
};

std::wstring ClientWinTest::dir_;

TEST_F(ClientWinTest, NotInstalled) {
  EXPECT_FALSE(VpnIpcClient::IsServiceInstalled());
  EXPECT_FALSE(VpnIpcClient::IsServiceRunning());
  std::string error;
  EXPECT_FALSE(VpnIpcClient::EnsureServiceRunning(&error));
  EXPECT_EQ(error, kNotInstalledError);
  error.clear();
  EXPECT_FALSE(VpnIpcClient::StartWithEnsure("{}", false, &error));
  EXPECT_EQ(error, kNotInstalledError);
  EXPECT_TRUE(LogHas("IPC client start blocked: tunnel service not installed"));
}

// Installed and stopped: started first, then the start goes through to the real
// service, which rejects it; it is sent once more and fails with the service's text.
TEST_F(ClientWinTest, StoppedServiceIsStartedAndARejectedStartIsSentTwice) {
  ASSERT_TRUE(InstallRealService());
  EXPECT_TRUE(VpnIpcClient::IsServiceInstalled());
  EXPECT_FALSE(VpnIpcClient::IsServiceRunning());

  std::string error;
  EXPECT_FALSE(VpnIpcClient::StartWithEnsure("not json", false, &error));
  EXPECT_EQ(error, kInvalidConfigError);
  EXPECT_TRUE(VpnIpcClient::IsServiceRunning());
  const std::string rejected = std::string("IPC client start rejected: ") + kInvalidConfigError;
  EXPECT_TRUE(LogHasInOrder(
      {"IPC client start: tunnel service stopped, starting service",
       "NorvaneTunnel service starting", "IPC client start request (payload bytes=10)",
       "IPC start (payload bytes=10)", rejected,
       std::string("IPC client start failed, retrying once: ") + kInvalidConfigError,
       "IPC client start request (payload bytes=10)", "IPC start (payload bytes=10)", rejected}));

  StatusPayload status;
  status.running = true;
  EXPECT_TRUE(VpnIpcClient::QueryStatus(&status, &error)) << error;
  EXPECT_FALSE(status.running);
  EXPECT_TRUE(VpnIpcClient::Ping(&error)) << error;
  EXPECT_TRUE(VpnIpcClient::Stop(&error)) << error;
}

// A start-pending service counts as not running: the start call finds it already
// running and the poll waits until it runs.
TEST_F(ClientWinTest, StartPendingServiceIsWaitedFor) {
  const std::wstring record = Scratch(L"stub_pending.txt");
  ASSERT_TRUE(InstallStub(L"--pending-ms 3000 --record " + Quoted(record)));
  ASSERT_TRUE(norvane::testing::StartTunnelService());
  ASSERT_EQ(norvane::testing::QueryTunnelService().dwCurrentState,
            static_cast<DWORD>(SERVICE_START_PENDING));

  std::string error;
  EXPECT_TRUE(VpnIpcClient::StartWithEnsure("{}", false, &error)) << error;
  EXPECT_EQ(ReadFileText(record), "run 1 command 2 bytes 4\n");
  EXPECT_TRUE(LogHas("IPC client start: tunnel service stopped, starting service"));
}

// Running, but its pipe never answers: stopped and started again before the start.
TEST_F(ClientWinTest, RunningServiceWithADeadPipeIsRestarted) {
  const std::wstring record = Scratch(L"stub_dead.txt");
  const std::wstring runs = Scratch(L"stub_dead_runs.txt");
  ASSERT_TRUE(InstallStub(L"--dead-runs " + Quoted(runs) + L" 1 --record " + Quoted(record)));
  ASSERT_TRUE(StartAndAwaitRunning());
  const DWORD first_pid = norvane::testing::QueryTunnelService().dwProcessId;

  std::string error;
  EXPECT_TRUE(VpnIpcClient::StartWithEnsure("{}", false, &error)) << error;
  EXPECT_NE(norvane::testing::QueryTunnelService().dwProcessId, first_pid);
  EXPECT_EQ(ReadFileText(record), "run 2 command 2 bytes 4\n");
  EXPECT_TRUE(LogHasInOrder({"IPC client ping request", "IPC client ping WaitNamedPipe failed: 2",
                             "IPC client start: service running but pipe dead, restarting: "
                             "Norvane tunnel service is not responding.",
                             "IPC client start request (payload bytes=4)", "IPC client start ok"}));
}

TEST_F(ClientWinTest, RejectionWithoutText) {
  ASSERT_TRUE(InstallStub(L"--reply ERR:"));
  ASSERT_TRUE(StartAndAwaitRunning());
  std::string error = "untouched";
  EXPECT_FALSE(VpnIpcClient::Ping(&error));
  EXPECT_EQ(error, "");
  EXPECT_TRUE(LogHas("IPC client ping rejected: "));
}

// A process that owns the pipe name before the service gets nothing from the
// client, and the service started after it refuses to share the name.
TEST_F(ClientWinTest, ImpostorReceivesNothingAndTheServiceRefusesToShareTheName) {
  ASSERT_TRUE(InstallRealService());
  const std::wstring record = Scratch(L"impostor.txt");
  norvane::testing::Child impostor = norvane::testing::StartChild(
      dir_ + L"\\norvane_stub_service.exe", L"--impostor " + Quoted(record), false);
  ASSERT_TRUE(impostor.process);
  char seen[16] = {};
  DWORD got = 0;
  ASSERT_TRUE(::ReadFile(impostor.output.Get(), seen, 9, &got, nullptr));
  ASSERT_EQ(std::string(seen, got), "listening");

  std::string error;
  EXPECT_FALSE(VpnIpcClient::QueryStatus(nullptr, &error));
  EXPECT_EQ(error, kIpcFailedError);
  EXPECT_FALSE(VpnIpcClient::Start("{\"password\":\"secret\"}", false, &error));
  EXPECT_EQ(error, kIpcFailedError);
  // Both connected, neither sent a byte. The impostor writes its record after the
  // client has gone, so the second line may come a moment later.
  EXPECT_TRUE(norvane::testing::Eventually(
      "the impostor's record of the second connection",
      [&] { return ReadFileText(record).size() >= std::string("connection\nconnection\n").size(); },
      std::chrono::milliseconds(15000), std::chrono::milliseconds(50)));
  EXPECT_EQ(ReadFileText(record), "connection\nconnection\n");
  EXPECT_TRUE(LogHas("IPC client status refused: pipe server pid " + std::to_string(impostor.pid) +
                     " is not the NorvaneTunnel service (service pid 0)"));

  ASSERT_TRUE(norvane::testing::StartTunnelService());
  EXPECT_TRUE(norvane::testing::Eventually(
      "the service's line about its pipe thread",
      [] { return LogHas("NorvaneTunnel: pipe server thread could not be started"); },
      std::chrono::milliseconds(30000), std::chrono::milliseconds(100)));
  EXPECT_EQ(norvane::testing::WaitForTunnelServiceState(SERVICE_STOPPED, 30000),
            static_cast<DWORD>(SERVICE_STOPPED));
  const DWORD exit_code = norvane::testing::QueryTunnelService().dwWin32ExitCode;
  EXPECT_TRUE(exit_code == ERROR_PIPE_BUSY || exit_code == ERROR_ACCESS_DENIED) << exit_code;
  EXPECT_TRUE(
      LogHasInOrder({"NorvaneTunnel service starting",
                     "NorvaneTunnel: pipe name held by another process; not serving beside it",
                     "NorvaneTunnel: pipe server thread could not be started"}));
  ::TerminateProcess(impostor.process.Get(), 0);
  ::WaitForSingleObject(impostor.process.Get(), 10000);
}

// The served pipe grants users no instance creation, admits no second instance,
// and its server is the process the service manager names.
TEST_F(ClientWinTest, ServicePipeAdmitsNoOtherInstance) {
  ASSERT_TRUE(InstallRealService());
  ASSERT_TRUE(VpnIpcClient::EnsureServiceRunning());
  ASSERT_TRUE(VpnIpcClient::Ping());

  UniqueHandle second(::CreateNamedPipeW(names::kPipeNameW, PIPE_ACCESS_DUPLEX, 0,
                                         PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr));
  const DWORD create_error = ::GetLastError();
  EXPECT_FALSE(second);
  EXPECT_TRUE(create_error == ERROR_PIPE_BUSY || create_error == ERROR_ACCESS_DENIED)
      << create_error;

  ASSERT_TRUE(::WaitNamedPipeW(names::kPipeNameW, 10000));
  UniqueHandle client(::CreateFileW(names::kPipeNameW,
                                    GENERIC_READ | FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES, 0,
                                    nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(client) << ::GetLastError();
  ULONG server_pid = 0;
  ASSERT_TRUE(::GetNamedPipeServerProcessId(client.Get(), &server_pid));
  EXPECT_EQ(server_pid, norvane::testing::QueryTunnelService().dwProcessId);

  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(::GetSecurityInfo(client.Get(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &dacl, nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  win32::ScopedLocalMemory descriptor_owner(descriptor);
  ASSERT_NE(dacl, nullptr);
  std::vector<std::string> aces;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    ACCESS_ALLOWED_ACE* ace = nullptr;
    ASSERT_TRUE(::GetAce(dacl, i, reinterpret_cast<void**>(&ace)));
    LPWSTR sid = nullptr;
    ASSERT_TRUE(::ConvertSidToStringSidW(&ace->SidStart, &sid));
    win32::ScopedLocalMemory sid_owner(sid);
    const ACCESS_MASK mask = ace->Mask;
    if ((mask & GENERIC_ALL) != 0 || (mask & FILE_ALL_ACCESS) == FILE_ALL_ACCESS) {
      aces.push_back(Narrow(sid) + " full");
      continue;
    }
    aces.push_back(Narrow(sid) +
                   ((mask & FILE_READ_DATA) && (mask & FILE_WRITE_DATA) ? " data" : "") +
                   ((mask & (FILE_CREATE_PIPE_INSTANCE | GENERIC_WRITE)) ? " instances" : ""));
  }
  EXPECT_THAT(aces, ::testing::UnorderedElementsAre("S-1-5-18 full", "S-1-5-32-544 full",
                                                    "S-1-5-32-545 data", "S-1-5-11 data"));
}

// Several processes polling at once, the UI and a status watch among them, lose
// nothing: a client that finds the pipe busy waits for it.
TEST_F(ClientWinTest, ConcurrentPollersLoseNothing) {
  ASSERT_TRUE(InstallRealService());
  ASSERT_TRUE(VpnIpcClient::EnsureServiceRunning());
  wchar_t self[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  ::SetEnvironmentVariableW(L"NORVANE_POLLS", L"40");
  std::vector<norvane::testing::Child> pollers;
  for (int i = 0; i < 3; ++i) {
    pollers.push_back(
        norvane::testing::StartChild(self, L"--gtest_filter=PollerChild.Polls", false));
  }
  ::SetEnvironmentVariableW(L"NORVANE_POLLS", nullptr);
  for (norvane::testing::Child& poller : pollers) {
    ASSERT_TRUE(poller.process);
    poller.input.Reset();
    norvane::testing::PipeReader output(std::move(poller.output));
    ASSERT_EQ(::WaitForSingleObject(poller.process.Get(), 120000), WAIT_OBJECT_0);
    DWORD code = 1;
    ::GetExitCodeProcess(poller.process.Get(), &code);
    output.WaitForEnd(5000);
    EXPECT_EQ(code, 0u) << output.Text();
  }
}

// A verified client that connects and sends nothing holds the pipe until the
// service drops it (its read budget, 5 s). The instance is reconnected, not
// recreated, so even a bare wait for the pipe outlasts the hold; and a request
// made meanwhile is answered then, within the client's 10 s.
TEST_F(ClientWinTest, WaitsDuringASilentHoldEndWhenItEnds) {
  ASSERT_TRUE(InstallRealService());
  ASSERT_TRUE(VpnIpcClient::EnsureServiceRunning());
  const auto hold = [&] {
    norvane::testing::Child holder =
        norvane::testing::StartChild(dir_ + L"\\norvane_pipe_client.exe", L"--silent 60000", false);
    char seen[16] = {};
    DWORD got = 0;
    if (holder.process) ::ReadFile(holder.output.Get(), seen, 9, &got, nullptr);
    EXPECT_EQ(std::string(seen, got), "connected");
    return holder;
  };
  const auto release = [](norvane::testing::Child& holder) {
    ::TerminateProcess(holder.process.Get(), 0);
    ::WaitForSingleObject(holder.process.Get(), 10000);
  };

  norvane::testing::Child first = hold();
  auto begin = std::chrono::steady_clock::now();
  EXPECT_TRUE(::WaitNamedPipeW(names::kPipeNameW, 10000)) << ::GetLastError();
  EXPECT_GT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(3));
  release(first);

  norvane::testing::Child second = hold();
  begin = std::chrono::steady_clock::now();
  std::string error;
  StatusPayload status;
  EXPECT_TRUE(VpnIpcClient::QueryStatus(&status, &error)) << error;
  EXPECT_GT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(3));
  release(second);
}

// Run by ConcurrentPollersLoseNothing in child processes; skipped otherwise.
TEST(PollerChild, Polls) {
  const char* polls = std::getenv("NORVANE_POLLS");
  if (polls == nullptr) GTEST_SKIP() << "only as a child of ConcurrentPollersLoseNothing";
  int failures = 0;
  for (int i = 0; i < std::atoi(polls); ++i) {
    std::string error;
    if (!VpnIpcClient::QueryStatus(nullptr, &error)) {
      ++failures;
      std::printf("poll %d failed: %s\n", i, error.c_str());
    }
  }
  EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace norvane::ipc
