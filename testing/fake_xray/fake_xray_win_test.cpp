// Runs every command line of the stand-in core for real.

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/wait/wait.h"

namespace {

namespace fs = std::filesystem;

// The core executable's path, supplied at build time. Child puts it in quotes at the head of every
// command line.
const char kCore[] = NORVANE_FAKE_XRAY;

// As a fixture member, this pairs WSAStartup and WSACleanup around each test.
struct Winsock {
  Winsock() {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
  }
  ~Winsock() { ::WSACleanup(); }
};

// A child whose stdout and stderr go to one file; terminated if still running at the end.
class Child {
 public:
  // The output file is recreated with append access and shared for reading and writing, so Output
  // can read it while the child still writes.
  Child(const std::string& arguments, const fs::path& output) : output_(output) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE out = ::CreateFileW(output.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    // Only the output file is inherited, never the test's own sockets.
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<char> attributes(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
    ::InitializeProcThreadAttributeList(list, 1, 0, &size);
    ::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &out, sizeof out,
                                nullptr, nullptr);
    STARTUPINFOEXA startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdOutput = out;
    startup.StartupInfo.hStdError = out;
    startup.lpAttributeList = list;
    // The quotes keep a path that contains spaces as a single argument. command.data() gives
    // CreateProcessA the writable buffer it takes.
    std::string command = std::string("\"") + kCore + "\" " + arguments;
    PROCESS_INFORMATION info{};
    // Handle inheritance must be on for the handle list to take effect. If creation fails,
    // process_ stays null and Started reports false.
    if (::CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE,
                         CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                         &startup.StartupInfo, &info)) {
      process_ = info.hProcess;
      ::CloseHandle(info.hThread);
    }
    ::DeleteProcThreadAttributeList(list);
    ::CloseHandle(out);
  }
  // Terminates with code 99 and waits up to 5 s, so no core outlives its test.
  ~Child() {
    if (process_ == nullptr) return;
    ::TerminateProcess(process_, 99);
    ::WaitForSingleObject(process_, 5000);
    ::CloseHandle(process_);
  }
  bool Started() const { return process_ != nullptr; }
  // The exit code, or -1 when still running after `ms`.
  long Wait(DWORD ms) {
    // A timeout of 0 checks without blocking, which is how the tests ask whether a core still
    // runs.
    if (::WaitForSingleObject(process_, ms) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    ::GetExitCodeProcess(process_, &code);
    return static_cast<long>(code);
  }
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

class FakeXrayWin : public ::testing::Test {
 protected:
  void SetUp() override {
    // Naming the directory after the process id keeps separate test processes apart. TearDown
    // removes it after each test.
    dir_ = fs::temp_directory_path() / ("norvane_fake_xray_" + std::to_string(::GetCurrentProcessId()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // Children inherit this process's environment, so a variable left set would change every later
    // core.
    for (const char* name : {"NORVANE_FAKE_XRAY_STATS", "NORVANE_FAKE_XRAY_CRASH", "NORVANE_FAKE_XRAY_HOSTS",
                             "NORVANE_FAKE_XRAY_EXIT_AFTER_MS", "NORVANE_FAKE_XRAY_EXIT_CODE"}) {
      ::SetEnvironmentVariableA(name, nullptr);
    }
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  fs::path Write(const std::string& name, const std::string& text) {
    const fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  // Runs a short command to its end (bounded) and returns its exit code.
  long Run(const std::string& arguments, std::string* output = nullptr) {
    // Each run writes to its own numbered output file, so earlier output is never overwritten.
    Child child(arguments, dir_ / ("out" + std::to_string(++runs_) + ".txt"));
    EXPECT_TRUE(child.Started());
    // Bounded at 10 s. A command still running then gives -1 and is terminated when child goes out
    // of scope.
    const long code = child.Wait(10000);
    if (output != nullptr) *output = child.Output();
    return code;
  }

  fs::path dir_;
  int runs_ = 0;
  Winsock winsock_;
};

// Binding without a port lets the system choose a free one, which is read back and released.
// Another process can take it before the core binds.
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

// Returns a listening loopback socket and writes the chosen port through port.
SOCKET Listener(int* port) {
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(s, 4);
  int length = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &length);
  *port = ntohs(a.sin_port);
  return s;
}

SOCKET ConnectLoopback(int port) {
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<u_short>(port));
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::closesocket(s);
    return INVALID_SOCKET;
  }
  return s;
}

// Polls until something accepts on the port (INVALID_SOCKET after 15 s).
SOCKET ConnectWhenUp(int port) {
  SOCKET s = INVALID_SOCKET;
  (void)norvane::testing::Eventually("a listener on the port", [&] { return (s = ConnectLoopback(port)) != INVALID_SOCKET; });
  return s;
}

// Sends everything in one call, then reads until expect bytes have arrived or the peer closes. A
// close or error returns what came so far, possibly less.
std::string Exchange(SOCKET s, const std::string& send, std::size_t expect) {
  ::send(s, send.data(), static_cast<int>(send.size()), 0);
  std::string got;
  char buffer[256];
  while (got.size() < expect) {
    const int n = ::recv(s, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, n);
  }
  return got;
}

// A SOCKS5 CONNECT to 127.0.0.1:port through the core, one exchange; what came back.
std::string SocksConnectEcho(int socks_port, int port, const std::string& text) {
  SOCKET s = ConnectWhenUp(socks_port);
  if (s == INVALID_SOCKET) return "(no connection)";
  // The two port bytes go high byte first, so port 18080 is appended as 0x46 and then 0xA0.
  std::string request("\x05\x01\x00\x01\x7f\x00\x00\x01", 8);
  request += static_cast<char>(port >> 8);
  request += static_cast<char>(port & 0xff);
  std::string got = "(refused)";
  if (Exchange(s, std::string("\x05\x01\x00", 3), 2) == std::string("\x05\x00", 2)) {
    const std::string reply = Exchange(s, request, 10);
    // Only a full ten-byte reply with a zero second byte lets the payload through. Anything else
    // leaves "(refused)".
    if (reply.size() == 10 && reply[1] == 0) got = Exchange(s, text, text.size());
  }
  ::closesocket(s);
  return got;
}

TEST_F(FakeXrayWin, VersionForms) {
  for (const char* form : {"version", "-version"}) {
    std::string out;
    EXPECT_EQ(Run(form, &out), 0);
    const std::string first = out.substr(0, out.find('\n'));
    // The first line must start with "Xray" and a three-part version number.
    EXPECT_TRUE(std::regex_search(first, std::regex(R"(^Xray \d+\.\d+\.\d+)"))) << first;
    // The first newline must not be the last character, so more lines follow the version.
    EXPECT_NE(out.find('\n'), out.size() - 1) << "more lines follow";
  }
}

TEST_F(FakeXrayWin, TestRunChecksJsonSyntax) {
  // -test checks the file and exits; 0 means the file was accepted.
  EXPECT_EQ(Run("run -test -config \"" + Write("good.json", "{\"inbounds\": []}").string() + "\""), 0);
  // The comments the core's reader drops; a protocol it does not know.
  EXPECT_EQ(Run("run -test -config \"" + Write("comments.json", "# x\n{\"inbounds\": [] // y\n /* z */}").string() + "\""), 0);
  // Every refused file, whether bad syntax, an unknown protocol or a missing file, is expected to
  // exit with 23.
  EXPECT_EQ(Run("run -test -config \"" + Write("unknown.json", "{\"inbounds\": [{\"port\": 1}]}").string() + "\""), 23);
  EXPECT_EQ(Run("run -test -config \"" + Write("bad.json", "{\"inbounds\": [}").string() + "\""), 23);
  EXPECT_EQ(Run("run -test -config \"" + (dir_ / "missing.json").string() + "\""), 23);
}

TEST_F(FakeXrayWin, StatsQueryBothForms) {
  int api_port = 0;
  // The test listens on the server address, while the counter values come from the file named by
  // NORVANE_FAKE_XRAY_STATS. Both command forms must print the same output.
  SOCKET api = Listener(&api_port);
  const std::string server = "127.0.0.1:" + std::to_string(api_port);
  ::SetEnvironmentVariableA(
      "NORVANE_FAKE_XRAY_STATS",
      Write("stats.txt", "outbound>>>proxy>>>traffic>>>uplink 100\n"
                         "outbound>>>proxy>>>traffic>>>downlink 200\n"
                         "inbound>>>api>>>traffic>>>uplink 999\n")
          .string()
          .c_str());
  std::string vpn, proxy;
  EXPECT_EQ(Run("api statsquery -server=" + server, &vpn), 0);
  EXPECT_EQ(Run("api statsquery -s " + server + " -pattern \"\"", &proxy), 0);
  EXPECT_EQ(vpn, proxy);
  EXPECT_NE(vpn.find("\"stat\": ["), std::string::npos) << vpn;
  EXPECT_NE(vpn.find("\"name\": \"outbound>>>proxy>>>traffic>>>uplink\",\n            \"value\": 100\n"),
            std::string::npos) << vpn;
  EXPECT_NE(vpn.find("\"name\": \"outbound>>>proxy>>>traffic>>>downlink\",\n            \"value\": 200\n"),
            std::string::npos) << vpn;
  ::closesocket(api);
  // Nothing listening: the client fails like the real one, with no "stat" output.
  std::string refused;
  // FreePort leaves its port closed, so the client finds nothing listening.
  EXPECT_NE(Run("api statsquery -server=127.0.0.1:" + std::to_string(FreePort()), &refused), 0);
  EXPECT_EQ(refused.find("\"stat\""), std::string::npos);
}

TEST_F(FakeXrayWin, ServesSocks5ConnectAndApiUntilTerminated) {
  int echo_port = 0;
  SOCKET echo = Listener(&echo_port);
  // Serves one connection and echoes until the peer closes.
  std::thread echo_server([echo] {
    SOCKET c = ::accept(echo, nullptr, nullptr);
    if (c == INVALID_SOCKET) return;
    char buffer[256];
    for (int n; (n = ::recv(c, buffer, sizeof buffer, 0)) > 0;) ::send(c, buffer, n, 0);
    ::closesocket(c);
  });
  const int socks_port = FreePort();
  const int api_port = FreePort();
  const std::string config =
      "{\n  \"inbounds\": [\n    {\"tag\": \"api\", \"port\": " + std::to_string(api_port) +
      ", \"listen\": \"127.0.0.1\", \"protocol\": \"dokodemo-door\"},\n"
      "    {\"tag\": \"socks\", \"port\": " + std::to_string(socks_port) +
      ", \"listen\": \"127.0.0.1\", \"protocol\": \"socks\"}\n  ],\n  \"outbounds\": []\n}\n";
  Child core("-config \"" + Write("run.json", config).string() + "\"", dir_ / "core.txt");
  ASSERT_TRUE(core.Started());
  SOCKET client = ConnectWhenUp(socks_port);
  ASSERT_NE(client, INVALID_SOCKET);
  // The method greeting must be answered with exactly two bytes before the CONNECT request is
  // sent.
  EXPECT_EQ(Exchange(client, std::string("\x05\x01\x00", 3), 2), std::string("\x05\x00", 2));
  std::string request("\x05\x01\x00\x01\x7f\x00\x00\x01", 8);
  request += static_cast<char>(echo_port >> 8);
  request += static_cast<char>(echo_port & 0xff);
  const std::string reply = Exchange(client, request, 10);
  ASSERT_EQ(reply.size(), 10u);
  EXPECT_EQ(reply[1], 0) << "CONNECT succeeded";
  // 18 is the length of "ping through socks", so the exchange waits for the whole echo.
  EXPECT_EQ(Exchange(client, "ping through socks", 18), "ping through socks");
  ::closesocket(client);
  // The join returns only once the core closes its side towards the echo server, after the client
  // has closed.
  echo_server.join();
  ::closesocket(echo);

  SOCKET api = ConnectLoopback(api_port);
  EXPECT_NE(api, INVALID_SOCKET);
  ::closesocket(api);
  EXPECT_EQ(core.Wait(0), -1) << "still running";
  const std::string log = core.Output();
  EXPECT_NE(log.find("socks inbound listening on 127.0.0.1:" + std::to_string(socks_port)),
            std::string::npos) << log;
  // The log must also contain a "[Warning]" line.
  EXPECT_NE(log.find("[Warning]"), std::string::npos) << log;
}

// The file's inbounds and nothing else: a SOCKS inbound written port first after an
// HTTP one, each served with its own protocol; a port already taken stops the start.
TEST_F(FakeXrayWin, ServesExactlyTheInboundsTheFileDeclares) {
  int echo_port = 0;
  SOCKET echo = Listener(&echo_port);
  // Serves three connections, one request each: the SOCKS relay, the HTTP CONNECT tunnel and the
  // plain GET.
  std::thread echo_server([echo] {
    for (int i = 0; i < 3; ++i) {
      SOCKET c = ::accept(echo, nullptr, nullptr);
      if (c == INVALID_SOCKET) return;
      char buffer[512];
      const int n = ::recv(c, buffer, sizeof buffer, 0);
      if (n > 0) ::send(c, buffer, n, 0);
      ::closesocket(c);
    }
  });
  const int http_port = FreePort();
  const int socks_port = FreePort();
  // The // and # comments check that the running core drops comments as the checker does.
  const std::string config = "{\n  // exported by hand\n  \"inbounds\": [\n    {\"port\": " + std::to_string(http_port) +
                             ", \"listen\": \"127.0.0.1\", \"protocol\": \"http\"},\n    {\"port\": " +
                             std::to_string(socks_port) + ", \"listen\": \"127.0.0.1\", \"protocol\": \"socks\"} # ours\n"
                             "  ],\n  \"outbounds\": [{\"protocol\": \"freedom\"}]\n}\n";
  const fs::path file = Write("layout.json", config);
  Child core("-config \"" + file.string() + "\"", dir_ / "layout.txt");
  ASSERT_TRUE(core.Started());
  ASSERT_EQ(SocksConnectEcho(socks_port, echo_port, "through socks"), "through socks") << core.Output();

  SOCKET http = ConnectWhenUp(http_port);
  ASSERT_NE(http, INVALID_SOCKET);
  const std::string connect = "CONNECT 127.0.0.1:" + std::to_string(echo_port) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
  // Reads exactly the length of the expected reply, so echoed data cannot run into it.
  EXPECT_EQ(Exchange(http, connect, established.size()), established);
  EXPECT_EQ(Exchange(http, "through http", 12), "through http");
  ::closesocket(http);
  SOCKET plain = ConnectWhenUp(http_port);
  // The echo server returns the request as it arrived, so getting back the path form shows that
  // the core rewrote the absolute URL and kept the Host line.
  const std::string get = "GET http://127.0.0.1:" + std::to_string(echo_port) + "/p?q HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::string forwarded = "GET /p?q HTTP/1.1\r\nHost: h\r\n\r\n";
  EXPECT_EQ(Exchange(plain, get, forwarded.size()), forwarded);
  ::closesocket(plain);
  echo_server.join();
  ::closesocket(echo);
  EXPECT_NE(core.Output().find("[Info] http inbound listening on 127.0.0.1:" + std::to_string(http_port)),
            std::string::npos) << core.Output();

  // A second core on the same file finds its ports taken, as the real one would.
  std::string out;
  // Exit code 1 with a "failed to listen" line, distinct from the 23 that a refused file gives.
  EXPECT_EQ(Run("-config \"" + file.string() + "\"", &out), 1);
  EXPECT_NE(out.find("failed to listen on 127.0.0.1:" + std::to_string(http_port)), std::string::npos) << out;
  EXPECT_EQ(core.Wait(0), -1) << "the first one still runs";
}

// An echo server on loopback for as many connections as the test makes.
class Echo {
 public:
  // Each accepted connection gets a detached thread. Closing the listener in the destructor makes
  // accept fail, which ends the loop so the join can return.
  Echo() : listener_(Listener(&port_)) {
    thread_ = std::thread([this] {
      for (SOCKET c; (c = ::accept(listener_, nullptr, nullptr)) != INVALID_SOCKET;) {
        std::thread([c] {
          char buffer[4096];
          for (int n; (n = ::recv(c, buffer, sizeof buffer, 0)) > 0;) ::send(c, buffer, n, 0);
          ::closesocket(c);
        }).detach();
      }
    });
  }
  ~Echo() {
    ::closesocket(listener_);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  int port_ = 0;
  SOCKET listener_;
  std::thread thread_;
};

// A SOCKS5 CONNECT through the core; returns the reply code, or -1 when the core
// answered nothing. On success `out` holds the open connection.
int SocksConnect(int socks_port, const std::string& host, int port, SOCKET* out = nullptr) {
  SOCKET s = ConnectWhenUp(socks_port);
  if (s == INVALID_SOCKET) return -1;
  // Without a receive timeout, a core relaying into itself could leave Exchange waiting for ever.
  // With it, a short read makes the result -1.
  DWORD bound = 20000;  // a loop must end in an answer, not in this bound
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&bound), sizeof bound);
  std::string request("\x05\x01\x00", 3);
  in_addr literal{};
  // An IPv4 literal is sent as four address bytes; anything else is sent as a name preceded by its
  // length byte.
  if (::inet_pton(AF_INET, host.c_str(), &literal) == 1) {
    request += '\x01';
    request.append(reinterpret_cast<const char*>(&literal), 4);
  } else {
    request += '\x03';
    request += static_cast<char>(host.size());
    request += host;
  }
  request += static_cast<char>(port >> 8);
  request += static_cast<char>(port & 0xff);
  int code = -1;
  if (Exchange(s, std::string("\x05\x01\x00", 3), 2) == std::string("\x05\x00", 2)) {
    const std::string reply = Exchange(s, request, 10);
    // The reply code is read as unsigned, so codes above 127 stay positive.
    if (reply.size() == 10) code = static_cast<unsigned char>(reply[1]);
  }
  // On success with out given, the open socket passes to the caller, who must close it. In every
  // other case it is closed here.
  if (code == 0 && out != nullptr) {
    *out = s;
  } else {
    ::closesocket(s);
  }
  return code;
}

std::string ProxyOutbound(int server_port) {
  return "{\"tag\": \"proxy\", \"protocol\": \"vless\", \"settings\": {\"vnext\": [{\"address\": \"127.0.0.1\", "
         "\"port\": " + std::to_string(server_port) + ", \"users\": [{\"id\": \"x\"}]}]}}";
}

// Proxy mode's shape: the api member's listen address, stats with every switch on.
std::string ProxyModeConfig(int socks_port, int api_port, const std::string& outbounds) {
  // The socks inbound names no listen address, so it binds to 0.0.0.0.
  return "{\n  \"stats\": {},\n  \"policy\": {\"system\": {\"statsInboundUplink\": true, \"statsInboundDownlink\": true, "
         "\"statsOutboundUplink\": true, \"statsOutboundDownlink\": true}},\n  \"api\": {\n    \"tag\": \"api\",\n"
         "    \"listen\": \"127.0.0.1:" + std::to_string(api_port) + "\",\n    \"services\": [\"StatsService\"]\n  },\n"
         "  \"inbounds\": [{\"tag\": \"in_proxy\", \"port\": " + std::to_string(socks_port) +
         ", \"protocol\": \"socks\"}],\n  \"outbounds\": [" + outbounds + "]\n}\n";
}

TEST_F(FakeXrayWin, RelaysThroughTheServerAndCountsWhatItCarried) {
  Echo echo;
  // The "server" is a second core, which dials its targets directly.
  const int server_port = FreePort();
  // The server core has inbounds only, so it has no upstream and dials its targets directly.
  Child server("-config \"" + Write("server.json", "{\"inbounds\": [{\"port\": " + std::to_string(server_port) +
                                                       ", \"protocol\": \"socks\"}]}").string() + "\"",
               dir_ / "server.txt");
  const int socks_port = FreePort();
  const int api_port = FreePort();
  ::SetEnvironmentVariableA("NORVANE_FAKE_XRAY_HOSTS",
                            ("probe.norvane.test:80=127.0.0.1:" + std::to_string(echo.port())).c_str());
  Child core("-config \"" + Write("proxy.json", ProxyModeConfig(socks_port, api_port, ProxyOutbound(server_port))).string() + "\"",
             dir_ / "proxy.txt");
  ::SetEnvironmentVariableA("NORVANE_FAKE_XRAY_HOSTS", nullptr);
  ASSERT_TRUE(server.Started() && core.Started());
  ASSERT_NE(ConnectWhenUp(server_port), INVALID_SOCKET);

  SOCKET via_server = INVALID_SOCKET;
  ASSERT_EQ(SocksConnect(socks_port, "127.0.0.1", echo.port(), &via_server), 0) << core.Output();
  // 3000 bytes is more than one 256-byte read, so the relay must carry several chunks.
  const std::string payload(3000, 'u');
  EXPECT_EQ(Exchange(via_server, payload, payload.size()), payload);
  ::closesocket(via_server);
  SOCKET mapped = INVALID_SOCKET;
  ASSERT_EQ(SocksConnect(socks_port, "probe.norvane.test", 80, &mapped), 0) << core.Output();
  EXPECT_EQ(Exchange(mapped, "mapped", 6), "mapped");
  ::closesocket(mapped);

  // Refusals come as answers: the server itself (a loop), a name nobody maps, and
  // an address beyond loopback outside the simulated host (refused by the server).
  EXPECT_EQ(SocksConnect(socks_port, "127.0.0.1", server_port), 2) << core.Output();
  EXPECT_EQ(SocksConnect(socks_port, "unmapped.norvane.test", 80), 4) << server.Output();
  EXPECT_EQ(SocksConnect(socks_port, "203.0.113.10", 80), 2) << server.Output();

  std::string out;
  ASSERT_EQ(Run("api statsquery -s 127.0.0.1:" + std::to_string(api_port) + " -pattern \"\"", &out), 0) << out;
  for (const char* name : {"inbound>>>in_proxy>>>traffic>>>uplink", "inbound>>>in_proxy>>>traffic>>>downlink",
                           "outbound>>>proxy>>>traffic>>>uplink", "outbound>>>proxy>>>traffic>>>downlink"}) {
    // Each counter should read 3006: the 3000-byte payload plus the 6 bytes of "mapped". Uplink
    // and downlink match because the echo returns every byte.
    EXPECT_NE(out.find("\"name\": \"" + std::string(name) + "\",\n            \"value\": 3006\n"), std::string::npos)
        << name << "\n" << out;
  }
  std::string vpn;
  ASSERT_EQ(Run("api statsquery -server=127.0.0.1:" + std::to_string(api_port), &vpn), 0);
  // The -server= form without a pattern must print exactly what the -s form with an empty pattern
  // printed.
  EXPECT_EQ(vpn, out);
}

TEST_F(FakeXrayWin, AConfigurationThatLoopsIntoItselfFailsInsteadOfHanging) {
  const int socks_port = FreePort();
  // The outbound points back at the core's own socks port, so every relayed CONNECT would return
  // into the core.
  const std::string config = "{\"inbounds\": [{\"port\": " + std::to_string(socks_port) +
                             ", \"protocol\": \"socks\"}], \"outbounds\": [" + ProxyOutbound(socks_port) + "]}";
  Child core("-config \"" + Write("loop.json", config).string() + "\"", dir_ / "loop.txt");
  Echo echo;
  const int code = SocksConnect(socks_port, "127.0.0.1", echo.port());
  // Any reply code above zero passes; -1 would mean no answer came within the 20 s bound.
  EXPECT_GT(code, 0) << core.Output();
  EXPECT_EQ(core.Wait(0), -1) << "survives the loop";
  // A CONNECT whose target is the core's own socks port is expected to be answered with code 2.
  EXPECT_EQ(SocksConnect(socks_port, "127.0.0.1", socks_port), 2);
}

TEST_F(FakeXrayWin, StatsNeedTheStatsMemberAndAnAnsweringApi) {
  const int socks_port = FreePort();
  const int api_port = FreePort();
  // The api member has a listen address but there is no "stats" member, so the API should answer
  // with an empty stat array.
  const std::string config = "{\"api\": {\"tag\": \"api\", \"listen\": \"127.0.0.1:" + std::to_string(api_port) +
                             "\"}, \"inbounds\": [{\"tag\": \"in\", \"port\": " + std::to_string(socks_port) +
                             ", \"protocol\": \"socks\"}]}";
  Child core("-config \"" + Write("nostats.json", config).string() + "\"", dir_ / "nostats.txt");
  ASSERT_NE(ConnectWhenUp(api_port), INVALID_SOCKET);
  std::string out;
  EXPECT_EQ(Run("api statsquery -s 127.0.0.1:" + std::to_string(api_port) + " -pattern \"\"", &out), 0);
  EXPECT_EQ(out, "{\n    \"stat\": []\n}\n");

  // Something that accepts but does not answer is no API.
  int silent_port = 0;
  SOCKET silent = Listener(&silent_port);
  // Accepts one connection and closes it without writing a byte.
  std::thread closer([silent] {
    SOCKET c = ::accept(silent, nullptr, nullptr);
    if (c != INVALID_SOCKET) ::closesocket(c);
  });
  EXPECT_NE(Run("api statsquery -server=127.0.0.1:" + std::to_string(silent_port), &out), 0);
  EXPECT_EQ(out.find("\"stat\""), std::string::npos) << out;
  closer.join();
  ::closesocket(silent);
}

TEST_F(FakeXrayWin, EarlyExitAndCrashOnRequest) {
  const std::string base = "\"inbounds\": [{\"tag\": \"socks\", \"port\": " +
                           std::to_string(FreePort()) + ", \"protocol\": \"socks\"}]";
  // The configuration asks for an exit after 100 ms with code 7.
  Child by_config("-config \"" + Write("exit.json", "{" + base + ", \"fakeExitAfterMs\": 100, \"fakeExitCode\": 7}").string() + "\"",
                  dir_ / "exit.txt");
  EXPECT_EQ(by_config.Wait(10000), 7);

  ::SetEnvironmentVariableA("NORVANE_FAKE_XRAY_EXIT_AFTER_MS", "50");
  ::SetEnvironmentVariableA("NORVANE_FAKE_XRAY_CRASH", "1");
  // Both variables are set before the child starts, so it inherits them and is expected to crash
  // with an access violation after about 50 ms.
  Child crash("-config \"" + Write("crash.json", "{" + base + "}").string() + "\"", dir_ / "crash.txt");
  EXPECT_EQ(static_cast<DWORD>(crash.Wait(10000)), static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION));

  ::SetEnvironmentVariableA("NORVANE_FAKE_XRAY_CRASH", nullptr);
  ::SetEnvironmentVariableA("NORVANE_FAKE_XRAY_EXIT_AFTER_MS", nullptr);
  // The text lacks its closing brace, so the core must refuse it with 23 instead of starting.
  Child invalid("-config \"" + Write("invalid.json", "{" + base).string() + "\"", dir_ / "invalid.txt");
  EXPECT_EQ(invalid.Wait(10000), 23);
}

}  // namespace
