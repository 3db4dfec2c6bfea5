// norvanectl under Wine: installed with NorvaneTunnel.exe in a folder whose name
// has a space, driving the real service through Wine's service control manager.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "engine/log/tunnel_log.h"
#include "engine/names.h"
#include "ipc/vpn_ipc_client.h"
#include "testing/wine/child_process.h"
#include "testing/wine/read_tunnel_log.h"
#include "testing/wine/service_registration.h"
#include "testing/wine/wine_paths.h"

namespace norvane::ctl {
namespace {

using norvane::testing::ChildRun;
using norvane::testing::WinePathOf;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Child output can end lines with "\r\n". Removing every '\r' lets each expectation below be
// written with '\n' alone.
std::string WithoutCarriageReturns(std::string text) {
  std::erase(text, '\r');
  return text;
}

// Each wide character is cast to char on its own, with no UTF-8 conversion, so only ASCII text
// comes out as UTF-8 would write it.
std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

// The registration as norvanectl leaves it: its own process, automatic start,
// the quoted program, a description and three restarts on failure.
void ExpectRegistration(const std::string& program) {
  // A deleter for service handles, so both handles are closed on every early return an ASSERT
  // makes.
  struct Closer {
    void operator()(SC_HANDLE handle) const { ::CloseServiceHandle(handle); }
  };
  // SC_HANDLE is a pointer to SC_HANDLE__, so this unique_ptr holds the handle directly.
  const std::unique_ptr<SC_HANDLE__, Closer> manager(
      ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  ASSERT_TRUE(manager);
  const std::unique_ptr<SC_HANDLE__, Closer> service(
      ::OpenServiceW(manager.get(), names::kServiceNameW, SERVICE_QUERY_CONFIG));
  ASSERT_TRUE(service);
  // One buffer serves all four queries. Each query overwrites it, so each result is checked before
  // the next query runs.
  std::vector<BYTE> buffer(8192);
  DWORD needed = 0;
  ASSERT_TRUE(::QueryServiceConfigW(service.get(),
                                    reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data()),
                                    static_cast<DWORD>(buffer.size()), &needed));
  const auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  EXPECT_EQ(config->dwServiceType, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
  EXPECT_EQ(config->dwStartType, static_cast<DWORD>(SERVICE_AUTO_START));
  // The expected path is the program inside double quotes, for example "C:\...\Norvane
  // App\NorvaneTunnel.exe". The quotes keep the space in "Norvane App" from splitting the command.
  EXPECT_EQ(Narrow(config->lpBinaryPathName), "\"" + program + "\"");
  ASSERT_TRUE(::QueryServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, buffer.data(),
                                     static_cast<DWORD>(buffer.size()), &needed));
  EXPECT_THAT(Narrow(reinterpret_cast<SERVICE_DESCRIPTIONW*>(buffer.data())->lpDescription),
              HasSubstr("Norvane"));
  // Wine accepts failure actions but does not keep them (the query is an unknown
  // level there); where they are kept, they are three restarts.
  if (::QueryServiceConfig2W(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS, buffer.data(),
                             static_cast<DWORD>(buffer.size()), &needed)) {
    const auto* failure = reinterpret_cast<SERVICE_FAILURE_ACTIONSW*>(buffer.data());
    // ASSERT stops the function before the loop reads lpsaActions when the count is not 3.
    ASSERT_EQ(failure->cActions, 3u);
    for (DWORD i = 0; i < failure->cActions; ++i)
      EXPECT_EQ(failure->lpsaActions[i].Type, SC_ACTION_RESTART);
  } else {
    // Only this specific error is accepted when the query fails; any other failure is reported.
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_INVALID_LEVEL));
  }
  // The clean-up at shutdown gets 30 s instead of the default 10 s.
  ASSERT_TRUE(::QueryServiceConfig2W(service.get(), SERVICE_CONFIG_PRESHUTDOWN_INFO, buffer.data(),
                                     static_cast<DWORD>(buffer.size()), &needed));
  // 30000 ms is the 30 s the registration sets.
  EXPECT_EQ(reinterpret_cast<SERVICE_PRESHUTDOWN_INFO*>(buffer.data())->dwPreshutdownTimeout, 30000u);
}

