// Our stand-in for the Xray core, written from the command lines the engine uses:
//
//   xray.exe -config FILE                  serve the file's SOCKS inbound (and API) until terminated
//   xray.exe run -test -config FILE        exit 0 when FILE is well-formed JSON, else 23
//   xray.exe api statsquery -server=ADDR   print the counters as a "stat" array
//   xray.exe api statsquery -s ADDR -pattern P
//   xray.exe version | -version            "Xray X.Y.Z ..." and more lines
//
// The SOCKS inbound is a real SOCKS5 CONNECT proxy without authentication on
// 127.0.0.1 at the port the VPN connect sequence finds in the file (10807 when it
// finds none), and also at proxy mode's port when that search finds another one.
// An API listener (accepts and closes) opens at the "api"-tagged inbound's port or
// the "api" member's "listen" address. statsquery first dials
// ADDR, like the real client: nothing listening there means an error and exit 1.
//
// Controlled by the environment, which it inherits from the test:
//   NORVANE_FAKE_XRAY_RECORD=<file>        appends "pid=", "cwd=", "asset=" and "cmd=" lines
//   NORVANE_FAKE_XRAY_EXIT_AFTER_MS=<n>    a -config run exits on its own after n ms
//   NORVANE_FAKE_XRAY_EXIT_CODE=<c>        the code of such an exit (default 1)
//   NORVANE_FAKE_XRAY_CRASH=1              the early exit looks like a crash instead
//                                          (exit code 0xC0000005, access violation)
//   NORVANE_FAKE_XRAY_STATS=<file>         counters for statsquery, one "name value" a line
//                                          (value printed as written); without it the two
//                                          proxy counters are printed with 0
//   NORVANE_FAKE_XRAY_STATS_DELAY_MS=<n>   statsquery answers only after n ms
//   NORVANE_FAKE_XRAY_TEST_DELAY_MS=<n>    a test run decides only after n ms
//   NORVANE_FAKE_XRAY_VERSION=<x.y.z>      the version printed (default 1.8.24)
// and by members of the configuration itself, which win over the environment:
//   "fakeExitAfterMs": n, "fakeExitCode": c, "fakeCrash": true
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/config/config_search.h"
#include "engine/config/text_match.h"
#include "testing/fake_xray/json_check.h"

namespace {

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

// A number after "key" and a colon, as the engine's matcher finds it (linear, so
// large configurations are fine).
std::optional<std::string> NumberAfter(std::string_view config, std::string_view key) {
  using namespace norvane::config;
  const MatchStep head[] = {Literal(key), Colon(), Digits()};
  auto match = FindFirstMatch(config, MatchPattern{head, {}});
  if (!match) return std::nullopt;
  return std::string(match->capture);
}

std::optional<int> Port(std::string_view digits) {
  auto port = norvane::config::PortFromDigits(digits);
  if (!port) return std::nullopt;
  return static_cast<int>(*port);
}

// The SOCKS ports the engine's own searches find: the VPN connect sequence's (10807
// when it finds none) and proxy mode's, when that differs.
std::vector<int> SocksPortsOf(const std::string& config) {
  const auto vpn = norvane::config::DetectSocksPort(config);
  std::vector<int> ports = {vpn ? vpn->port : norvane::config::kDefaultSocksPort};
  const int proxy = norvane::config::FindProxySocksPort(config);
  if (proxy != ports[0]) ports.push_back(proxy);
  return ports;
}

// The API listener: the "api"-tagged dokodemo-door inbound (VPN mode) or the "api"
// member's listen address (proxy mode).
std::optional<int> ApiPortOf(const std::string& config) {
  using namespace norvane::config;
  if (config.find("dokodemo-door") != std::string::npos) {
    const MatchStep head[] = {Literal("\"tag\""), Colon(), Literal("\"api\"")};
    const MatchStep tail[] = {Literal("\"port\""), Colon(), Digits()};
    if (auto match = FindFirstMatch(config, MatchPattern{head, tail, 300})) {
      if (auto port = Port(match->capture)) return port;
    }
  }
  const MatchStep head[] = {Literal("\"api\""), Colon(), Literal("{")};
  const MatchStep tail[] = {Literal("\"listen\""), Colon(), Quoted()};
  auto match = FindFirstMatch(config, MatchPattern{head, tail, 500});
  if (!match) return std::nullopt;
  const std::string_view listen = match->capture;
  const std::size_t colon = listen.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return Port(listen.substr(colon + 1));
}

// ---- sockets

struct WinsockSession {
  WinsockSession() {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
  }
  ~WinsockSession() { ::WSACleanup(); }
};

SOCKET Listen(int port) {
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return s;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<u_short>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(s, SOMAXCONN) != 0) {
    ::closesocket(s);
    return INVALID_SOCKET;
  }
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

// Connects to what the CONNECT request names; INVALID_SOCKET when it cannot.
SOCKET ConnectTarget(SOCKET client) {
  unsigned char head[4];
  if (!ReadExact(client, head, 4) || head[0] != 5) return INVALID_SOCKET;
  std::string host;
  if (head[3] == 1) {
    unsigned char a[4];
    if (!ReadExact(client, a, 4)) return INVALID_SOCKET;
    host = std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
           std::to_string(a[3]);
  } else if (head[3] == 3) {
    unsigned char length = 0;
    if (!ReadExact(client, &length, 1)) return INVALID_SOCKET;
    host.resize(length);
    if (!ReadExact(client, reinterpret_cast<unsigned char*>(host.data()), length)) {
      return INVALID_SOCKET;
    }
  } else if (head[3] == 4) {
    unsigned char a[16];
    if (!ReadExact(client, a, 16)) return INVALID_SOCKET;
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, a, text, sizeof text);
    host = text;
  } else {
    Reply(client, 8);  // address type not supported
    return INVALID_SOCKET;
  }
  unsigned char port_bytes[2];
  if (!ReadExact(client, port_bytes, 2)) return INVALID_SOCKET;
  if (head[1] != 1) {
    Reply(client, 7);  // only CONNECT
    return INVALID_SOCKET;
  }
  const std::string port = std::to_string(port_bytes[0] << 8 | port_bytes[1]);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) {
    Reply(client, 4);  // host unreachable
    return INVALID_SOCKET;
  }
  SOCKET target = INVALID_SOCKET;
  for (addrinfo* a = found; a != nullptr && target == INVALID_SOCKET; a = a->ai_next) {
    target = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (target == INVALID_SOCKET) continue;
    if (::connect(target, a->ai_addr, static_cast<int>(a->ai_addrlen)) != 0) {
      ::closesocket(target);
      target = INVALID_SOCKET;
    }
  }
  ::freeaddrinfo(found);
  Reply(client, target == INVALID_SOCKET ? 5 : 0);  // 5: connection refused
  return target;
}

