// Our stand-in for the Xray core, written from the command lines the engine uses:
//
//   xray.exe -config FILE                  serve the file's inbounds (and API) until terminated
//   xray.exe run -test -config FILE        exit 0 when FILE is valid JSON with its inbounds, else 23
//   xray.exe api statsquery -server=ADDR   print the counters as a "stat" array
//   xray.exe api statsquery -s ADDR -pattern P
//   xray.exe version | -version            "Xray X.Y.Z ..." and more lines
//
// It reads its file as the real core does, with its own reader: JSON after the
// comments the core drops ("#", "//", "/* */"), member names in any letter case, a
// later member of a name winning. It serves exactly the inbounds the file declares,
// each on its listen address (every address when none is named) and port: "socks"
// as a SOCKS5 CONNECT proxy without authentication, "http" as an HTTP proxy
// (CONNECT and absolute-URI requests), the dokodemo-door inbound that the "api"
// member's tag names, or the "api" member's own "listen" address, as the API; other
// known protocols listen and close what they accept. Like the real core it refuses
// to start (exit 23) on a file that is not valid JSON or names an unknown protocol or
// a bad port, and (exit 1) when a port is taken. Each CONNECT goes on through the
// first outbound that names a server (settings.vnext[0] or settings.servers[0]),
// speaking plain SOCKS5 to that server in place of the real protocol; without such
// an outbound the target is dialled directly. A CONNECT to that server itself is
// refused: it can only be the core's own connection come back through the tunnel
// (a routing loop). Dials time out after 5 s, and at most 64 may be under way at
// once, so a loop ends in a failure. Only IP literals, "localhost" and mapped names
// (NORVANE_FAKE_XRAY_HOSTS) are resolved, and outside the simulated host only
// loopback addresses are dialled; inside it, other names resolve from the
// namespace's own hosts file.
//
// Bytes relayed after the handshake are counted per direction under the names the
// real core uses ("inbound>>>TAG>>>traffic>>>uplink", "outbound>>>TAG>>>..."), for
// tagged inbounds and outbounds, when the file has "stats" and the direction is
// switched on under policy.system. The API answers statsquery with those counters,
// and the statistics service over gRPC on the same listener (stats_grpc_server.h).
// statsquery first dials ADDR, like the real client: nothing listening there means
// an error and exit 1.
//
// Controlled by the environment, which it inherits from the test:
//   NORVANE_FAKE_XRAY_RECORD=<file>        appends "pid=", "cwd=", "asset=" and "cmd=" lines
//   NORVANE_FAKE_XRAY_EXIT_AFTER_MS=<n>    a -config run exits on its own after n ms
//   NORVANE_FAKE_XRAY_EXIT_CODE=<c>        the code of such an exit (default 1)
//   NORVANE_FAKE_XRAY_CRASH=1              the early exit looks like a crash instead
//                                          (exit code 0xC0000005, access violation)
//   NORVANE_FAKE_XRAY_STATS=<file>         counters for statsquery, one "name value" a line
//                                          (value printed as written), instead of asking the
//                                          running core: for tests that need exact values
//   NORVANE_FAKE_XRAY_HOSTS=<map>          "host:port=127.0.0.1:port,..." a CONNECT to a mapped
//                                          host and port goes straight to that loopback address
//                                          (counted like proxied traffic), so a test-only name
//                                          such as probe.norvane.test reaches the test's web server
//   NORVANE_SIMHOST_PORT                   set inside the simulated host: any address may be
//                                          dialled there (the namespace has no way out) and
//                                          names resolve from its hosts file
//   NORVANE_FAKE_XRAY_STATS_DELAY_MS=<n>   statsquery answers only after n ms (the gRPC service too)
//   NORVANE_FAKE_XRAY_NO_GRPC=1            the API refuses gRPC (closes such a connection)
//   NORVANE_FAKE_XRAY_TEST_DELAY_MS=<n>    a test run decides only after n ms
//   NORVANE_FAKE_XRAY_VERSION=<x.y.z>      the version printed (default 1.8.24)
// and by members of the configuration itself, which win over the environment:
//   "fakeExitAfterMs": n, "fakeExitCode": c, "fakeCrash": true
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testing/fake_xray/core_config.h"
#include "testing/fake_xray/json_check.h"
#include "testing/fake_xray/json_value.h"
#include "testing/fake_xray/stats_grpc_server.h"