// SetUpTestSuite builds the install folder once for the whole suite. SetUp and TearDown put the
// service registration back to absent around each test.
class NorvanectlTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    wchar_t temp[MAX_PATH] = {};
    ::GetTempPathW(MAX_PATH, temp);
    // The process id keeps folders of concurrent runs apart.
    root_ = std::wstring(temp) + L"norvanectl_" + std::to_wstring(::GetCurrentProcessId());
    // The space in "Norvane App" tests that norvanectl quotes the service command.
    app_ = root_ + L"\\Norvane App";
    ::CreateDirectoryW(root_.c_str(), nullptr);
    ::CreateDirectoryW(app_.c_str(), nullptr);
    ::CreateDirectoryW((app_ + L"\\xray").c_str(), nullptr);
    ::CopyFileW(WinePathOf(NORVANE_TUNNEL_EXE).c_str(), (app_ + L"\\NorvaneTunnel.exe").c_str(),
                FALSE);
    ::CopyFileW(WinePathOf(NORVANECTL_EXE).c_str(), (app_ + L"\\norvanectl.exe").c_str(), FALSE);
    ::CopyFileW(WinePathOf(NORVANE_FAKE_WINTUN).c_str(), (app_ + L"\\xray\\wintun.dll").c_str(),
                FALSE);
    // bad.json does not parse, and empty.json parses but names no server.
    std::ofstream(Narrow(root_ + L"\\bad.json")) << "not json";
    std::ofstream(Narrow(root_ + L"\\empty.json")) << "{}";
    // 16 × 1024 × 1024 = 16777216 bytes, which norvanectl must refuse before it sends anything.
    std::ofstream(Narrow(root_ + L"\\big.json")) << std::string(16u * 1024 * 1024, ' ');
  }

  void SetUp() override {
    // If a leftover registration cannot be removed, this fatal failure skips the test body.
    ASSERT_TRUE(norvane::testing::RemoveTunnelService());
    // Clearing the log makes the counts at the end of a test see only that test's lines.
    norvane::testing::ClearTunnelLog();
  }
  void TearDown() override { norvane::testing::RemoveTunnelService(); }

  // Runs the installed copy, so norvanectl's OwnFolder is app_ and install registers app_'s
  // NorvaneTunnel.exe.
  static ChildRun Ctl(const std::wstring& args) {
    ChildRun run = norvane::testing::RunChild(app_ + L"\\norvanectl.exe", args);
    run.out = WithoutCarriageReturns(run.out);
    run.err = WithoutCarriageReturns(run.err);
    return run;
  }

  static std::wstring root_;
  static std::wstring app_;
};

std::wstring NorvanectlTest::root_;
std::wstring NorvanectlTest::app_;

// The run expression is evaluated once into r. A wrong exit code prints the output and error text.
// The matchers can be plain strings, which must match exactly, or gmock matchers.
#define EXPECT_RUN(run, code, out_matcher, err_matcher)                 \
  do {                                                                  \
    const ChildRun r = (run);                                           \
    EXPECT_EQ(r.exit_code, static_cast<DWORD>(code)) << r.out << r.err; \
    EXPECT_THAT(r.out, out_matcher);                                    \
    EXPECT_THAT(r.err, err_matcher);                                    \
  } while (0)