// Copies both ways until both sides have finished sending.
void Relay(SOCKET a, SOCKET b) {
  bool a_open = true, b_open = true;
  char buffer[16384];
  while (a_open || b_open) {
    fd_set readable;
    FD_ZERO(&readable);
    if (a_open) FD_SET(a, &readable);
    if (b_open) FD_SET(b, &readable);
    if (::select(0, &readable, nullptr, nullptr, nullptr) <= 0) return;
    for (int side = 0; side < 2; ++side) {
      SOCKET from = side == 0 ? a : b;
      SOCKET to = side == 0 ? b : a;
      bool& open = side == 0 ? a_open : b_open;
      if (!open || !FD_ISSET(from, &readable)) continue;
      const int got = ::recv(from, buffer, sizeof buffer, 0);
      if (got <= 0) {
        open = false;
        ::shutdown(to, SD_SEND);
      } else if (!SendAll(to, buffer, got)) {
        return;
      }
    }
  }
}

void ServeSocksClient(SOCKET client) {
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
  if (no_auth) {
    SOCKET target = ConnectTarget(client);
    if (target != INVALID_SOCKET) {
      Relay(client, target);
      ::closesocket(target);
    }
  }
  ::closesocket(client);
}

struct ExitPlan {
  long after_ms = -1;  // -1: run until terminated
  int code = 1;
  bool crash = false;
};

