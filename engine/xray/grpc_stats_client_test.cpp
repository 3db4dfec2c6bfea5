// The statistics channel against real gRPC servers: gRPC's C core (Debian's
// python3-grpcio, testing/grpc/stats_server.py) answering what each test picks,
// a raw socket that answers garbage, and Debian's v2ray core counting real bytes.
#include "engine/xray/grpc_stats_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <limits>
#include <map>
#include <regex>
#include <thread>

#include "engine/log/memory_sink.h"
#include "engine/xray/stats_reader.h"
#include "engine/xray/xray_api_client.h"

extern char** environ;

namespace norvane::xray {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

constexpr auto kDeadline = 1000ms;

// A child process with its standard input and output as pipes; killed and reaped
// when the object goes.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_ = ::fdopen(in[1], "w");
    from_ = ::fdopen(out[0], "r");
  }
  ~Child() {
    if (to_ != nullptr) std::fclose(to_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (from_ != nullptr) std::fclose(from_);
  }
  // One line of its output, without the line end; empty at its end. The server
  // answers each command at once; a line that never comes fails the test run by
  // ctest's time-out, so the read names what it waits for.
  std::string ReadLine(const char* awaited) {
    char line[4096];
    if (from_ == nullptr || std::fgets(line, sizeof line, from_) == nullptr) {
      ADD_FAILURE() << "no line from the child while waiting for " << awaited;
      return {};
    }
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
  }
  std::string Command(const std::string& command) {
    std::fputs((command + "\n").c_str(), to_);
    std::fflush(to_);
    return ReadLine(command.c_str());
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

class StatsServer {
 public:
  explicit StatsServer(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {"/usr/bin/python3", NORVANE_GRPC_STATS_SERVER};
    argv.insert(argv.end(), extra.begin(), extra.end());
    child_ = std::make_unique<Child>(argv);
    const std::string first = child_->ReadLine("the server's port");
    if (first.rfind("port ", 0) == 0) port_ = static_cast<std::uint16_t>(std::stoi(first.substr(5)));
  }
  std::uint16_t port() const { return port_; }
  void Do(const std::string& command) { ASSERT_EQ(child_->Command(command), "ok") << command; }
  std::string Ask(const std::string& command) { return child_->Command(command); }

 private:
  std::unique_ptr<Child> child_;
  std::uint16_t port_ = 0;
};

std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    out += digits[static_cast<unsigned char>(c) >> 4];
    out += digits[static_cast<unsigned char>(c) & 15];
  }
  return out;
}

// One counter named with 1 MiB of "n".
std::string MegabyteName() {
  std::string stat = "\x0A";
  AppendVarint(stat, 1 << 20);
  stat += std::string(1 << 20, 'n');
  std::string message = "\x0A";
  AppendVarint(message, stat.size());
  return message + stat;
}

struct Call {
  bool ok = false;
  std::vector<StatCounter> counters;
  std::string error;
};
Call Query(GrpcStatsClient& client) {
  Call call;
  call.ok = client.QueryStats("", false, kDeadline, call.counters, &call.error);
  return call;
}

TEST(GrpcStatsClient, ReadsCountersOverOneKeptConnection) {
  StatsServer server;
  ASSERT_NE(server.port(), 0);
  server.Do("counters outbound>>>proxy>>>traffic>>>uplink=100 outbound>>>proxy>>>traffic>>>downlink=0 "
            "inbound>>>socks>>>traffic>>>uplink=9223372036854775807");
  GrpcStatsClient client(SystemTcpConnector(), "127.0.0.1", server.port());
  for (int i = 0; i < 3; ++i) {
    const Call call = Query(client);
    ASSERT_TRUE(call.ok) << call.error;
    EXPECT_THAT(call.counters, ElementsAre(StatCounter{"outbound>>>proxy>>>traffic>>>uplink", 100},
                                           StatCounter{"outbound>>>proxy>>>traffic>>>downlink", 0},
                                           StatCounter{"inbound>>>socks>>>traffic>>>uplink",
                                                       std::numeric_limits<std::int64_t>::max()}));
  }
  EXPECT_EQ(client.ConnectionsOpened(), 1);
  EXPECT_EQ(server.Ask("calls"), "3");
  EXPECT_EQ(server.Ask("request"), "-");  // pattern "" and reset false: an empty message

  server.Do("many 10000");
  const Call many = Query(client);
  ASSERT_TRUE(many.ok) << many.error;
  ASSERT_EQ(many.counters.size(), 10000u);
  EXPECT_EQ(many.counters[9999], (StatCounter{"user>>>u9999>>>traffic>>>uplink", 9999}));
  server.Do("counters");
  const Call none = Query(client);
  EXPECT_TRUE(none.ok) << none.error;
  EXPECT_THAT(none.counters, IsEmpty());
  EXPECT_EQ(client.ConnectionsOpened(), 1);
}

