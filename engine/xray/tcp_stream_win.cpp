// Winsock for the statistics channel: non-blocking sockets waited on with select,
// so every step keeps the call's deadline.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "engine/xray/byte_stream.h"

namespace norvane::xray {
namespace {

using std::chrono::steady_clock;

timeval Left(Deadline deadline) {
  const auto left = std::max<long long>(
      0, std::chrono::duration_cast<std::chrono::microseconds>(deadline - steady_clock::now()).count());
  const long long capped = std::min<long long>(left, 60'000'000);
  return timeval{static_cast<long>(capped / 1'000'000), static_cast<long>(capped % 1'000'000)};
}

// 1 ready, 0 time-out, -1 failure. `write` waits for writability (or a failed
// connect, which select reports in the exception set).
int Wait(SOCKET s, bool write, Deadline deadline) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(s, &set);
  fd_set failed;
  FD_ZERO(&failed);
  FD_SET(s, &failed);
  timeval wait = Left(deadline);
  const int rv = ::select(0, write ? nullptr : &set, write ? &set : nullptr, &failed, &wait);
  if (rv == SOCKET_ERROR) return -1;
  if (rv == 0) return 0;
  return FD_ISSET(s, &failed) ? -1 : 1;
}

class WinsockStream final : public ByteStream {
 public:
  explicit WinsockStream(SOCKET s) : socket_(s) {}
  ~WinsockStream() override { ::closesocket(socket_); }

  bool SendAll(std::string_view data, Deadline deadline) override {
    while (!data.empty()) {
      const int chunk = static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20));
      const int n = ::send(socket_, data.data(), chunk, 0);
      if (n > 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n == SOCKET_ERROR && ::WSAGetLastError() == WSAEWOULDBLOCK && Wait(socket_, true, deadline) == 1) continue;
      return false;
    }
    return true;
  }

  long Receive(char* buffer, std::size_t size, Deadline deadline) override {
    for (;;) {
      const int n = ::recv(socket_, buffer, static_cast<int>(std::min<std::size_t>(size, 1 << 20)), 0);
      if (n >= 0) return n;
      if (::WSAGetLastError() != WSAEWOULDBLOCK) return kReceiveFailed;
      const int ready = Wait(socket_, false, deadline);
      if (ready == 0) return kReceiveTimedOut;
      if (ready < 0) return kReceiveFailed;
    }
  }

 private:
  SOCKET socket_;
};

class WinsockConnector final : public StreamConnector {
 public:
  std::unique_ptr<ByteStream> Connect(const std::string& host, std::uint16_t port, Deadline deadline,
                                      std::string* error) override {
    auto fail = [error](const std::string& why) -> std::unique_ptr<ByteStream> {
      if (error != nullptr) *error = why;
      return nullptr;
    };
    // Winsock stays started for the process's life: the channel lives as long as
    // a session, and sessions come and go.
    static const bool started = [] {
      WSADATA data;
      return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    if (!started) return fail("Winsock unavailable");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    const std::string literal = host == "localhost" ? "127.0.0.1" : host;
    if (::inet_pton(AF_INET, literal.c_str(), &address.sin_addr) != 1) return fail("not an IPv4 address");
    const SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return fail("socket error " + std::to_string(::WSAGetLastError()));
    auto stream = std::make_unique<WinsockStream>(s);
    u_long nonblocking = 1;
    ::ioctlsocket(s, FIONBIO, &nonblocking);
    BOOL one = TRUE;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    if (::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) == SOCKET_ERROR) {
      if (::WSAGetLastError() != WSAEWOULDBLOCK) return fail("connect error " + std::to_string(::WSAGetLastError()));
      const int ready = Wait(s, true, deadline);
      if (ready == 0) return fail("connect timed out");
      int code = 0;
      int length = sizeof code;
      ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&code), &length);
      if (ready < 0 || code != 0) return fail("connect error " + std::to_string(code != 0 ? code : -1));
    }
    return stream;
  }
};

}  // namespace

StreamConnector& SystemTcpConnector() {
  static WinsockConnector connector;
  return connector;
}

}  // namespace norvane::xray
