// The VPN-mode rewrite run by a real core, Debian's v2ray: connections to IPv6
// and IPv4 destinations handed to the configuration's SOCKS inbound, as tun2socks
// hands them, are carried (here by a "proxy" outbound that goes out directly,
// to echo servers on loopback). Nothing in the rewrite may keep the core from
// carrying IPv6.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "engine/config/vpn_injection.h"
#include "engine/log/memory_sink.h"

extern char** environ;

namespace norvane::config {
namespace {

// The core binary the test runs; the test is skipped when this path is not executable.
constexpr char kCore[] = "/usr/bin/v2ray";

// Echoes each connection on a loopback port of one family until stopped.
class EchoServer {
 public:
  // The port is left at zero in the address, so the kernel picks a free loopback port and
  // getsockname reads it back. When bind or listen fails, the constructor returns early with port_
  // still 0 and no thread started; the test checks for that 0 as the sign of a missing loopback
  // family.
  explicit EchoServer(int family) {
    fd_ = ::socket(family, SOCK_STREAM, 0);
    sockaddr_storage address{};
    socklen_t length = 0;
    if (family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&address);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      length = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&address);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof *a;
    }
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, 8) != 0) return;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                     : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    // The 100 ms poll timeout bounds how long the thread takes to notice stop_. Each accepted
    // client gets one recv of at most 256 bytes echoed back, then is closed, so only a short line
    // sent in one piece is echoed. MSG_NOSIGNAL keeps a vanished client from raising SIGPIPE.
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const int client = ::accept(fd_, nullptr, nullptr);
        if (client < 0) continue;
        char buffer[256];
        const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
        if (got > 0) ::send(client, buffer, static_cast<size_t>(got), MSG_NOSIGNAL);
        ::close(client);
      }
    });
  }
  // stop_ is set before the join so the loop ends within one poll timeout, and the thread is
  // joined before fd_ is closed, so it never polls a closed descriptor.
  ~EchoServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Gets a free IPv4 loopback port by binding to port zero and reading the assigned number, then
// closes the socket and returns the number for the core to bind later.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), length);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Connects over IPv4 only and returns -1 on failure. The 5 s receive timeout makes a core that
// never answers fail ReadExact instead of hanging the test.
int ConnectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  return fd;
}

// Loops because recv may return fewer bytes than asked. A return of 0 (peer closed) or -1 (an
// error or the receive timeout) ends it with false.
bool ReadExact(int fd, char* out, size_t size) {
  size_t got = 0;
  while (got < size) {
    const ssize_t n = ::recv(fd, out + got, size - got, 0);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

// SOCKS5 CONNECT to a literal address through the core, then one echoed line.
std::string EchoThrough(int socks_port, bool ipv6, int port) {
  // Each stage sets result to a text naming the step that failed, so a failed expectation shows
  // where the exchange stopped. The echoed line is returned only when every step succeeded.
  const int fd = ConnectLoopback(socks_port);
  if (fd < 0) return "no SOCKS inbound";
  // SOCKS5 greeting: version 5, one method offered, no authentication. The two-byte reply must
  // carry 0, that method, in its second byte.
  std::string request("\x05\x01\x00", 3);
  char reply[32];
  std::string result = "greeting refused";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == 3 && ReadExact(fd, reply, 2) && reply[1] == 0) {
    std::string connect("\x05\x01\x00", 3);
    if (ipv6) {
      // Address type 4 is a 16-byte IPv6 address and type 1 a 4-byte IPv4 address, both sent as
      // literals so the core resolves no name.
      connect += '\x04';
      connect.append(reinterpret_cast<const char*>(&in6addr_loopback), 16);
    } else {
      connect += '\x01';
      const uint32_t loopback = htonl(INADDR_LOOPBACK);
      connect.append(reinterpret_cast<const char*>(&loopback), 4);
    }
    // The port goes in network byte order: port 40000 is sent as 0x9C then 0x40.
    connect += static_cast<char>(port >> 8);
    connect += static_cast<char>(port & 0xFF);
    result = "CONNECT refused";
    // A second reply byte of 0 means the core accepted the CONNECT. After the 4-byte header come
    // the bound address and port: 16+2 = 18 bytes when the type byte reply[3] is 4 (IPv6),
    // otherwise 4+2 = 6. These bytes are read and discarded.
    if (::send(fd, connect.data(), connect.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(connect.size()) &&
        ReadExact(fd, reply, 4) && reply[1] == 0 && ReadExact(fd, reply, reply[3] == 4 ? 18 : 6)) {
      result = "no echo";
      const std::string line = "through the core\n";
      char echo[64] = {};
      // The 17-byte line fits in one recv of the echo server.
      if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size()) &&
          ReadExact(fd, echo, line.size())) {
        result = std::string(echo, line.size());
      }
    }
  }
  ::close(fd);
  return result;
}