namespace {

using norvane::fake_xray::ApiReply;
using norvane::fake_xray::CoreConfig;
using norvane::fake_xray::CounterName;
using norvane::fake_xray::Endpoint;
using norvane::fake_xray::FormatStatQuery;
using norvane::fake_xray::HostMapping;
using norvane::fake_xray::JsonValue;
using norvane::fake_xray::Listener;
using norvane::fake_xray::ParseApiReply;
using norvane::fake_xray::ParseHostMap;
using norvane::fake_xray::ParseJson;
using norvane::fake_xray::ReadCoreConfig;

constexpr int kInvalidConfigExit = 23;

std::string Env(const char* name) {
  char value[4096];
  const DWORD length = ::GetEnvironmentVariableA(name, value, sizeof value);
  return length > 0 && length < sizeof value ? std::string(value, length) : std::string();
}

long EnvNumber(const char* name, long fallback) {
  const std::string text = Env(name);
  return text.empty() ? fallback : std::strtol(text.c_str(), nullptr, 10);
}

void Record() {
  const std::string file = Env("NORVANE_FAKE_XRAY_RECORD");
  if (file.empty()) return;
  char cwd[MAX_PATH] = {};
  ::GetCurrentDirectoryA(sizeof cwd, cwd);
  char asset[MAX_PATH] = {};
  const DWORD asset_length = ::GetEnvironmentVariableA("XRAY_LOCATION_ASSET", asset, sizeof asset);
  const std::string text = "pid=" + std::to_string(::GetCurrentProcessId()) + "\ncwd=" + cwd +
                           "\nasset=" + (asset_length > 0 ? asset : "(unset)") +
                           "\ncmd=" + ::GetCommandLineA() + "\n";
  HANDLE out = ::CreateFileA(file.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  ::WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  ::CloseHandle(out);
}

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// ---- the running core's state

struct Counter {
  std::string name;
  std::atomic<std::uint64_t> value{0};
};

class Core {
 public:
  Core(const CoreConfig& config, std::vector<HostMapping> hosts, bool anywhere)
      : config_(config), hosts_(std::move(hosts)), anywhere_(anywhere), counters_(config.counters.size()) {
    for (std::size_t i = 0; i < counters_.size(); ++i) counters_[i].name = config.counters[i];
  }
  const CoreConfig& config() const { return config_; }
  bool anywhere() const { return anywhere_; }
  const Endpoint* MappedTo(const std::string& host, int port) const {
    for (const HostMapping& m : hosts_) {
      if (m.from.port == port && _stricmp(m.from.host.c_str(), host.c_str()) == 0) return &m.to;
    }
    return nullptr;
  }
  std::atomic<std::uint64_t>* Find(const std::string& name) {
    for (Counter& c : counters_) {
      if (c.name == name) return &c.value;
    }
    return nullptr;
  }
  std::vector<std::pair<std::string, std::uint64_t>> Snapshot() const {
    std::vector<std::pair<std::string, std::uint64_t>> out;
    for (const Counter& c : counters_) out.emplace_back(c.name, c.value.load());
    return out;
  }
  // Dials under way; a loop shows up as an ever-growing number of them.
  std::atomic<int> dialing{0};

 private:
  CoreConfig config_;
  std::vector<HostMapping> hosts_;
  bool anywhere_;
  std::deque<Counter> counters_;
};

std::mutex g_log_mutex;

void Log(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// ---- sockets

constexpr int kDialTimeoutMs = 5000;
constexpr int kMaxDialing = 64;

struct WinsockSession {
  WinsockSession() {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
  }
  ~WinsockSession() { ::WSACleanup(); }
};

// A listening socket on an IP literal (IPv4 or IPv6) and port; INVALID_SOCKET when
// the address is no literal or the port is taken.
SOCKET Listen(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || found == nullptr) {
    return INVALID_SOCKET;
  }
  SOCKET s = ::socket(found->ai_family, SOCK_STREAM, IPPROTO_TCP);
  if (s != INVALID_SOCKET) {
    if (::bind(s, found->ai_addr, static_cast<int>(found->ai_addrlen)) != 0 || ::listen(s, SOMAXCONN) != 0) {
      ::closesocket(s);
      s = INVALID_SOCKET;
    }
  }
  ::freeaddrinfo(found);
  return s;
}

bool ReadExact(SOCKET s, unsigned char* out, int size) {
  while (size > 0) {
    const int got = ::recv(s, reinterpret_cast<char*>(out), size, 0);
    if (got <= 0) return false;
    out += got;
    size -= got;
  }
  return true;
}

bool SendAll(SOCKET s, const char* data, int size) {
  while (size > 0) {
    const int sent = ::send(s, data, size, 0);
    if (sent <= 0) return false;
    data += sent;
    size -= sent;
  }
  return true;
}

void Reply(SOCKET client, unsigned char code) {
  const unsigned char reply[10] = {5, code, 0, 1, 127, 0, 0, 1, 0, 0};
  SendAll(client, reinterpret_cast<const char*>(reply), sizeof reply);
}

void SetReceiveTimeout(SOCKET s, DWORD ms) {
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
}

// A CONNECT request's target: the address as the client sent it.
struct Target {
  unsigned char type = 0;  // 1 IPv4, 3 name, 4 IPv6
  std::string host;        // dotted, the name, or IPv6 text
  int port = 0;
};

// Reads the request after the greeting; on a request we do not serve, replies and fails.
bool ReadRequest(SOCKET client, Target& target) {
  unsigned char head[4];
  if (!ReadExact(client, head, 4) || head[0] != 5) return false;
  target.type = head[3];
  if (head[3] == 1) {
    unsigned char a[4];
    if (!ReadExact(client, a, 4)) return false;
    target.host = std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
                  std::to_string(a[3]);
  } else if (head[3] == 3) {
    unsigned char length = 0;
    if (!ReadExact(client, &length, 1)) return false;
    target.host.resize(length);
    if (!ReadExact(client, reinterpret_cast<unsigned char*>(target.host.data()), length)) return false;
  } else if (head[3] == 4) {
    unsigned char a[16];
    if (!ReadExact(client, a, 16)) return false;
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, a, text, sizeof text);
    target.host = text;
  } else {
    Reply(client, 8);  // address type not supported
    return false;
  }
  unsigned char port_bytes[2];
  if (!ReadExact(client, port_bytes, 2)) return false;
  target.port = port_bytes[0] << 8 | port_bytes[1];
  if (head[1] != 1) {
    Reply(client, 7);  // only CONNECT
    return false;
  }
  return true;
}

// Set inside the simulated host, whose names resolve from its own hosts file.
bool g_resolve_names = false;

// Numeric resolution only, except inside the simulated host: elsewhere a name that
// is not a literal or "localhost" would mean asking a resolver outside the test's
// network.
bool Resolve(const std::string& host, int port, sockaddr_storage& out, int& length) {
  std::memset(&out, 0, sizeof out);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
  const std::string name = _stricmp(host.c_str(), "localhost") == 0 ? "127.0.0.1" : host;
  if (::inet_pton(AF_INET, name.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<u_short>(port));
    length = sizeof *v4;
    return true;
  }
  if (::inet_pton(AF_INET6, name.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<u_short>(port));
    length = sizeof *v6;
    return true;
  }
  if (g_resolve_names) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) == 0 && found != nullptr) {
      *v4 = *reinterpret_cast<const sockaddr_in*>(found->ai_addr);
      v4->sin_port = htons(static_cast<u_short>(port));
      length = sizeof *v4;
      ::freeaddrinfo(found);
      return true;
    }
    if (found != nullptr) ::freeaddrinfo(found);
  }
  return false;
}

