#include "ipc/pipe_byte_stream_win.h"

namespace norvane::ipc {

bool PipeByteStream::Read(void* buffer, std::uint32_t size, std::uint32_t* read) {
  DWORD got = 0;
  const BOOL ok = ::ReadFile(pipe_, buffer, size, &got, nullptr);
  *read = got;
  return ok != FALSE;
}

bool PipeByteStream::Write(const void* data, std::uint32_t size, std::uint32_t* written) {
  DWORD put = 0;
  const BOOL ok = ::WriteFile(pipe_, data, size, &put, nullptr);
  *written = put;
  return ok != FALSE;
}

}  // namespace norvane::ipc
