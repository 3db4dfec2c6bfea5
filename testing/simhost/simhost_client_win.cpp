/*
 * Speaks the helper's line protocol over loopback TCP: a request is a tool name, a newline and the
 * argument text, and a reply is a status line holding the exit code, then the output.
 * SimHostRequest sends once, half-closes and reads until the helper closes. SimHostHold leaves its
 * connection open after the status line and one further line, and StillHeld watches it for the
 * helper's close. SimControl is SimHostRequest with the tool "sim". Each connection does its own
 * WSAStartup and WSACleanup.
 */
#include "testing/simhost/simhost_client_win.h"

#include <winsock2.h>
#include <windows.h>
#include <ws2tcpip.h>

#include <cstdlib>
#include <string>

namespace norvane::testing {
namespace {

// The variable counts only if it parses to 1..65535; "0", "70000" or text (strtol gives 0) fall
// back to kSimHostDefaultPort.
unsigned short HelperPort() {
  const char* text = std::getenv("NORVANE_SIMHOST_PORT");
  if (text != nullptr) {
    long port = std::strtol(text, nullptr, 10);
    if (port > 0 && port < 65536) return static_cast<unsigned short>(port);
  }
  return kSimHostDefaultPort;
}

// Closes the socket and pairs WSAStartup with WSACleanup on every path.
struct Connection {
  bool started = false;
  SOCKET socket = INVALID_SOCKET;
  ~Connection() {
    if (socket != INVALID_SOCKET) closesocket(socket);
    if (started) WSACleanup();
  }
};

}  // namespace

SimHostReply SimHostRequest(const std::string& tool, const std::string& args) {
  SimHostReply reply;
  Connection c;
  WSADATA data;
  // Reads WSAGetLastError when called, so it must run right after the failing call; returns a copy
  // of reply with reached still false.
  auto fail = [&reply](const char* stage) {
    reply.failure = std::string(stage) + " failed, error " + std::to_string(WSAGetLastError());
    return reply;
  };
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return fail("WSAStartup");
  c.started = true;
  c.socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (c.socket == INVALID_SOCKET) return fail("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(HelperPort());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A few bounded retries: a refused connection to a busy helper is not the
  // tool's answer.
  for (int attempt = 1; connect(c.socket, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0; ++attempt) {
    // Three connects in all, with 100 ms between them, before giving up.
    if (attempt == 3) return fail("connect");
    Sleep(100);
    // Each retry uses a fresh socket rather than the one whose connect failed.
    closesocket(c.socket);
    c.socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (c.socket == INVALID_SOCKET) return fail("socket");
  }

  // The helper answers within its own bounds (a held command 120 s, a fetch 60 s);
  // past this the helper is wedged, and the caller is told so instead of waiting.
  const DWORD reply_wait_ms = 180000;
  // Without this timeout a silent helper would block the recv loop below forever.
  setsockopt(c.socket, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&reply_wait_ms), sizeof reply_wait_ms);

  std::string request = tool + "\n" + args;
  for (size_t sent = 0; sent < request.size();) {
    int n = send(c.socket, request.data() + sent, static_cast<int>(request.size() - sent), 0);
    if (n <= 0) return fail("send");
    sent += static_cast<size_t>(n);
  }
  // The request has no terminator: this half-close is how the helper knows the argument text is
  // complete.
  shutdown(c.socket, SD_SEND);

  std::string answer;
  char buffer[4096];
  for (;;) {
    int n = recv(c.socket, buffer, sizeof buffer, 0);
    if (n < 0) return fail(WSAGetLastError() == WSAETIMEDOUT ? "recv (no reply from the simhost helper in 180 s)" : "recv");
    if (n == 0) break;
    answer.append(buffer, static_cast<size_t>(n));
  }
  // E.g. "0\nok\n" gives exit code 0 and output "ok\n"; a non-numeric status line gives 0 through
  // atoi.
  size_t end = answer.find('\n');
  if (end == std::string::npos) return fail("reply without status line;");
  reply.reached = true;
  reply.exit_code = std::atoi(answer.substr(0, end).c_str());
  reply.output = answer.substr(end + 1);
  return reply;
}

// Unlike SimHostRequest there is no retry, and the request ends in a newline because the
// connection is never half-closed.
SimHostHold::SimHostHold(const std::string& tool, const std::string& args) : socket_(INVALID_SOCKET) {
  WSADATA data;
  auto fail = [this](const char* stage) {
    reply_.failure = std::string(stage) + " failed, error " + std::to_string(WSAGetLastError());
  };
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) { fail("WSAStartup"); return; }
  started_ = true;
  // Not inherited: the hold must end exactly when this process does.
  SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) { fail("socket"); return; }
  socket_ = s;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(HelperPort());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) { fail("connect"); return; }
  const std::string request = tool + "\n" + args + "\n";
  if (send(s, request.data(), static_cast<int>(request.size()), 0) != static_cast<int>(request.size())) {
    fail("send");
    return;
  }
  std::string answer;
  char c;
  int lines = 0;
  // One byte at a time so nothing past the second line is consumed; stops early if the helper
  // closes first.
  while (lines < 2 && recv(s, &c, 1, 0) == 1) {
    answer.push_back(c);
    if (c == '\n') ++lines;
  }
  const size_t end = answer.find('\n');
  if (end == std::string::npos) { fail("reply without status line;"); return; }
  reply_.reached = true;
  reply_.exit_code = std::atoi(answer.substr(0, end).c_str());
  reply_.output = answer.substr(end + 1);
}

SimHostHold::~SimHostHold() {
  if (socket_ != INVALID_SOCKET) closesocket(static_cast<SOCKET>(socket_));
  if (started_) WSACleanup();
}

bool SimHostHold::StillHeld(unsigned ms) {
  // A request that failed or was refused is never counted as held.
  if (!reply_.reached || reply_.exit_code != 0) return false;
  const SOCKET s = static_cast<SOCKET>(socket_);
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(s, &readable);
  // E.g. ms = 2500 gives 2 s and 500000 µs.
  timeval wait{static_cast<long>(ms / 1000), static_cast<long>(ms % 1000 * 1000)};
  const int ready = select(0, &readable, nullptr, nullptr, &wait);
  if (ready == 0) return true;
  char buffer[256];
  // The helper sends nothing more: readable means it closed the connection.
  return ready > 0 && recv(s, buffer, sizeof buffer, 0) > 0;
}

std::string SimControl(const std::string& args, int* exit_code) {
  SimHostReply reply = SimHostRequest("sim", args);
  // -1 marks an unreachable helper, distinct from any exit code the helper sent.
  if (exit_code != nullptr) *exit_code = reply.reached ? reply.exit_code : -1;
  return reply.output;
}

}  // namespace norvane::testing