bool IsLoopback(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) {
    return (ntohl(reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr) >> 24) == 127;
  }
  return IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr);
}

bool SameAddress(const std::string& a, const std::string& b) {
  sockaddr_storage x, y;
  int lx = 0, ly = 0;
  if (!Resolve(a, 0, x, lx) || !Resolve(b, 0, y, ly)) return _stricmp(a.c_str(), b.c_str()) == 0;
  return lx == ly && std::memcmp(&x, &y, static_cast<std::size_t>(lx)) == 0;
}

// Counts a dial for as long as it is under way.
class DialSlot {
 public:
  explicit DialSlot(Core& core) : core_(core), over_(++core.dialing > kMaxDialing) {}
  ~DialSlot() { --core_.dialing; }
  bool over() const { return over_; }

 private:
  Core& core_;
  bool over_;
};

// Connects with a bounded wait; INVALID_SOCKET and a SOCKS reply code when it cannot.
SOCKET Dial(Core& core, const std::string& host, int port, unsigned char& code) {
  sockaddr_storage address;
  int length = 0;
  if (!Resolve(host, port, address, length)) {
    Log("[Warning] cannot resolve " + host + " (only literals, localhost and mapped names)");
    code = 4;  // host unreachable
    return INVALID_SOCKET;
  }
  if (!core.anywhere() && !IsLoopback(address)) {
    Log("[Warning] refusing to dial " + host + ": outside the simulated host only loopback is dialled");
    code = 2;  // not allowed
    return INVALID_SOCKET;
  }
  SOCKET s = ::socket(address.ss_family, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) {
    code = 1;
    return s;
  }
  u_long nonblocking = 1;
  ::ioctlsocket(s, FIONBIO, &nonblocking);
  int error = 0;
  if (::connect(s, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    error = ::WSAGetLastError();
    if (error == WSAEWOULDBLOCK) {
      fd_set writable, failed;
      FD_ZERO(&writable);
      FD_ZERO(&failed);
      FD_SET(s, &writable);
      FD_SET(s, &failed);
      timeval wait{kDialTimeoutMs / 1000, kDialTimeoutMs % 1000 * 1000};
      const int ready = ::select(0, nullptr, &writable, &failed, &wait);
      int so_error = 0;
      int so_length = sizeof so_error;
      ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &so_length);
      if (ready < 0) {
        error = ::WSAGetLastError();
      } else if (ready == 0) {
        error = WSAETIMEDOUT;
      } else if (!FD_ISSET(s, &writable) || so_error != 0) {
        error = so_error != 0 ? so_error : WSAECONNREFUSED;
      } else {
        error = 0;
      }
    }
  }
  if (error != 0) {
    ::closesocket(s);
    Log("[Warning] dial " + host + ":" + std::to_string(port) + " failed, error " + std::to_string(error));
    code = error == WSAECONNREFUSED ? 5 : error == WSAENETUNREACH ? 3 : error == WSAETIMEDOUT ? 6 : 4;
    return INVALID_SOCKET;
  }
  nonblocking = 0;
  ::ioctlsocket(s, FIONBIO, &nonblocking);
  return s;
}

