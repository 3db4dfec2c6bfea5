#pragma once
// The one thing the protocol routines need from a transport: partial reads and
// writes. A named pipe and an in-memory buffer both provide it.

#include <cstdint>

namespace norvane::ipc {

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Reads at most `size` bytes. False on failure; `*read` 0 means end of stream.
  virtual bool Read(void* buffer, std::uint32_t size, std::uint32_t* read) = 0;
  // Writes at most `size` bytes. False on failure.
  virtual bool Write(const void* data, std::uint32_t size, std::uint32_t* written) = 0;
};

}  // namespace norvane::ipc
