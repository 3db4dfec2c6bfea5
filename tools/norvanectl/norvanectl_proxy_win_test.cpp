// norvanectl connect --proxy under Wine: norvanectl with our core stand-in in the
// "xray" folder beside it, Wine's WinINet as the system proxy, the test web server
// behind probe.norvane.test (a name only the core's inbound resolves). Ctrl+C
// cannot be sent under Wine (no console); the stop comes through the test-only
// event named in NORVANECTL_STOP_EVENT, which sets the same flag.
#include <winsock2.h>
#include <windows.h>
#include <wininet.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/proxy/delay_probe.h"
#include "engine/proxy/system_proxy_win_test_util.h"
#include "engine/win32/scoped_handle.h"
#include "testing/fake_xray/running_core_win.h"
#include "testing/webserver/loopback_web_server_win.h"
#include "testing/wine/wine_paths.h"

namespace norvane::ctl {
namespace {

namespace fs = std::filesystem;
using norvane::proxy::testing_util::ProxySettings;
using norvane::proxy::testing_util::ReadProxySettings;
using norvane::proxy::testing_util::WriteProxySettings;
using norvane::testing::Accepts;
using norvane::testing::FreeLoopbackPort;
using norvane::testing::LoopbackWebServer;
using norvane::testing::ReadText;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const ProxySettings kUsers{PROXY_TYPE_PROXY, L"corp.example:8080", L"*.corp.example;<local>"};

bool UsersProxyIsBack() {
  const ProxySettings now = ReadProxySettings();
  // Wine keeps no bypass list: flags and server tell.
  return (now.flags & PROXY_TYPE_PROXY) != 0 && now.server == kUsers.server;
}

// The total after "received" in a status line.
std::string Received(const std::string& line) {
  const std::size_t at = line.find("received ");
  if (at == std::string::npos) return {};
  const std::size_t start = line.find_first_not_of(' ', at + 9);
  return start == std::string::npos ? std::string() : line.substr(start);
}

// A SOCKS inbound on `port` and an API of its own on a free port: the usual API
// port 10085 is shared by every proxy-mode test on this machine, and one that is
// taken between the rewrite's look and the core's bind stops the core.
std::string Config(int port, const std::string& extra = "") {
  return "{" + extra + R"("inbounds": [{"tag": "in_proxy", "listen": "127.0.0.1", "port": )" +
         std::to_string(port) + R"(, "protocol": "socks"}], "api": {"tag": "api", "listen": "127.0.0.1:)" +
         std::to_string(FreeLoopbackPort()) +
         R"(", "services": ["StatsService"]}, "outbounds": [{"tag": "direct", "protocol": "freedom"}]})";
}

