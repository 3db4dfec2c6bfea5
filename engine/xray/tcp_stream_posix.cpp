// BSD sockets for native builds (the engine's own programs are Windows ones).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "engine/xray/byte_stream.h"

namespace norvane::xray {
namespace {

using std::chrono::steady_clock;

int MillisecondsLeft(Deadline deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60000));
}

// 1 ready, 0 time-out, -1 failure.
int Wait(int fd, short events, Deadline deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int rv = ::poll(&p, 1, MillisecondsLeft(deadline));
    if (rv < 0 && errno == EINTR) continue;
    if (rv <= 0) return rv;
    return 1;
  }
}

class PosixStream final : public ByteStream {
 public:
  explicit PosixStream(int fd) : fd_(fd) {}
  ~PosixStream() override { ::close(fd_); }

  bool SendAll(std::string_view data, Deadline deadline) override {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n > 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && Wait(fd_, POLLOUT, deadline) == 1) continue;
      return false;
    }
    return true;
  }

  long Receive(char* buffer, std::size_t size, Deadline deadline) override {
    for (;;) {
      const ssize_t n = ::recv(fd_, buffer, size, 0);
      if (n >= 0) return static_cast<long>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return kReceiveFailed;
      const int ready = Wait(fd_, POLLIN, deadline);
      if (ready == 0) return kReceiveTimedOut;
      if (ready < 0) return kReceiveFailed;
    }
  }

 private:
  int fd_;
};

class PosixConnector final : public StreamConnector {
 public:
  std::unique_ptr<ByteStream> Connect(const std::string& host, std::uint16_t port, Deadline deadline,
                                      std::string* error) override {
    auto fail = [error](const std::string& why) -> std::unique_ptr<ByteStream> {
      if (error != nullptr) *error = why;
      return nullptr;
    };
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    const std::string literal = host == "localhost" ? "127.0.0.1" : host;
    if (::inet_pton(AF_INET, literal.c_str(), &address.sin_addr) != 1) return fail("not an IPv4 address");
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(std::strerror(errno));
    auto stream = std::make_unique<PosixStream>(fd);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      if (errno != EINPROGRESS) return fail(std::strerror(errno));
      const int ready = Wait(fd, POLLOUT, deadline);
      if (ready == 0) return fail("connect timed out");
      int code = 0;
      socklen_t length = sizeof code;
      if (ready < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &code, &length) != 0) return fail("connect failed");
      if (code != 0) return fail(std::strerror(code));
    }
    return stream;
  }
};

}  // namespace

StreamConnector& SystemTcpConnector() {
  static PosixConnector connector;
  return connector;
}

}  // namespace norvane::xray