// Plain SOCKS5 to the upstream server, asking it for the client's target as sent.
bool UpstreamConnect(SOCKET up, const Target& target, unsigned char& code) {
  SetReceiveTimeout(up, kDialTimeoutMs);
  code = 1;
  unsigned char reply[4];
  if (!SendAll(up, "\x05\x01\x00", 3) || !ReadExact(up, reply, 2) || reply[0] != 5 || reply[1] != 0) return false;
  std::string request("\x05\x01\x00", 3);
  request += static_cast<char>(target.type);
  if (target.type == 1) {
    in_addr a{};
    ::inet_pton(AF_INET, target.host.c_str(), &a);
    request.append(reinterpret_cast<const char*>(&a), 4);
  } else if (target.type == 4) {
    in6_addr a{};
    ::inet_pton(AF_INET6, target.host.c_str(), &a);
    request.append(reinterpret_cast<const char*>(&a), 16);
  } else {
    request += static_cast<char>(target.host.size());
    request += target.host;
  }
  request += static_cast<char>(target.port >> 8);
  request += static_cast<char>(target.port & 0xff);
  if (!SendAll(up, request.data(), static_cast<int>(request.size())) || !ReadExact(up, reply, 4)) return false;
  unsigned char rest[257];
  int more = reply[3] == 1 ? 4 : reply[3] == 4 ? 16 : -1;
  if (more < 0) {
    unsigned char length = 0;
    if (!ReadExact(up, &length, 1)) return false;
    more = length;
  }
  if (!ReadExact(up, rest, more + 2)) return false;
  code = reply[1];
  SetReceiveTimeout(up, 0);
  return code == 0;
}

