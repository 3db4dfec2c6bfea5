#pragma once
// ByteStream over a connected named-pipe handle (not owned).

#include <windows.h>

#include "ipc/byte_stream.h"

namespace norvane::ipc {

class PipeByteStream : public ByteStream {
 public:
  explicit PipeByteStream(HANDLE pipe) : pipe_(pipe) {}
  bool Read(void* buffer, std::uint32_t size, std::uint32_t* read) override;
  bool Write(const void* data, std::uint32_t size, std::uint32_t* written) override;

 private:
  HANDLE pipe_;
};

}  // namespace norvane::ipc