// norvanectl connect FILE --proxy with its output in files, read line by line as
// it comes. Nothing here blocks without a bound: a run that stops printing, or a
// process left holding an output, fails the test instead of hanging it.
class ProxyRun {
 public:
  ProxyRun(const fs::path& exe, const fs::path& config, const fs::path& output_prefix,
           const std::wstring& stop_event)
      : out_path_(output_prefix.wstring() + L".out"), err_path_(output_prefix.wstring() + L".err") {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    const auto create = [&](const std::wstring& path) {
      return win32::UniqueHandle(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                               &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    };
    win32::UniqueHandle out = create(out_path_);
    win32::UniqueHandle err = create(err_path_);
    HANDLE handles[] = {out.Get(), err.Get()};
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::string attributes(size, '\0');
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
    ::InitializeProcThreadAttributeList(list, 1, 0, &size);
    ::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, sizeof handles, nullptr,
                                nullptr);
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdOutput = out.Get();
    startup.StartupInfo.hStdError = err.Get();
    startup.lpAttributeList = list;
    std::wstring line = L"\"" + exe.wstring() + L"\" connect \"" + config.wstring() + L"\" --proxy";
    ::SetEnvironmentVariableW(L"NORVANECTL_STOP_EVENT", stop_event.c_str());
    PROCESS_INFORMATION info{};
    if (::CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, TRUE,
                         CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &startup.StartupInfo,
                         &info)) {
      ::CloseHandle(info.hThread);
      process_.Reset(info.hProcess);
    }
    ::SetEnvironmentVariableW(L"NORVANECTL_STOP_EVENT", nullptr);
    ::DeleteProcThreadAttributeList(list);
  }
  ~ProxyRun() { End(); }
  ProxyRun(const ProxyRun&) = delete;
  ProxyRun& operator=(const ProxyRun&) = delete;

  bool Started() const { return static_cast<bool>(process_); }

  // Reads the lines of standard output (without line ends) until one satisfies
  // `wanted`; false when the run ended, or 20 s passed, without one.
  template <typename Wanted>
  bool LineWhere(Wanted wanted, std::string* line) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      const bool ended = ::WaitForSingleObject(process_.Get(), 0) != WAIT_TIMEOUT;
      const std::string text = ReadText(out_path_);
      for (std::size_t end; (end = text.find('\n', read_)) != std::string::npos;) {
        *line = text.substr(read_, end - read_);
        if (!line->empty() && line->back() == '\r') line->pop_back();
        read_ = end + 1;
        if (wanted(*line)) return true;
      }
      if (ended || std::chrono::steady_clock::now() > until) return false;
      ::Sleep(50);
    }
  }
  // Waits up to 30 s for the end; the exit code (99 when it had to be ended).
  DWORD Finish() {
    if (::WaitForSingleObject(process_.Get(), 30000) == WAIT_TIMEOUT) End();
    DWORD code = 0xFFFFFFFF;
    ::GetExitCodeProcess(process_.Get(), &code);
    return code;
  }
  // For a failure message: ends the run if it still goes, and shows all it wrote.
  std::string Diagnostics() {
    End();
    return "standard output:\n" + out() + "standard error:\n" + err();
  }
  // Everything written so far, without carriage returns.
  std::string out() const { return WithoutCarriageReturns(ReadText(out_path_)); }
  std::string err() const { return WithoutCarriageReturns(ReadText(err_path_)); }

 private:
  static std::string WithoutCarriageReturns(std::string text) {
    std::erase(text, '\r');
    return text;
  }
  void End() {
    if (process_ && ::WaitForSingleObject(process_.Get(), 0) == WAIT_TIMEOUT) {
      ::TerminateProcess(process_.Get(), 99);
      ::WaitForSingleObject(process_.Get(), 10000);
    }
  }

  std::wstring out_path_;
  std::wstring err_path_;
  win32::UniqueHandle process_;
  std::size_t read_ = 0;
};

class NorvanectlProxyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new fs::path(fs::temp_directory_path() / ("norvanectl_proxy_" + std::to_string(::GetCurrentProcessId())));
    app_ = new fs::path(*root_ / "Norvane App");
    fs::create_directories(*app_ / "xray");
    fs::copy_file(norvane::testing::WinePathOf(NORVANECTL_EXE), *app_ / "norvanectl.exe");
    fs::copy_file(norvane::testing::WinePathOf(NORVANE_FAKE_XRAY), *app_ / "xray" / "xray.exe");
    server_ = new LoopbackWebServer((*root_ / "web").wstring());
    ASSERT_TRUE(server_->Started()) << server_->failure();
    const std::string hosts = "probe.norvane.test:80=127.0.0.1:" + std::to_string(server_->http_port());
    ::SetEnvironmentVariableA("NORVANE_FAKE_XRAY_HOSTS", hosts.c_str());
  }
  static void TearDownTestSuite() {
    delete server_;
    ::SetEnvironmentVariableA("NORVANE_FAKE_XRAY_HOSTS", nullptr);
    std::error_code ignored;
    fs::remove_all(*root_, ignored);
    delete app_;
    delete root_;
  }
  void SetUp() override {
    before_ = ReadProxySettings();
    ASSERT_TRUE(WriteProxySettings(kUsers));
    record_ = *root_ / (std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".record");
    ::SetEnvironmentVariableA("NORVANE_FAKE_XRAY_RECORD", record_.string().c_str());
    stop_name_ = L"norvanectl_stop_" + std::to_wstring(::GetCurrentProcessId()) + L"_" +
                 std::to_wstring(++runs_);
    stop_.Reset(::CreateEventW(nullptr, TRUE, FALSE, stop_name_.c_str()));
    ASSERT_TRUE(stop_);
  }
  void TearDown() override {
    ::SetEnvironmentVariableA("NORVANE_FAKE_XRAY_RECORD", nullptr);
    WriteProxySettings(before_);
  }
  fs::path WriteConfig(const std::string& text) {
    const fs::path file = *root_ / "config.json";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    return file;
  }

  static fs::path* root_;
  static fs::path* app_;
  static LoopbackWebServer* server_;
  static int runs_;
  ProxySettings before_;
  fs::path record_;
  std::wstring stop_name_;
  win32::UniqueHandle stop_;
};