// Where a CONNECT goes: a mapped test name, through the upstream server, or direct.
SOCKET Open(Core& core, const Target& target, unsigned char& code) {
  DialSlot slot(core);
  if (slot.over()) {
    Log("[Warning] too many dials under way; refusing " + target.host + " (a routing loop?)");
    code = 1;
    return INVALID_SOCKET;
  }
  if (const Endpoint* to = core.MappedTo(target.host, target.port)) return Dial(core, to->host, to->port, code);
  const std::optional<Endpoint>& upstream = core.config().upstream;
  if (!upstream) return Dial(core, target.host, target.port, code);
  if (target.port == upstream->port && SameAddress(target.host, upstream->host)) {
    Log("[Warning] routing loop: a connection to the server " + upstream->host + ":" +
        std::to_string(upstream->port) + " came back through the inbound");
    code = 2;
    return INVALID_SOCKET;
  }
  SOCKET up = Dial(core, upstream->host, upstream->port, code);
  if (up == INVALID_SOCKET) return up;
  if (!UpstreamConnect(up, target, code)) {
    Log("[Warning] server " + upstream->host + ":" + std::to_string(upstream->port) + " refused " + target.host +
        ":" + std::to_string(target.port) + " (reply " + std::to_string(code) + ")");
    ::closesocket(up);
    return INVALID_SOCKET;
  }
  return up;
}

struct Meters {
  std::atomic<std::uint64_t>* up[2] = {nullptr, nullptr};
  std::atomic<std::uint64_t>* down[2] = {nullptr, nullptr};
};

// Copies both ways until both sides have finished sending, counting the bytes:
// client to target is uplink, target to client downlink.
void Relay(SOCKET client, SOCKET target, const Meters& meters) {
  bool a_open = true, b_open = true;
  std::vector<char> buffer(65536);
  while (a_open || b_open) {
    fd_set readable;
    FD_ZERO(&readable);
    if (a_open) FD_SET(client, &readable);
    if (b_open) FD_SET(target, &readable);
    if (::select(0, &readable, nullptr, nullptr, nullptr) <= 0) return;
    for (int side = 0; side < 2; ++side) {
      SOCKET from = side == 0 ? client : target;
      SOCKET to = side == 0 ? target : client;
      bool& open = side == 0 ? a_open : b_open;
      if (!open || !FD_ISSET(from, &readable)) continue;
      const int got = ::recv(from, buffer.data(), static_cast<int>(buffer.size()), 0);
      if (got <= 0) {
        open = false;
        ::shutdown(to, SD_SEND);
        continue;
      }
      // Counted before it is passed on, so a peer that has the bytes finds them counted.
      for (auto* counter : side == 0 ? meters.up : meters.down) {
        if (counter != nullptr) *counter += static_cast<std::uint64_t>(got);
      }
      if (!SendAll(to, buffer.data(), got)) return;
    }
  }
}

// Relays an opened connection, counting it under the inbound's and the outbound's tags.
void Carry(Core& core, SOCKET client, SOCKET remote, const std::string& inbound_tag) {
  Meters meters;
  const std::string out = core.config().OutboundTag();
  if (!inbound_tag.empty()) {
    meters.up[0] = core.Find(CounterName("inbound", inbound_tag, true));
    meters.down[0] = core.Find(CounterName("inbound", inbound_tag, false));
  }
  if (!out.empty()) {
    meters.up[1] = core.Find(CounterName("outbound", out, true));
    meters.down[1] = core.Find(CounterName("outbound", out, false));
  }
  Relay(client, remote, meters);
}

void ServeSocksClient(Core& core, SOCKET client, std::string inbound_tag) {
  unsigned char greeting[2];
  std::vector<unsigned char> methods;
  bool no_auth = false;
  if (ReadExact(client, greeting, 2) && greeting[0] == 5) {
    methods.resize(greeting[1]);
    if (ReadExact(client, methods.data(), greeting[1])) {
      for (unsigned char m : methods) no_auth = no_auth || m == 0;
      const char choice[2] = {5, static_cast<char>(no_auth ? 0 : 0xFF)};
      SendAll(client, choice, 2);
    }
  }
  Target target;
  if (no_auth && ReadRequest(client, target)) {
    unsigned char code = 1;
    SOCKET remote = Open(core, target, code);
    Reply(client, remote == INVALID_SOCKET ? code : 0);
    if (remote != INVALID_SOCKET) {
      Carry(core, client, remote, inbound_tag);
      ::closesocket(remote);
    }
  }
  ::closesocket(client);
}

