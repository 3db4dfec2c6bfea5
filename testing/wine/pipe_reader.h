#pragma once
// What a child writes to a pipe, collected on a thread of its own so that the
// child never blocks on a full pipe. A process Wine leaves behind (the console
// host of a child that was ended early) can hold a write end open for ever, so
// the end of the pipe is waited for with a bound, and the reading can be stopped
// whatever is still held open: nothing here waits without a limit.

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "engine/win32/scoped_handle.h"

namespace norvane::testing {

class PipeReader {
 public:
  explicit PipeReader(win32::UniqueHandle pipe) : pipe_(std::move(pipe)), thread_([this] { Run(); }) {}
  ~PipeReader() {
    Stop();
    thread_.join();
  }
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;

  // Up to `ms` for every writer to close the pipe; true when they did.
  bool WaitForEnd(DWORD ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return ended_; });
  }
  // Reading ends now; what was read so far stays.
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
  }
  std::string Text() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }
  std::string Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(text_, {});
  }

 private:
  // Peeks before each read, so that a read never blocks and a stop is seen
  // within one pause.
  void Run() {
    char buffer[4096];
    for (;;) {
      DWORD available = 0;
      if (!::PeekNamedPipe(pipe_.Get(), nullptr, 0, nullptr, &available, nullptr)) break;  // writers gone
      if (available == 0) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (changed_.wait_for(lock, std::chrono::milliseconds(20), [this] { return stop_; })) return;
        continue;
      }
      DWORD got = 0;
      const DWORD want = std::min<DWORD>(available, sizeof buffer);
      if (!::ReadFile(pipe_.Get(), buffer, want, &got, nullptr) || got == 0) break;
      std::lock_guard<std::mutex> lock(mutex_);
      text_.append(buffer, got);
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ended_ = true;
    }
    changed_.notify_all();
  }

  win32::UniqueHandle pipe_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string text_;
  bool stop_ = false;
  bool ended_ = false;
  std::thread thread_;  // last: it starts with everything above in place
};

}  // namespace norvane::testing