TEST(GrpcStatsClient, FailsWithAReasonAndRecoversOnTheNextCall) {
  StatsServer server;
  GrpcStatsClient client(SystemTcpConnector(), "127.0.0.1", server.port());
  struct Case {
    std::string setup;
    std::string reason;
  } cases[] = {
      {"status 12 no such method", "gRPC status 12 (no such method)"},
      {"status 14 core is busy", "gRPC status 14 (core is busy)"},
      {"raw 0a03100a", "malformed answer"},
      {"raw 0a0b10fbffffffffffffffff01", "negative counter value"},
      {"raw 0a0b10ffffffffffffffffff7f", "malformed counter value"},
      {"pad 5242880", "answer over 4 MiB"},
      {"raw " + Hex(MegabyteName()), "counter name over 1024 bytes"},
  };
  for (const Case& c : cases) {
    server.Do(c.setup);
    const Call call = Query(client);
    EXPECT_FALSE(call.ok) << c.setup;
    EXPECT_EQ(call.error, c.reason) << c.setup;
    EXPECT_FALSE(client.Connected()) << c.setup;
    server.Do("counters a=1");
    const Call good = Query(client);
    EXPECT_TRUE(good.ok) << c.setup << ": " << good.error;
  }
}

TEST(GrpcStatsClient, ASlowServerRunsIntoTheDeadline) {
  StatsServer server;
  server.Do("counters a=1");
  server.Do("sleep 1500");
  GrpcStatsClient client(SystemTcpConnector(), "127.0.0.1", server.port());
  const Call call = Query(client);
  EXPECT_FALSE(call.ok);
  // Our deadline, or the server's answer to the deadline we sent it, whichever is first.
  EXPECT_THAT(call.error, ::testing::AnyOf("no answer within the deadline", HasSubstr("gRPC status 4")));
  server.Do("sleep 0");
  EXPECT_TRUE(Query(client).ok);
}

TEST(GrpcStatsClient, AServerThatDiesMidCallOrIsNotThereFails) {
  StatsServer server;
  server.Do("counters a=1");
  GrpcStatsClient client(SystemTcpConnector(), "127.0.0.1", server.port());
  ASSERT_TRUE(Query(client).ok);
  server.Do("die");
  const Call call = Query(client);
  EXPECT_FALSE(call.ok);
  EXPECT_FALSE(call.error.empty());
  const Call gone = Query(client);
  EXPECT_FALSE(gone.ok);
  EXPECT_THAT(gone.error, HasSubstr("cannot connect to 127.0.0.1:"));
}

TEST(GrpcStatsClient, AGoodbyeOnTheKeptConnectionMovesToANewOne) {
  // The server sends GOAWAY to every connection older than 300 ms.
  StatsServer server({"--max-age-ms", "300"});
  server.Do("counters a=7");
  GrpcStatsClient client(SystemTcpConnector(), "127.0.0.1", server.port());
  for (int i = 0; i < 4; ++i) {
    const Call call = Query(client);
    ASSERT_TRUE(call.ok) << "call " << i << ": " << call.error;
    EXPECT_THAT(call.counters, ElementsAre(StatCounter{"a", 7}));
    std::this_thread::sleep_for(700ms);
  }
  EXPECT_GE(client.ConnectionsOpened(), 2);
}

TEST(GrpcStatsClient, TheServiceNameIsAParameter) {
  StatsServer server({"--service", "v2ray.core.app.stats.command.StatsService"});
  server.Do("counters a=1");
  GrpcStatsClient xray(SystemTcpConnector(), "127.0.0.1", server.port());
  const Call wrong = Query(xray);
  EXPECT_THAT(wrong.error, HasSubstr("gRPC status 12"));
  GrpcStatsClient v2ray(SystemTcpConnector(), "127.0.0.1", server.port(), "v2ray.core.app.stats.command.StatsService");
  EXPECT_TRUE(Query(v2ray).ok);
}

// A loopback listener that answers each connection with fixed bytes.
class GarbageServer {
 public:
  explicit GarbageServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        char buffer[1024];
        ::recv(c, buffer, sizeof buffer, 0);
        ::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
        ::shutdown(c, SHUT_WR);
        while (::recv(c, buffer, sizeof buffer, 0) > 0) {
        }
        ::close(c);
      }
    });
  }
  ~GarbageServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  std::string reply_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