// An HTTP proxy request: CONNECT host:port, or an absolute URI whose request goes on
// to the target in origin form.
void ServeHttpClient(Core& core, SOCKET client, std::string inbound_tag) {
  SetReceiveTimeout(client, 10000);
  std::string head;
  char c = 0;
  while (head.size() < 16384 && head.find("\r\n\r\n") == std::string::npos && ::recv(client, &c, 1, 0) == 1) head += c;
  const std::size_t line_end = head.find("\r\n");
  std::istringstream line(head.substr(0, line_end == std::string::npos ? 0 : line_end));
  std::string method, uri, version;
  line >> method >> uri >> version;
  Target target;
  std::string forward;  // what goes to the target before the relay
  std::string authority = uri;
  if (method != "CONNECT") {
    const std::size_t scheme = uri.find("://");
    const std::size_t path = scheme == std::string::npos ? std::string::npos : uri.find('/', scheme + 3);
    authority = scheme == std::string::npos ? std::string() : uri.substr(scheme + 3, path == std::string::npos ? std::string::npos : path - scheme - 3);
    forward = method + " " + (path == std::string::npos ? "/" : uri.substr(path)) + " " + version +
              head.substr(line_end == std::string::npos ? head.size() : line_end);
  }
  const std::size_t colon = authority.rfind(':');
  const bool bracketed = !authority.empty() && authority.front() == '[';
  const bool has_port = colon != std::string::npos && (!bracketed || authority[colon - 1] == ']');
  target.host = has_port ? authority.substr(0, colon) : authority;
  target.port = has_port ? std::atoi(authority.c_str() + colon + 1) : 80;
  if (bracketed && target.host.size() > 2) target.host = target.host.substr(1, target.host.size() - 2);
  in_addr v4{};
  in6_addr v6{};
  target.type = ::inet_pton(AF_INET, target.host.c_str(), &v4) == 1 ? 1 : ::inet_pton(AF_INET6, target.host.c_str(), &v6) == 1 ? 4 : 3;
  unsigned char code = 1;
  SOCKET remote = target.host.empty() || target.port <= 0 || target.port > 65535 ? INVALID_SOCKET : Open(core, target, code);
  SetReceiveTimeout(client, 0);
  if (remote == INVALID_SOCKET) {
    const char refused[] = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    SendAll(client, refused, sizeof refused - 1);
  } else {
    const bool ok = method == "CONNECT"
                        ? SendAll(client, "HTTP/1.1 200 Connection established\r\n\r\n", 39)
                        : SendAll(remote, forward.data(), static_cast<int>(forward.size()));
    if (ok) Carry(core, client, remote, inbound_tag);
    ::closesocket(remote);
  }
  ::closesocket(client);
}

// One API request: "statsquery" and a line end; the answer is every counter.
void ServeApiClient(Core& core, SOCKET client) {
  SetReceiveTimeout(client, 3000);
  std::string request;
  char c = 0;
  while (request.size() < 256 && ::recv(client, &c, 1, 0) == 1 && c != '\n') request += c;
  if (norvane::fake_xray::IsHttp2Preface(request)) {
    norvane::fake_xray::ServeStatsGrpc(client, request + "\n", [&core] { return core.Snapshot(); });
  } else if (request.rfind("statsquery", 0) == 0) {
    const std::string reply = ApiReply(core.Snapshot());
    SendAll(client, reply.data(), static_cast<int>(reply.size()));
  }
  ::shutdown(client, SD_SEND);
  ::closesocket(client);
}

struct ExitPlan {
  long after_ms = -1;  // -1: run until terminated
  int code = 1;
  bool crash = false;
};

ExitPlan PlanFrom(const CoreConfig& config) {
  ExitPlan plan;
  plan.after_ms = config.exit_after_ms.value_or(EnvNumber("NORVANE_FAKE_XRAY_EXIT_AFTER_MS", -1));
  plan.code = config.exit_code.value_or(static_cast<int>(EnvNumber("NORVANE_FAKE_XRAY_EXIT_CODE", 1)));
  plan.crash = config.crash || Env("NORVANE_FAKE_XRAY_CRASH") == "1";
  return plan;
}

[[noreturn]] void Finish(const ExitPlan& plan) {
  std::fflush(nullptr);
  if (plan.crash) {
    // Dies the way a crashed core looks to its parent (killed, access-violation code),
    // without going through Wine's crash debugger, which takes seconds.
    ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(EXCEPTION_ACCESS_VIOLATION));
  }
  std::_Exit(plan.code);
}