fs::path* NorvanectlProxyTest::root_ = nullptr;
fs::path* NorvanectlProxyTest::app_ = nullptr;
LoopbackWebServer* NorvanectlProxyTest::server_ = nullptr;
int NorvanectlProxyTest::runs_ = 0;

TEST_F(NorvanectlProxyTest, RunsUntilStoppedWithTheCoreBesideItAndPutsTheUsersProxyBack) {
  const int port = FreeLoopbackPort();
  ProxyRun run(*app_ / "norvanectl.exe", WriteConfig(Config(port)), record_, stop_name_);
  ASSERT_TRUE(run.Started());
  std::string line;
  ASSERT_TRUE(run.LineWhere([](const std::string& l) { return l.rfind("connected ", 0) == 0; }, &line))
      << run.Diagnostics();
  const ProxySettings during = ReadProxySettings();
  EXPECT_EQ(during.server, L"socks=localhost:" + std::to_wstring(port));
  EXPECT_NE(during.flags & PROXY_TYPE_PROXY, 0u);
  // The core from the folder beside norvanectl, wherever the test runs from.
  EXPECT_THAT(ReadText(record_), HasSubstr((*app_ / "xray" / "xray.exe").string()));

  // Traffic through the inbound shows in the totals of a later line.
  EXPECT_GT(proxy::ProbeProxyDelay(static_cast<std::uint16_t>(port), "http://probe.norvane.test/status/204"), 0);
  EXPECT_TRUE(run.LineWhere([](const std::string& l) { return !Received(l).empty() && Received(l) != "0 B"; },
                            &line))
      << run.Diagnostics();
  EXPECT_THAT(line, StartsWith("connected "));

  ASSERT_TRUE(::SetEvent(stop_.Get()));
  EXPECT_EQ(run.Finish(), 0u) << run.out() << run.err();
  EXPECT_THAT(run.out(), StartsWith("Proxy mode: connecting. Press Ctrl+C"));
  EXPECT_THAT(run.out(), EndsWith("Disconnected: the previous proxy settings are back.\n"));
  EXPECT_THAT(run.err(), HasSubstr("System proxy set to localhost:" + std::to_string(port)));
  EXPECT_TRUE(UsersProxyIsBack());
  EXPECT_FALSE(Accepts(port));  // the core is gone
}

TEST_F(NorvanectlProxyTest, EndsWithACoreThatExitsAndPutsTheUsersProxyBack) {
  const int port = FreeLoopbackPort();
  ProxyRun run(*app_ / "norvanectl.exe", WriteConfig(Config(port, R"("fakeExitAfterMs": 2500, )")), record_,
               stop_name_);
  ASSERT_TRUE(run.Started());
  std::string line;
  ASSERT_TRUE(run.LineWhere([](const std::string& l) { return l.rfind("connected ", 0) == 0; }, &line))
      << run.Diagnostics();
  EXPECT_FALSE(UsersProxyIsBack());
  EXPECT_EQ(run.Finish(), 1u) << run.out() << run.err();
  EXPECT_THAT(run.err(), HasSubstr("Xray process terminated unexpectedly"));
  EXPECT_THAT(run.err(), EndsWith("norvanectl: proxy mode ended: the Xray core is not running (its output is "
                                  "above). The previous proxy settings are back.\n"));
  EXPECT_TRUE(UsersProxyIsBack());
}

}  // namespace
}  // namespace norvane::ctl
