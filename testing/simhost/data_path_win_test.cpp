// The simulated host's data path with our real stand-ins and no engine: the
// routes are set by hand the way the VPN connect sets them, and traffic from the
// host to the web server behind the gateway (203.0.113.10) must go kernel ->
// "Norvane" -> tun2socks stand-in -> core stand-in -> the server 198.51.100.1:443,
// so that the web server sees the server's address. A dead tun2socks or a wrong
// route must show as failed traffic, never as a hang.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "testing/simhost/simhost_client_win.h"
#include "testing/wine/wine_paths.h"
#include "testing/wait/wait.h"

namespace {

namespace fs = std::filesystem;
using norvane::testing::SimControl;
using norvane::testing::SimHostRequest;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const char kServer[] = "198.51.100.1";
const char kWeb[] = "http://203.0.113.10";

std::string Sim(const std::string& request) {
  int code = -1;
  std::string out = SimControl(request, &code);
  EXPECT_EQ(code, 0) << request << ": " << out;
  return out;
}

// A network tool run the way cmd.exe would run our stand-in for it.
void Tool(const std::string& tool, const std::string& args) {
  const norvane::testing::SimHostReply reply = SimHostRequest(tool, args);
  EXPECT_TRUE(reply.reached && reply.exit_code == 0) << tool << " " << args << ": " << reply.output << reply.failure;
}

int FreePort() {
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int length = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &length);
  ::closesocket(s);
  return ntohs(a.sin_port);
}

