#pragma once
// A TCP connection as the statistics channel sees it: bytes out, bytes in, each
// bounded by a deadline. The Windows side is Winsock (tcp_stream_win.cpp); native
// builds use BSD sockets (tcp_stream_posix.cpp) so the channel's logic is tested
// against real servers with the sanitizers.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace norvane::xray {

using Deadline = std::chrono::steady_clock::time_point;

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // All of `data`, or false (failure, or the deadline passed).
  virtual bool SendAll(std::string_view data, Deadline deadline) = 0;
  // Waits for bytes until the deadline: the count read (> 0), 0 when the peer
  // closed, kReceiveTimedOut or kReceiveFailed.
  virtual long Receive(char* buffer, std::size_t size, Deadline deadline) = 0;
  static constexpr long kReceiveTimedOut = -2;
  static constexpr long kReceiveFailed = -1;
};

class StreamConnector {
 public:
  virtual ~StreamConnector() = default;
  // A connection to host:port (an IPv4 literal or "localhost"), or null with the
  // reason in `error`.
  virtual std::unique_ptr<ByteStream> Connect(const std::string& host, std::uint16_t port, Deadline deadline,
                                              std::string* error) = 0;
};

// The system's TCP; one object serves every thread.
StreamConnector& SystemTcpConnector();

}  // namespace norvane::xray
