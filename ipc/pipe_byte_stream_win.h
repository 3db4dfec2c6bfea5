#pragma once
// ByteStreams over a connected named-pipe handle (not owned).

#include <windows.h>

#include <cstdint>

#include "engine/win32/scoped_handle.h"
#include "ipc/byte_stream.h"

namespace norvane::ipc {

// Blocking reads and writes on a handle opened without overlapped I/O.
class PipeByteStream : public ByteStream {
 public:
  explicit PipeByteStream(HANDLE pipe) : pipe_(pipe) {}
  bool Read(void* buffer, std::uint32_t size, std::uint32_t* read) override;
  bool Write(const void* data, std::uint32_t size, std::uint32_t* written) override;

 private:
  HANDLE pipe_;
};

// Bounded reads and writes on a handle opened with FILE_FLAG_OVERLAPPED, so a peer
// that stops sending or reading cannot hold the caller. All reads together share
// one budget counted from construction; each write gets its own time-out. An
// operation past its time is cancelled and fails.
class TimedPipeByteStream : public ByteStream {
 public:
  TimedPipeByteStream(HANDLE pipe, DWORD read_budget_ms, DWORD write_timeout_ms);
  // Uses the caller's manual-reset `event` (not owned) instead of one of its own.
  TimedPipeByteStream(HANDLE pipe, HANDLE event, DWORD read_budget_ms, DWORD write_timeout_ms);
  bool Read(void* buffer, std::uint32_t size, std::uint32_t* read) override;
  bool Write(const void* data, std::uint32_t size, std::uint32_t* written) override;
  // One read outside the budget, waiting at most `timeout_ms`.
  bool ReadFor(void* buffer, std::uint32_t size, std::uint32_t* read, DWORD timeout_ms);

 private:
  bool Transfer(bool write, void* buffer, std::uint32_t size, std::uint32_t* done,
                DWORD timeout_ms);

  HANDLE pipe_;
  win32::UniqueHandle own_event_;
  HANDLE event_;
  ULONGLONG read_deadline_;
  DWORD write_timeout_ms_;
};

}  // namespace norvane::ipc