// The steps depend on the registration state each earlier step leaves, so they must stay in this
// order.
TEST_F(NorvanectlTest, InstallConnectStatusDisconnectUninstall) {
  const std::string program = Narrow(app_) + "\\NorvaneTunnel.exe";
  const std::string not_installed =
      "norvanectl: Norvane tunnel service is not installed. Reinstall Norvane.\n";
  // Exit code 3 means not installed.
  EXPECT_RUN(Ctl(L"ping"), 3, "", not_installed);
  EXPECT_RUN(Ctl(L"status"), 3, "", not_installed);

  EXPECT_RUN(Ctl(L"install"), 0,
             "Installed service NorvaneTunnel (" + program +
                 "): it starts with Windows and restarts when it fails.\n",
             "");
  ExpectRegistration(program);
  // A second install finds the existing service and reports it as updated.
  EXPECT_RUN(Ctl(L"install"), 0, "Updated service NorvaneTunnel (" + program + ").\n", "");

  // ping fails with 1 for a stopped service, yet status below still succeeds and reports it
  // stopped.
  EXPECT_RUN(Ctl(L"ping"), 1, "", "norvanectl: Norvane tunnel service is not running.\n");
  EXPECT_RUN(Ctl(L"status"), 0, "Service:   stopped\nState:     disconnected\n", "");
  EXPECT_RUN(Ctl(L"disconnect"), 0, "Not connected: the tunnel service is not running.\n", "");

  // The service is started for the connect, and its rejection is the error.
  EXPECT_RUN(Ctl(L"connect \"" + root_ + L"\\bad.json\""), 1, "",
             "norvanectl: Invalid VPN configuration. The server config could not be parsed.\n");
  // connect started the service even though the service then rejected the configuration.
  EXPECT_EQ(norvane::testing::QueryTunnelService().dwCurrentState,
            static_cast<DWORD>(SERVICE_RUNNING));
  // What cannot make a session is refused before the answer, with its reason.
  EXPECT_RUN(Ctl(L"connect \"" + root_ + L"\\empty.json\""), 1, "",
             "norvanectl: Invalid VPN configuration: no outbound names a server to connect to (an address of "
             "this machine does not count).\n");
  // One too large for the pipe never leaves norvanectl.
  EXPECT_RUN(Ctl(L"connect \"" + root_ + L"\\big.json\""), 1, "",
             "norvanectl: The configuration is 16.0 MiB; the largest the tunnel service accepts is 15.9 MiB.\n");
  EXPECT_RUN(Ctl(L"ping"), 0, "The tunnel service answers.\n", "");
  EXPECT_RUN(Ctl(L"status"), 0, "Service:   running\nState:     disconnected\n", "");
  EXPECT_RUN(Ctl(L"status --json"), 0,
             "{\"service\":\"running\",\"state\":\"disconnected\",\"duration_seconds\":null,"
             "\"upload_bytes_per_second\":0,\"download_bytes_per_second\":0,\"uploaded_bytes\":0,"
             "\"downloaded_bytes\":0}\n",
             "");
  // --count 2 prints exactly two lines and then exits.
  EXPECT_RUN(Ctl(L"status --watch --count 2"), 0,
             "disconnected (service running)\ndisconnected (service running)\n", "");
  EXPECT_RUN(Ctl(L"disconnect"), 0, "Disconnected.\n", "");

  // The last line is expected to come from the disconnect just above.
  const ChildRun tail = Ctl(L"log -n 2");
  EXPECT_EQ(tail.exit_code, 0u);
  EXPECT_EQ(std::count(tail.out.begin(), tail.out.end(), '\n'), 2) << tail.out;
  EXPECT_THAT(tail.out, EndsWith(" IPC client stop ok\n"));

  EXPECT_RUN(Ctl(L"uninstall"), 0, "Removed service NorvaneTunnel.\n", "");
  // No service state is 0, so the removed service cannot be queried.
  EXPECT_EQ(norvane::testing::QueryTunnelService().dwCurrentState, 0u);
  // Removing again exits with 3, as when nothing is installed.
  EXPECT_RUN(Ctl(L"uninstall"), 3, "", "norvanectl: the NorvaneTunnel service is not installed.\n");

  const std::vector<std::string> log = norvane::testing::ReadTunnelLogMessages();
  EXPECT_EQ(std::count(log.begin(), log.end(), "IPC start (payload bytes=10)"), 2);
  EXPECT_EQ(std::count(log.begin(), log.end(), "IPC start (payload bytes=4)"), 2);  // empty.json, sent twice
  // The refusal is logged even though the oversized configuration never reaches the pipe.
  EXPECT_THAT(log, ::testing::Contains("IPC client start refused: configuration of 16777216 bytes does not fit a request"));
  EXPECT_THAT(log, ::testing::Contains("NorvaneTunnel: stopped"));
}

