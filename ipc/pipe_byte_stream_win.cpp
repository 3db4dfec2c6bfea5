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

TimedPipeByteStream::TimedPipeByteStream(HANDLE pipe, DWORD read_budget_ms,
                                         DWORD write_timeout_ms)
    : pipe_(pipe),
      own_event_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      event_(own_event_.Get()),
      read_deadline_(::GetTickCount64() + read_budget_ms),
      write_timeout_ms_(write_timeout_ms) {}

TimedPipeByteStream::TimedPipeByteStream(HANDLE pipe, HANDLE event, DWORD read_budget_ms,
                                         DWORD write_timeout_ms)
    : pipe_(pipe),
      event_(event),
      read_deadline_(::GetTickCount64() + read_budget_ms),
      write_timeout_ms_(write_timeout_ms) {}

bool TimedPipeByteStream::Read(void* buffer, std::uint32_t size, std::uint32_t* read) {
  const ULONGLONG now = ::GetTickCount64();
  const DWORD left = now < read_deadline_ ? static_cast<DWORD>(read_deadline_ - now) : 0;
  return Transfer(false, buffer, size, read, left);
}

bool TimedPipeByteStream::Write(const void* data, std::uint32_t size, std::uint32_t* written) {
  return Transfer(true, const_cast<void*>(data), size, written, write_timeout_ms_);
}

bool TimedPipeByteStream::ReadFor(void* buffer, std::uint32_t size, std::uint32_t* read,
                                  DWORD timeout_ms) {
  return Transfer(false, buffer, size, read, timeout_ms);
}

bool TimedPipeByteStream::Transfer(bool write, void* buffer, std::uint32_t size,
                                   std::uint32_t* done, DWORD timeout_ms) {
  *done = 0;
  if (event_ == nullptr) return false;
  ::ResetEvent(event_);
  OVERLAPPED overlapped{};
  overlapped.hEvent = event_;
  const BOOL started = write ? ::WriteFile(pipe_, buffer, size, nullptr, &overlapped)
                             : ::ReadFile(pipe_, buffer, size, nullptr, &overlapped);
  if (!started) {
    if (::GetLastError() != ERROR_IO_PENDING) return false;
    if (::WaitForSingleObject(event_, timeout_ms) != WAIT_OBJECT_0) {
      // The operation must be over before `overlapped` leaves scope.
      ::CancelIoEx(pipe_, &overlapped);
    }
  }
  DWORD transferred = 0;
  const BOOL ok = ::GetOverlappedResult(pipe_, &overlapped, &transferred, TRUE);
  *done = transferred;
  return ok != FALSE;
}

}  // namespace norvane::ipc