TEST(VpnInjectionWithCore, CarriesIpv6AndIpv4Destinations) {
  if (::access(kCore, X_OK) != 0) GTEST_SKIP() << kCore << " is not installed (scripts/setup.sh installs it)";
  EchoServer echo6(AF_INET6), echo4(AF_INET);
  ASSERT_NE(echo6.port(), 0) << "no IPv6 loopback";
  const int socks_port = FreePort();
  const std::string config = R"({
  "log": {"loglevel": "warning"},
  "inbounds": [{"tag": "socks-in", "port": )" + std::to_string(socks_port) +
                             R"(, "listen": "127.0.0.1", "protocol": "socks", "settings": {"auth": "noauth", "udp": true}}],
  "outbounds": [
    {"tag": "proxy", "protocol": "freedom"},
    {"tag": "direct", "protocol": "freedom"},
    {"tag": "block", "protocol": "blackhole"}
  ]
})";
  log::MemorySink sink;
  // The rewrite gets no panel host and one direct domain; its output is the config written for the
  // core.
  std::string injected = InjectVpnConfig(config, "", {"domain:direct.example"}, {}, sink);
  // The API inbound's fixed port may be taken on a shared machine.
  const std::size_t api = injected.find("\"port\": 10086");
  ASSERT_NE(api, std::string::npos);
  // Moves the API inbound to a fresh free port; only the first occurrence of the exact text
  // "port": 10086 is replaced.
  injected.replace(api, std::strlen("\"port\": 10086"), "\"port\": " + std::to_string(FreePort()));
  // mkstemp replaces the six X characters in place, so path then names the created file that is
  // passed to the core and unlinked at the end.
  char path[] = "/tmp/norvane_core_test_XXXXXX";
  const int file = ::mkstemp(path);
  ASSERT_GE(file, 0);
  ASSERT_EQ(::write(file, injected.data(), injected.size()), static_cast<ssize_t>(injected.size()));
  ::close(file);

  // The child's stdout and stderr go to /dev/null so the core's output does not mix with the
  // test's.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>(kCore), const_cast<char*>("-config"), path, nullptr};
  pid_t core = 0;
  ASSERT_EQ(posix_spawn(&core, kCore, &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);

  bool listening = false;
  // Polls the SOCKS port every 50 ms for up to 10 s, counted as 200 attempts rather than as
  // measured time.
  for (int waited = 0; waited < 10000 && !listening; waited += 50) {
    const int fd = ConnectLoopback(socks_port);
    listening = fd >= 0;
    if (listening) ::close(fd);
    if (!listening) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The echoes are tried only once the inbound answers. The core is stopped and the file removed
  // either way, before the final assertion, so a failing run leaves no core behind.
  if (listening) {
    EXPECT_EQ(EchoThrough(socks_port, true, echo6.port()), "through the core\n") << "IPv6 [::1]";
    EXPECT_EQ(EchoThrough(socks_port, false, echo4.port()), "through the core\n") << "IPv4 127.0.0.1";
  }
  ::kill(core, SIGTERM);
  ::waitpid(core, nullptr, 0);
  ::unlink(path);
  // Placed last because a fatal assertion returns from the test. The injected config is printed to
  // help show why the core did not start.
  ASSERT_TRUE(listening) << "the core did not open its SOCKS inbound within 10 s:\n" << injected;
}

}  // namespace
}  // namespace norvane::config