TEST(GrpcStatsClient, GarbageFramesAreAnErrorNotACrash) {
  for (const std::string& reply : {std::string("HTTP/1.1 400 Bad Request\r\n\r\n"), std::string(300, '\xFF'),
                                  std::string("\x00\x00\x04\x01\x00\x00\x00\x00\x00", 9)}) {
    GarbageServer garbage(reply);
    GrpcStatsClient client(SystemTcpConnector(), "127.0.0.1", garbage.port());
    const Call call = Query(client);
    EXPECT_FALSE(call.ok);
    EXPECT_FALSE(call.error.empty());
    EXPECT_FALSE(client.Connected());
  }
}

// Forwards to the system's TCP unless told to refuse.
class SwitchableConnector final : public StreamConnector {
 public:
  std::atomic<bool> refuse{false};
  std::unique_ptr<ByteStream> Connect(const std::string& host, std::uint16_t port, Deadline deadline,
                                      std::string* error) override {
    if (refuse) {
      *error = "refused by the test";
      return nullptr;
    }
    return SystemTcpConnector().Connect(host, port, deadline, error);
  }
};

TEST(CoreStatsReader, FallsBackWithOneLineAndComesBackAfterTheBackOff) {
  StatsServer server;
  server.Do("counters a=1");
  log::ScopedMemorySink sink;
  SwitchableConnector connector;
  auto now = std::chrono::steady_clock::now();
  CoreStatsReader reader(&connector, "127.0.0.1", server.port(), {}, [&] { return now; });
  std::vector<std::string> route;
  auto pass = [&] {
    reader.Read([&](const std::vector<StatCounter>&) { route.push_back("channel"); },
                [&] { route.push_back("fallback"); });
    now += 1s;
  };
  pass();
  connector.refuse = true;
  reader.client()->Close();
  for (int i = 0; i < 8; ++i) pass();  // attempts at +1 s, +2 s, +4 s after the first failure
  connector.refuse = false;
  for (int i = 0; i < 9; ++i) pass();
  EXPECT_THAT(sink->TakeTunnelLines(),
              ElementsAre(std::string(kStatsFallbackLine) + "cannot connect to 127.0.0.1:" +
                              std::to_string(server.port()) + " (refused by the test))",
                          kStatsChannelLine));
  // Refused attempts at +1, +2, +4 and +8 s (the back-off doubling), the fallback in
  // between; back on the channel at +16 s, the first attempt after the refusals end.
  EXPECT_EQ(std::count(route.begin(), route.end(), "channel"), 3);
  EXPECT_EQ(std::count(route.begin(), route.end(), "fallback"), 15);
  EXPECT_EQ(route.back(), "channel");
  EXPECT_EQ(server.Ask("calls"), "3");
}

TEST(CoreStatsReader, BadAnswersCostOneLineAndStoreNothing) {
  StatsServer server;
  server.Do("raw 0a0b10fbffffffffffffffff01");
  log::ScopedMemorySink sink;
  auto now = std::chrono::steady_clock::now();
  CoreStatsReader reader(&SystemTcpConnector(), "127.0.0.1", server.port(), {}, [&] { return now; });
  int stored = 0;
  for (int i = 0; i < 60; ++i) {
    reader.Read([&](const std::vector<StatCounter>&) { ++stored; }, [] {});
    now += 1s;
  }
  EXPECT_EQ(stored, 0);
  EXPECT_THAT(sink->TakeTunnelLines(),
              ElementsAre(std::string(kStatsFallbackLine) + "negative counter value)"));
}

// ---- Debian's v2ray: a real core of the same family, gRPC in Go ----

