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
#include <thread>

#include "engine/proxy/delay_probe.h"
#include "engine/proxy/system_proxy_win_test_util.h"
#include "engine/win32/scoped_handle.h"
#include "testing/fake_xray/running_core_win.h"
#include "testing/webserver/loopback_web_server_win.h"
#include "testing/wine/child_process.h"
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

std::string Config(int port, const std::string& extra = "") {
  return "{" + extra + R"("inbounds": [{"tag": "in_proxy", "listen": "127.0.0.1", "port": )" +
         std::to_string(port) +
         R"(, "protocol": "socks"}], "outbounds": [{"tag": "direct", "protocol": "freedom"}]})";
}

// norvanectl connect FILE --proxy, its output read line by line as it comes.
class ProxyRun {
 public:
  ProxyRun(const fs::path& exe, const fs::path& config, const std::wstring& stop_event) {
    ::SetEnvironmentVariableW(L"NORVANECTL_STOP_EVENT", stop_event.c_str());
    child_ = norvane::testing::StartChild(exe.wstring(), L"connect \"" + config.wstring() + L"\" --proxy",
                                          true);
    ::SetEnvironmentVariableW(L"NORVANECTL_STOP_EVENT", nullptr);
    if (child_.process) {
      child_.input.Reset();
      error_reader_ = std::thread([this] {
        err_ = norvane::testing::ReadToEnd(child_.error.Get());
        std::erase(err_, '\r');
      });
    }
  }
  ~ProxyRun() {
    if (child_.process && ::WaitForSingleObject(child_.process.Get(), 0) == WAIT_TIMEOUT) {
      ::TerminateProcess(child_.process.Get(), 99);
    }
    if (error_reader_.joinable()) error_reader_.join();
  }
  ProxyRun(const ProxyRun&) = delete;
  ProxyRun& operator=(const ProxyRun&) = delete;

  bool Started() const { return static_cast<bool>(child_.process); }
  // The next whole line of standard output (without its line end); false at the end.
  bool NextLine(std::string* line) {
    for (;;) {
      const std::size_t end = pending_.find('\n');
      if (end != std::string::npos) {
        *line = pending_.substr(0, end);
        if (!line->empty() && line->back() == '\r') line->pop_back();
        out_ += *line + "\n";
        pending_.erase(0, end + 1);
        return true;
      }
      char buffer[1024];
      DWORD got = 0;
      if (!::ReadFile(child_.output.Get(), buffer, sizeof buffer, &got, nullptr) || got == 0) return false;
      pending_.append(buffer, got);
    }
  }
  // Reads lines until one satisfies `wanted`; false when the output ends first.
  template <typename Wanted>
  bool LineWhere(Wanted wanted, std::string* line) {
    while (NextLine(line)) {
      if (wanted(*line)) return true;
    }
    return false;
  }
  // Waits for the end; the exit code, and everything written.
  DWORD Finish() {
    std::string line;
    while (NextLine(&line)) {
    }
    ::WaitForSingleObject(child_.process.Get(), 30000);
    DWORD code = 0xFFFFFFFF;
    ::GetExitCodeProcess(child_.process.Get(), &code);
    if (error_reader_.joinable()) error_reader_.join();
    return code;
  }
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  norvane::testing::Child child_;
  std::thread error_reader_;
  std::string pending_;
  std::string out_;
  std::string err_;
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
  ProxyRun run(*app_ / "norvanectl.exe", WriteConfig(Config(port)), stop_name_);
  ASSERT_TRUE(run.Started());
  std::string line;
  ASSERT_TRUE(run.LineWhere([](const std::string& l) { return l.rfind("connected ", 0) == 0; }, &line))
      << run.out();
  const ProxySettings during = ReadProxySettings();
  EXPECT_EQ(during.server, L"socks=localhost:" + std::to_wstring(port));
  EXPECT_NE(during.flags & PROXY_TYPE_PROXY, 0u);
  // The core from the folder beside norvanectl, wherever the test runs from.
  EXPECT_THAT(ReadText(record_), HasSubstr((*app_ / "xray" / "xray.exe").string()));

  // Traffic through the inbound shows in the totals of a later line.
  EXPECT_GT(proxy::ProbeProxyDelay(static_cast<std::uint16_t>(port), "http://probe.norvane.test/status/204"), 0);
  EXPECT_TRUE(run.LineWhere([](const std::string& l) { return !Received(l).empty() && Received(l) != "0 B"; },
                            &line))
      << run.out();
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
  ProxyRun run(*app_ / "norvanectl.exe", WriteConfig(Config(port, R"("fakeExitAfterMs": 2500, )")),
               stop_name_);
  ASSERT_TRUE(run.Started());
  std::string line;
  ASSERT_TRUE(run.LineWhere([](const std::string& l) { return l.rfind("connected ", 0) == 0; }, &line))
      << run.out();
  EXPECT_FALSE(UsersProxyIsBack());
  EXPECT_EQ(run.Finish(), 1u) << run.out() << run.err();
  EXPECT_THAT(run.err(), HasSubstr("Xray process terminated unexpectedly"));
  EXPECT_THAT(run.err(), EndsWith("norvanectl: proxy mode ended: the Xray core is not running (its output is "
                                  "above). The previous proxy settings are back.\n"));
  EXPECT_TRUE(UsersProxyIsBack());
}

}  // namespace
}  // namespace norvane::ctl