// The file as the core reads it, or why it would refuse it (nothing to serve then).
std::optional<CoreConfig> Load(const std::string& path, std::string& why) {
  const std::optional<std::string> file = ReadFile(path);
  if (!file) {
    why = "failed to read config file: " + path;
    return std::nullopt;
  }
  const std::string text = norvane::fake_xray::DropComments(*file);
  const std::optional<JsonValue> tree = norvane::fake_xray::IsWellFormedJson(text) ? ParseJson(text) : std::nullopt;
  if (!tree || tree->type != JsonValue::Type::kObject) {
    why = "failed to parse config file: " + path;
    return std::nullopt;
  }
  CoreConfig config = ReadCoreConfig(*tree);
  if (!config.error.empty()) {
    why = "failed to load config file: " + path + ": " + config.error;
    return std::nullopt;
  }
  return config;
}

struct Socket {
  SOCKET s;
  Listener listener;  // protocol "api" for the api member's own address
};

int RunConfig(const std::string& path) {
  std::string why;
  const std::optional<CoreConfig> config = Load(path, why);
  if (!config) {
    std::fprintf(stderr, "Failed to start: %s\n", why.c_str());
    return kInvalidConfigExit;
  }
  const ExitPlan plan = PlanFrom(*config);
  g_resolve_names = !Env("NORVANE_SIMHOST_PORT").empty();
  Core core(*config, ParseHostMap(Env("NORVANE_FAKE_XRAY_HOSTS")), g_resolve_names);
  WinsockSession winsock;
  std::vector<Socket> sockets;
  std::vector<Listener> wanted = config->listeners;
  if (config->api_listen) wanted.push_back(Listener{"api", "api", *config->api_listen, true});
  for (const Listener& listener : wanted) {
    const SOCKET s = Listen(listener.at.host, listener.at.port);
    if (s == INVALID_SOCKET) {
      std::fprintf(stderr, "Failed to start: failed to listen on %s:%d (%s inbound)\n", listener.at.host.c_str(),
                   listener.at.port, listener.protocol.c_str());
      for (const Socket& open : sockets) ::closesocket(open.s);
      return 1;
    }
    sockets.push_back({s, listener});
    std::printf("[Info] %s inbound listening on %s:%d\n", listener.api ? "api" : listener.protocol.c_str(),
                listener.at.host.c_str(), listener.at.port);
  }
  std::printf("Xray (stand-in) started\n");
  if (const auto& up = core.config().upstream) {
    std::printf("[Info] outbound %s: plain SOCKS5 to %s:%d\n", core.config().upstream_tag.c_str(),
                up->host.c_str(), up->port);
  }
  std::fflush(stdout);
  std::fprintf(stderr, "[Warning] this core forwards plain TCP only\n");
  std::fflush(stderr);

  const ULONGLONG started = ::GetTickCount64();
  for (;;) {
    timeval wait{};
    timeval* timeout = nullptr;
    if (plan.after_ms >= 0) {
      const ULONGLONG elapsed = ::GetTickCount64() - started;
      if (elapsed >= static_cast<ULONGLONG>(plan.after_ms)) Finish(plan);
      const ULONGLONG left = plan.after_ms - elapsed;
      wait.tv_sec = static_cast<long>(left / 1000);
      wait.tv_usec = static_cast<long>(left % 1000 * 1000);
      timeout = &wait;
    }
    fd_set readable;
    FD_ZERO(&readable);
    for (const Socket& socket : sockets) FD_SET(socket.s, &readable);
    if (::select(0, &readable, nullptr, nullptr, timeout) < 0) return 1;
    // Each client is served on its own thread; they all end with the process, which
    // only ever ends by exiting or being terminated.
    for (const Socket& socket : sockets) {
      if (!FD_ISSET(socket.s, &readable)) continue;
      SOCKET client = ::accept(socket.s, nullptr, nullptr);
      if (client == INVALID_SOCKET) continue;
      const Listener& l = socket.listener;
      if (l.api) {
        std::thread(ServeApiClient, std::ref(core), client).detach();
      } else if (l.protocol == "socks") {
        std::thread(ServeSocksClient, std::ref(core), client, l.tag).detach();
      } else if (l.protocol == "http") {
        std::thread(ServeHttpClient, std::ref(core), client, l.tag).detach();
      } else {
        ::closesocket(client);  // a protocol this stand-in does not carry
      }
    }
  }
}