ExitPlan PlanFrom(const std::string& config) {
  ExitPlan plan;
  plan.after_ms = EnvNumber("NORVANE_FAKE_XRAY_EXIT_AFTER_MS", -1);
  plan.code = static_cast<int>(EnvNumber("NORVANE_FAKE_XRAY_EXIT_CODE", 1));
  plan.crash = Env("NORVANE_FAKE_XRAY_CRASH") == "1";
  if (auto ms = NumberAfter(config, "\"fakeExitAfterMs\"")) {
    plan.after_ms = std::strtol(ms->c_str(), nullptr, 10);
  }
  if (auto code = NumberAfter(config, "\"fakeExitCode\"")) {
    plan.code = static_cast<int>(std::strtol(code->c_str(), nullptr, 10));
  }
  {
    using namespace norvane::config;
    const MatchStep head[] = {Literal("\"fakeCrash\""), Colon(), Literal("true")};
    if (FindFirstMatch(config, MatchPattern{head, {}})) plan.crash = true;
  }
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

int RunConfig(const std::string& path) {
  const std::optional<std::string> config = ReadFile(path);
  if (!config) {
    std::fprintf(stderr, "Failed to start: failed to read config file: %s\n", path.c_str());
    return kInvalidConfigExit;
  }
  if (!norvane::fake_xray::IsWellFormedJson(*config)) {
    std::fprintf(stderr, "Failed to start: failed to parse config file: %s\n", path.c_str());
    return kInvalidConfigExit;
  }
  const ExitPlan plan = PlanFrom(*config);
  WinsockSession winsock;
  // The API first: when a proxy-mode search names the API's own port, the API keeps it.
  SOCKET api = INVALID_SOCKET;
  const std::optional<int> api_port = ApiPortOf(*config);
  if (api_port) {
    api = Listen(*api_port);
    if (api == INVALID_SOCKET) {
      std::fprintf(stderr, "Failed to start: failed to listen on 127.0.0.1:%d\n", *api_port);
      return 1;
    }
  }
  std::vector<SOCKET> socks;
  for (int port : SocksPortsOf(*config)) {
    if (api_port && port == *api_port) continue;
    SOCKET listener = Listen(port);
    if (listener == INVALID_SOCKET && socks.empty()) {
      std::fprintf(stderr, "Failed to start: failed to listen on 127.0.0.1:%d\n", port);
      return 1;
    }
    if (listener == INVALID_SOCKET) continue;  // only the proxy-mode extra: skip it
    socks.push_back(listener);
    std::printf("[Info] socks inbound listening on 127.0.0.1:%d\n", port);
  }
  std::printf("Xray (stand-in) started\n");
  if (api_port) std::printf("[Info] api listening on 127.0.0.1:%d\n", *api_port);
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
    for (SOCKET listener : socks) FD_SET(listener, &readable);
    if (api != INVALID_SOCKET) FD_SET(api, &readable);
    if (::select(0, &readable, nullptr, nullptr, timeout) < 0) return 1;
    for (SOCKET listener : socks) {
      if (!FD_ISSET(listener, &readable)) continue;
      SOCKET client = ::accept(listener, nullptr, nullptr);
      // Each client is served on its own thread; they all end with the process.
      if (client != INVALID_SOCKET) std::thread(ServeSocksClient, client).detach();
    }
    if (api != INVALID_SOCKET && FD_ISSET(api, &readable)) {
      SOCKET client = ::accept(api, nullptr, nullptr);
      if (client != INVALID_SOCKET) ::closesocket(client);
    }
  }
}

int RunTest(const std::string& path) {
  const long delay = EnvNumber("NORVANE_FAKE_XRAY_TEST_DELAY_MS", 0);
  if (delay > 0) ::Sleep(static_cast<DWORD>(delay));
  const std::optional<std::string> config = ReadFile(path);
  if (config && norvane::fake_xray::IsWellFormedJson(*config)) {
    std::printf("Configuration OK.\n");
    return 0;
  }
  std::fprintf(stderr, "Failed to load config: %s\n", path.c_str());
  return kInvalidConfigExit;
}

bool CanDial(const std::string& address) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  WinsockSession winsock;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(address.substr(0, colon).c_str(), address.substr(colon + 1).c_str(), &hints,
                    &found) != 0) {
    return false;
  }
  bool ok = false;
  for (addrinfo* a = found; a != nullptr && !ok; a = a->ai_next) {
    SOCKET s = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (s == INVALID_SOCKET) continue;
    ok = ::connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) == 0;
    ::closesocket(s);
  }
  ::freeaddrinfo(found);
  return ok;
}

int StatsQuery(const std::string& server, const std::string& pattern) {
  const long delay = EnvNumber("NORVANE_FAKE_XRAY_STATS_DELAY_MS", 0);
  if (delay > 0) ::Sleep(static_cast<DWORD>(delay));
  if (!CanDial(server)) {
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
    counters = {{"outbound>>>proxy>>>traffic>>>uplink", "0"},
                {"outbound>>>proxy>>>traffic>>>downlink", "0"}};
  }
  std::string out = "{\n    \"stat\": [";
  bool first = true;
  for (const auto& [name, value] : counters) {
    if (name.find(pattern) == std::string::npos) continue;
    out += first ? "\n" : ",\n";
    first = false;
    out += "        {\n            \"name\": \"" + name + "\",\n            \"value\": " + value +
           "\n        }";
  }
  out += first ? "]\n}\n" : "\n    ]\n}\n";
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