// A stand-in child whose output goes to a file; terminated at the end.
class Child {
 public:
  Child(const std::string& program, const std::string& arguments, const fs::path& output) : output_(output) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE out = ::CreateFileW(output.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                               CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<char> attributes(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
    ::InitializeProcThreadAttributeList(list, 1, 0, &size);
    ::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &out, sizeof out, nullptr, nullptr);
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdOutput = out;
    startup.StartupInfo.hStdError = out;
    startup.lpAttributeList = list;
    std::wstring command = L"\"" + norvane::testing::WinePathOf(program) + L"\" ";
    command += std::wstring(arguments.begin(), arguments.end());
    PROCESS_INFORMATION info{};
    if (::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE,
                         CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &startup.StartupInfo,
                         &info)) {
      process_ = info.hProcess;
      ::CloseHandle(info.hThread);
    }
    ::DeleteProcThreadAttributeList(list);
    ::CloseHandle(out);
  }
  ~Child() { Kill(); }
  bool Started() const { return process_ != nullptr; }
  void Kill() {
    if (process_ == nullptr) return;
    ::TerminateProcess(process_, 99);
    ::WaitForSingleObject(process_, 5000);
    ::CloseHandle(process_);
    process_ = nullptr;
  }
  // Waits (bounded) for the end of a short run.
  bool Finished(DWORD ms) { return ::WaitForSingleObject(process_, ms) == WAIT_OBJECT_0; }
  std::string Output() const {
    std::ifstream in(output_, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  HANDLE process_ = nullptr;
  fs::path output_;
};

class DataPath : public ::testing::Test {
 protected:
  void SetUp() override {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
    Sim("reset");
    dir_ = fs::temp_directory_path() / ("norvane_data_path_" + std::to_string(::GetCurrentProcessId()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (HasFailure()) {
      if (core_) std::printf("core:\n%s\n", core_->Output().c_str());
      if (tun2socks_) std::printf("tun2socks:\n%s\n", tun2socks_->Output().c_str());
      std::printf("routes:\n%s\n", Sim("ip -4 route").c_str());
    }
    tun2socks_.reset();
    core_.reset();
    Sim("reset");
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
    ::WSACleanup();
  }

  // The core with a configuration shaped like the VPN rewrite's, whose proxy
  // outbound points at `server`:443.
  void StartCore(const std::string& server) {
    socks_port_ = FreePort();
    const std::string config =
        "{\n\"stats\": {},\n\"policy\": { \"system\": { \"statsOutboundUplink\": true, \"statsOutboundDownlink\": true } },\n"
        "\"api\": { \"tag\": \"api\", \"services\": [\"StatsService\"] },\n"
        "\"inbounds\": [\n    {\n      \"tag\": \"api\",\n      \"port\": 10086,\n      \"listen\": \"127.0.0.1\",\n"
        "      \"protocol\": \"dokodemo-door\",\n      \"settings\": { \"address\": \"127.0.0.1\" }\n    },\n"
        "  {\"tag\": \"socks-in\", \"port\": " + std::to_string(socks_port_) +
        ", \"listen\": \"127.0.0.1\", \"protocol\": \"socks\", \"settings\": {\"udp\": true}}],\n"
        "\"outbounds\": [\n  {\"tag\": \"proxy\", \"protocol\": \"vless\", \"settings\": {\"vnext\": [{\"address\": \"" +
        server + "\", \"port\": 443, \"users\": [{\"id\": \"00000000-0000-0000-0000-000000000000\", \"encryption\": \"none\"}]}]},"
        " \"streamSettings\": {\"network\": \"tcp\", \"security\": \"tls\"}},\n"
        "  {\"tag\": \"direct\", \"protocol\": \"freedom\"}\n]\n}\n";
    const fs::path file = dir_ / "config.json";
    std::ofstream(file, std::ios::binary) << config;
    core_ = std::make_unique<Child>(NORVANE_FAKE_XRAY, "-config \"" + file.string() + "\"", dir_ / "core.txt");
    ASSERT_TRUE(core_->Started());
  }

  void StartTun2Socks() {
    tun2socks_ = std::make_unique<Child>(
        NORVANE_FAKE_TUN2SOCKS, "-device tun://Norvane -proxy socks5://127.0.0.1:" + std::to_string(socks_port_) + " -loglevel info",
        dir_ / "tun2socks.txt");
    ASSERT_TRUE(tun2socks_->Started());
    ASSERT_TRUE(WaitForTun("attached")) << Sim("tun");
  }

  // Polls the helper until its TUN state begins with `state`.
  ::testing::AssertionResult WaitForTun(const std::string& state) {
    return norvane::testing::Eventually("the helper's TUN state \"" + state + "\"",
                                        [&] { return Sim("tun").rfind(state, 0) == 0; });
  }

  // The tunnel's routes as the connect sets them; without the server's host route
  // when `server_route` is empty.
  void RouteIntoTunnel(const std::string& server_route) {
    Tool("netsh", "interface ip set address name=\"Norvane\" source=static addr=10.0.85.2 mask=255.255.255.0 gateway=none");
    if (!server_route.empty()) Tool("route", "ADD " + server_route + " MASK 255.255.255.255 192.168.50.1 METRIC 1");
    Tool("netsh", "interface ipv4 set interface interface=\"Norvane\" metric=1");
    Tool("netsh", "interface ip add route 0.0.0.0/0 \"Norvane\" 10.0.85.1 metric=1");
  }

  std::string Fetch(const std::string& path, int timeout_ms = 10000) {
    return SimControl("fetch " + std::string(kWeb) + path + " " + std::to_string(timeout_ms));
  }

  // The core's counter `name` through its own statsquery client; -1 when absent.
  long long Counter(const std::string& name) {
    Child query(NORVANE_FAKE_XRAY, "api statsquery -server=127.0.0.1:10086", dir_ / "query.txt");
    EXPECT_TRUE(query.Finished(10000));
    const std::string out = query.Output();
    std::smatch m;
    if (!std::regex_search(out, m, std::regex("\"name\": \"" + name + "\",\\s*\"value\": (\\d+)"))) return -1;
    return std::stoll(m[1].str());
  }

  fs::path dir_;
  int socks_port_ = 0;
  std::unique_ptr<Child> core_;
  std::unique_ptr<Child> tun2socks_;
};

TEST_F(DataPath, TrafficGoesThroughTheServerAndIsCounted) {
  // Before the tunnel the host reaches the web server directly.
  EXPECT_THAT(Fetch("/whoami"), HasSubstr("\n192.168.50.2\n"));
  StartCore(kServer);
  StartTun2Socks();
  RouteIntoTunnel(kServer);

  EXPECT_THAT(Fetch("/whoami"), HasSubstr(std::string("\n") + kServer + "\n"));
  const std::string download = Fetch("/bytes/3000000");
  EXPECT_THAT(download, StartsWith("status 200\nbytes 3000000\n"));
  std::printf("3 MB through the tunnel: %s", download.substr(download.find("ms ")).c_str());
  EXPECT_THAT(Sim("web-clients"), HasSubstr(std::string(kServer) + " GET /bytes/3000000\n"));
  EXPECT_GE(Counter("outbound>>>proxy>>>traffic>>>downlink"), 3000000);
  EXPECT_GT(Counter("outbound>>>proxy>>>traffic>>>uplink"), 0);
}

TEST_F(DataPath, TheDeviceServesOneTun2SocksAndOnlyALoopbackProxy) {
  StartCore(kServer);
  StartTun2Socks();
  struct Case {
    const char* proxy;
    const char* says;
  };
  const Case cases[] = {
      {"socks5://127.0.0.1:1080", "device Norvane is busy"},
      {"socks5://192.168.50.1:1080", "must be 127.0.0.1:PORT"},
  };
  for (const Case& c : cases) {
    Child second(NORVANE_FAKE_TUN2SOCKS, std::string("-device tun://Norvane -proxy ") + c.proxy, dir_ / "second.txt");
    ASSERT_TRUE(second.Finished(10000)) << c.proxy;
    EXPECT_THAT(second.Output(), HasSubstr(c.says));
  }
  // A reset of the host takes the device away from the one that holds it.
  Sim("reset");
  EXPECT_TRUE(tun2socks_->Finished(10000));
  EXPECT_THAT(tun2socks_->Output(), HasSubstr("fake tun2socks: device Norvane closed"));
}

TEST_F(DataPath, AKilledTun2SocksCutsTrafficAtOnce) {
  StartCore(kServer);
  StartTun2Socks();
  RouteIntoTunnel(kServer);
  ASSERT_THAT(Fetch("/whoami"), HasSubstr(std::string("\n") + kServer + "\n"));

  // A request in flight: the web server answers only after a while.
  SOCKET open = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in web{};
  web.sin_family = AF_INET;
  web.sin_port = htons(80);
  ::inet_pton(AF_INET, "203.0.113.10", &web.sin_addr);
  ASSERT_EQ(::connect(open, reinterpret_cast<sockaddr*>(&web), sizeof web), 0);
  const char request[] = "GET /delay/3000/whoami HTTP/1.1\r\nHost: x\r\n\r\n";
  ::send(open, request, sizeof request - 1, 0);

  const auto killed = std::chrono::steady_clock::now();
  tun2socks_->Kill();
  ASSERT_TRUE(WaitForTun("detached"));
  std::printf("forwarding ended %lld ms after the kill returned\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - killed).count()));

  char buffer[512];
  DWORD bound = 10000;
  ::setsockopt(open, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&bound), sizeof bound);
  // The open connection is cut (closed or reset), not answered and not left hanging.
  const int got = ::recv(open, buffer, sizeof buffer, 0);
  EXPECT_LE(got, 0);
  if (got < 0) {
    EXPECT_NE(::WSAGetLastError(), WSAETIMEDOUT);
  }
  ::closesocket(open);
  const std::string after = Fetch("/whoami");
  EXPECT_THAT(after, StartsWith("error ConnectionRefusedError")) << after;
  // Only the first /whoami reached the web server (the delayed one may have, or not).
  const std::string seen = Sim("web-clients");
  EXPECT_EQ(seen.find(" GET /whoami\n"), seen.rfind(" GET /whoami\n")) << seen;
}

TEST_F(DataPath, WrongRoutesFailInsteadOfHanging) {
  struct Case {
    const char* what;
    const char* server;        // where the core's proxy outbound points
    const char* server_route;  // the host route the test sets for it ("" for none)
    const char* core_says;
  };
  const Case cases[] = {
      // The core's own connection to the server enters the tunnel and comes back.
      {"no host route for the server", kServer, "", "routing loop"},
      // The gateway has no such host: an ICMP error, not a time-out.
      {"a server nobody answers for", "198.51.100.99", "198.51.100.99", "dial 198.51.100.99:443 failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sim("reset");
    StartCore(c.server);
    StartTun2Socks();
    RouteIntoTunnel(c.server_route);
    const std::string out = Fetch("/whoami", 20000);
    std::printf("%s: %s", c.what, out.c_str());
    EXPECT_THAT(out, StartsWith("error ")) << out;
    EXPECT_THAT(out, Not(HasSubstr("timed out"))) << out;
    EXPECT_THAT(core_->Output(), HasSubstr(c.core_says));
    EXPECT_EQ(Sim("web-clients"), "");
    tun2socks_.reset();
    core_.reset();
  }
}

}  // namespace