// A program that polls the service keeps its handle to it open; a removal must
// still go through, so that the registration can be made again at once.
TEST_F(NorvanectlTest, ReinstallGoesThroughWhileAnotherProgramWatchesTheService) {
  EXPECT_RUN(Ctl(L"install"), 0, StartsWith("Installed service NorvaneTunnel"), "");
  ASSERT_TRUE(norvane::testing::StartTunnelService());
  ASSERT_EQ(norvane::testing::WaitForTunnelServiceState(SERVICE_RUNNING, 30000),
            static_cast<DWORD>(SERVICE_RUNNING));
  ASSERT_TRUE(ipc::VpnIpcClient::IsServiceRunning());  // this process now holds the service
  EXPECT_RUN(Ctl(L"uninstall"), 0, "Removed service NorvaneTunnel.\n", "");
  // Reinstalling at once works because install keeps retrying, every 250 ms for up to 10 s, while
  // the old registration is still marked for deletion.
  EXPECT_RUN(Ctl(L"install"), 0, StartsWith("Installed service NorvaneTunnel"), "");
  EXPECT_TRUE(ipc::VpnIpcClient::IsServiceInstalled());
  // The new registration exists but has not been started.
  EXPECT_FALSE(ipc::VpnIpcClient::IsServiceRunning());
}

// Exit code 2 marks misuse of the command line, and 1 marks a failure to carry it out.
TEST_F(NorvanectlTest, ErrorExitsAndHelp) {
  EXPECT_RUN(Ctl(L""), 2, "", StartsWith("Usage: norvanectl <command>"));
  EXPECT_RUN(Ctl(L"frobnicate"), 2, "", StartsWith("norvanectl: unknown command 'frobnicate'\n"));
  EXPECT_RUN(Ctl(L"connect"), 2, "", HasSubstr("missing the configuration FILE"));
  EXPECT_RUN(Ctl(L"connect \"" + root_ + L"\\missing.json\""), 1, "",
             StartsWith("norvanectl: cannot read "));
  // Proxy mode never asks the service; here the file is no configuration, and
  // then there is no core beside norvanectl.
  EXPECT_RUN(Ctl(L"connect \"" + root_ + L"\\bad.json\" --proxy"), 1, "",
             "norvanectl: Invalid VPN configuration. The server config could not be parsed.\n");
  // The xray folder holds only wintun.dll, so no core is found beside norvanectl, and the fallback
  // search finds none either.
  EXPECT_RUN(Ctl(L"connect \"" + root_ + L"\\empty.json\" --proxy"), 1, "",
             HasSubstr("norvanectl: could not start proxy mode: no Xray core found"));
  EXPECT_RUN(Ctl(L"status --help"), 0, StartsWith("Usage: norvanectl status"), "");
  EXPECT_RUN(Ctl(L"--help"), 0, HasSubstr("Exit codes:"), "");
}

TEST_F(NorvanectlTest, LogFollowShowsNewLines) {
  log::WriteTunnelLog("before the follow");
  // Following never ends on its own, so its output is read while it runs.
  norvane::testing::Child follower =
      norvane::testing::StartChild(app_ + L"\\norvanectl.exe", L"log -n 1 --follow", true);
  ASSERT_TRUE(follower.process);
  std::string seen;
  char buffer[4096];
  DWORD got = 0;
  // Each loop stops when the marker appears, when a read fails or when the pipe reports end of
  // file.
  while (seen.find("before the follow") == std::string::npos &&
         ::ReadFile(follower.output.Get(), buffer, sizeof buffer, &got, nullptr) && got > 0) {
    seen.append(buffer, got);
  }
  // This line is written only after the first line has been seen, so it can appear only if
  // following picks up lines added after it began.
  log::WriteTunnelLog("after the follow began");
  while (seen.find("after the follow began") == std::string::npos &&
         ::ReadFile(follower.output.Get(), buffer, sizeof buffer, &got, nullptr) && got > 0) {
    seen.append(buffer, got);
  }
  // The follower never exits on its own, so it is ended here and waited on for up to 10 s.
  EXPECT_THAT(seen, HasSubstr("after the follow began"));
  ::TerminateProcess(follower.process.Get(), 0);
  ::WaitForSingleObject(follower.process.Get(), 10000);
}

}  // namespace
}  // namespace norvane::ctl