std::uint16_t FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool WaitForPort(std::uint16_t port) {
  for (int i = 0; i < 100; ++i) {
    std::string error;
    if (SystemTcpConnector().Connect("127.0.0.1", port, std::chrono::steady_clock::now() + 200ms, &error)) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Sends `bytes` through the SOCKS5 inbound to an echo server and reads them back.
bool MoveBytes(std::uint16_t socks, std::uint16_t echo, std::size_t bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(socks);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return ::close(fd), false;
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char reply[16];
  const char hello[] = {5, 1, 0};
  const unsigned char req[] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<unsigned char>(echo >> 8),
                               static_cast<unsigned char>(echo & 0xFF)};
  bool ok = ::send(fd, hello, 3, 0) == 3 && ::recv(fd, reply, 2, MSG_WAITALL) == 2 &&
            ::send(fd, req, sizeof req, 0) == sizeof req && ::recv(fd, reply, 10, MSG_WAITALL) == 10 && reply[1] == 0;
  std::string data(bytes, 'x');
  ok = ok && ::send(fd, data.data(), data.size(), 0) == static_cast<ssize_t>(data.size());
  ok = ok && ::recv(fd, data.data(), data.size(), MSG_WAITALL) == static_cast<ssize_t>(data.size());
  ::close(fd);
  return ok;
}

TEST(GrpcStatsClientV2ray, CountsAgreeWithTheCoresOwnClient) {
  if (::access("/usr/bin/v2ray", X_OK) != 0) GTEST_SKIP() << "Debian's v2ray is not installed (scripts/setup.sh)";
  // An echo server on loopback, the only place the core's freedom outbound goes.
  const int echo_fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(echo_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(echo_fd, 4);
  ::getsockname(echo_fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::uint16_t echo = ntohs(a.sin_port);
  std::thread echo_thread([echo_fd] {
    for (;;) {
      const int c = ::accept(echo_fd, nullptr, nullptr);
      if (c < 0) return;
      char buffer[8192];
      for (ssize_t n; (n = ::recv(c, buffer, sizeof buffer, 0)) > 0;) ::send(c, buffer, n, MSG_NOSIGNAL);
      ::close(c);
    }
  });

  const std::uint16_t socks = FreePort(), api = FreePort();
  char dir_template[] = "/tmp/norvane-v2ray-XXXXXX";
  const std::string dir = ::mkdtemp(dir_template);
  const std::string config = dir + "/config.json";
  std::ofstream(config) << R"({
  "log": {"loglevel": "warning"},
  "stats": {},
  "api": {"tag": "api", "services": ["StatsService"]},
  "policy": {"system": {"statsInboundUplink": true, "statsInboundDownlink": true,
                        "statsOutboundUplink": true, "statsOutboundDownlink": true}},
  "inbounds": [
    {"tag": "socks-in", "listen": "127.0.0.1", "port": )" << socks << R"(, "protocol": "socks",
     "settings": {"auth": "noauth", "udp": false}},
    {"tag": "api", "listen": "127.0.0.1", "port": )" << api << R"(, "protocol": "dokodemo-door",
     "settings": {"address": "127.0.0.1"}}
  ],
  "outbounds": [{"tag": "proxy", "protocol": "freedom"}],
  "routing": {"rules": [{"type": "field", "inboundTag": ["api"], "outboundTag": "api"}]}
})";
  {
    Child core({"/usr/bin/v2ray", "-config", config});
    ASSERT_TRUE(WaitForPort(socks)) << "v2ray's SOCKS inbound did not open";
    ASSERT_TRUE(WaitForPort(api)) << "v2ray's API inbound did not open";
    ASSERT_TRUE(MoveBytes(socks, echo, 100000));
    ASSERT_TRUE(MoveBytes(socks, echo, 3333));
    std::this_thread::sleep_for(300ms);  // the counters settle once the connections closed

    GrpcStatsClient client(SystemTcpConnector(), "127.0.0.1", api, "v2ray.core.app.stats.command.StatsService");
    const Call ours = Query(client);
    ASSERT_TRUE(ours.ok) << ours.error;

    // The core's own client prints protobuf text: stat: < name: "..." value: N >
    const std::string command = "/usr/bin/v2ctl api --server=127.0.0.1:" + std::to_string(api) +
                                " StatsService.QueryStats 'pattern: \"\" reset: false' 2>&1";
    std::string text;
    if (FILE* p = ::popen(command.c_str(), "r")) {
      char buffer[4096];
      for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) text.append(buffer, n);
      ::pclose(p);
    }
    // The API inbound counts the queries themselves, which differ between the two
    // clients; every other counter stands still once the relayed connections closed.
    auto api_counter = [](const std::string& name) { return name.find(">>>api>>>") != std::string::npos; };
    std::map<std::string, std::int64_t> theirs;
    const std::regex stat(R"re(name:\s*"([^"]*)"(\s*value:\s*(\d+))?)re");
    for (std::sregex_iterator it(text.begin(), text.end(), stat), end; it != end; ++it) {
      if (!api_counter((*it)[1])) theirs[(*it)[1]] = (*it)[3].matched ? std::stoll((*it)[3]) : 0;
    }
    std::vector<StatCounter> counters;
    for (const auto& c : ours.counters) {
      if (!api_counter(c.name)) counters.push_back(c);
    }
    const std::map<std::string, std::int64_t> mine = CountersByName(counters);
    EXPECT_EQ(mine, theirs) << text;
    EXPECT_EQ(mine.size(), 4u);
    EXPECT_GE(mine.at("inbound>>>socks-in>>>traffic>>>uplink"), 103333);
    EXPECT_EQ(mine.at("outbound>>>proxy>>>traffic>>>downlink"), 103333);
    // Proxy mode's rule over these counters.
    EXPECT_EQ(SumTraffic(mine).downlink,
              mine.at("inbound>>>socks-in>>>traffic>>>downlink") + mine.at("outbound>>>proxy>>>traffic>>>downlink"));
  }
  ::shutdown(echo_fd, SHUT_RDWR);
  ::close(echo_fd);
  echo_thread.join();
  std::remove(config.c_str());
  ::rmdir(dir.c_str());
}

}  // namespace
}  // namespace norvane::xray