int RunTest(const std::string& path) {
  const long delay = EnvNumber("NORVANE_FAKE_XRAY_TEST_DELAY_MS", 0);
  if (delay > 0) ::Sleep(static_cast<DWORD>(delay));
  std::string why;
  if (Load(path, why)) {
    std::printf("Configuration OK.\n");
    return 0;
  }
  std::fprintf(stderr, "Failed to load config: %s\n", why.c_str());
  return kInvalidConfigExit;
}

// Dials the API address like the real client; INVALID_SOCKET when nothing answers.
SOCKET DialApi(const std::string& address) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string::npos) return INVALID_SOCKET;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* found = nullptr;
  const std::string host = address.substr(0, colon);
  if (::getaddrinfo(host == "localhost" ? "127.0.0.1" : host.c_str(), address.substr(colon + 1).c_str(), &hints,
                    &found) != 0) {
    return INVALID_SOCKET;
  }
  SOCKET s = INVALID_SOCKET;
  for (addrinfo* a = found; a != nullptr && s == INVALID_SOCKET; a = a->ai_next) {
    s = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (s != INVALID_SOCKET && ::connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) != 0) {
      ::closesocket(s);
      s = INVALID_SOCKET;
    }
  }
  ::freeaddrinfo(found);
  return s;
}

int StatsQuery(const std::string& server, const std::string& pattern) {
  const long delay = EnvNumber("NORVANE_FAKE_XRAY_STATS_DELAY_MS", 0);
  if (delay > 0) ::Sleep(static_cast<DWORD>(delay));
  WinsockSession winsock;
  SOCKET api = DialApi(server);
  if (api == INVALID_SOCKET) {
    std::fprintf(stderr, "failed to dial %s: connection refused\n", server.c_str());
    return 1;
  }
  std::vector<std::pair<std::string, std::string>> counters;
  const std::string file = Env("NORVANE_FAKE_XRAY_STATS");
  if (auto text = file.empty() ? std::nullopt : ReadFile(file)) {
    std::istringstream lines(*text);
    std::string name, value;
    while (lines >> name >> value) counters.emplace_back(name, value);
  } else {
    SetReceiveTimeout(api, 3000);
    std::string answer;
    char buffer[4096];
    SendAll(api, "statsquery\n", 11);
    for (int got; (got = ::recv(api, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(got));
    if (!ParseApiReply(answer, counters)) {
      ::closesocket(api);
      std::fprintf(stderr, "failed to query stats at %s: no answer\n", server.c_str());
      return 1;
    }
  }
  ::closesocket(api);
  const std::string out = FormatStatQuery(counters, pattern);
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

int Version() {
  std::string version = Env("NORVANE_FAKE_XRAY_VERSION");
  if (version.empty()) version = "1.8.24";
  std::printf("Xray %s (Norvane stand-in) windows/amd64\nA test core for the Norvane back end.\n",
              version.c_str());
  return 0;
}

int Usage() {
  std::fprintf(stderr, "unknown command; usage: xray -config FILE | run -test -config FILE | "
                       "api statsquery -server=ADDR | version\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Line ends as the real core writes them: LF only.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  Record();
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && (args[0] == "version" || args[0] == "-version")) return Version();
  if (args.size() == 2 && args[0] == "-config") return RunConfig(args[1]);
  if (args.size() == 3 && args[0] == "run" && args[1] == "-config") return RunConfig(args[2]);
  if (args.size() == 4 && args[0] == "run" && args[1] == "-test" && args[2] == "-config") {
    return RunTest(args[3]);
  }
  if (args.size() >= 3 && args[0] == "api" && args[1] == "statsquery") {
    std::string server, pattern;
    bool has_server = false;
    for (std::size_t i = 2; i < args.size(); ++i) {
      if (args[i].rfind("-server=", 0) == 0) {
        server = args[i].substr(8);
        has_server = true;
      } else if ((args[i] == "-s" || args[i] == "-server") && i + 1 < args.size()) {
        server = args[++i];
        has_server = true;
      } else if (args[i] == "-pattern" && i + 1 < args.size()) {
        pattern = args[++i];
      } else {
        return Usage();
      }
    }
    if (has_server) return StatsQuery(server, pattern);
  }
  return Usage();
}
