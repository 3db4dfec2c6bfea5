#include "plugin_threads.h"

#include <system_error>
#include <utility>

namespace norvane::plugin {

bool WorkerThreads::Start(std::function<void()> work) {
  std::list<Worker> finished;
  bool started = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (it->done->load()) {
        finished.splice(finished.end(), workers_, it++);
      } else {
        ++it;
      }
    }
    if (!closed_) {
      auto done = std::make_shared<std::atomic<bool>>(false);
      try {
        std::thread thread([work = std::move(work), done] {
          // Flags the worker for joining however it ends; the work itself
          // catches what it throws.
          struct MarkDone {
            std::atomic<bool>& flag;
            ~MarkDone() { flag.store(true); }
          } mark{*done};
          work();
        });
        workers_.push_back(Worker{std::move(thread), std::move(done)});
        started = true;
      } catch (const std::system_error&) {
        started = false;
      }
    }
  }
  // Joined outside the lock; these threads have already returned or are about to.
  for (Worker& worker : finished) worker.thread.join();
  return started;
}

void WorkerThreads::JoinAll() {
  std::list<Worker> all;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    all.swap(workers_);
  }
  for (Worker& worker : all) {
    if (worker.thread.joinable()) worker.thread.join();
  }
}

bool CallGate::Enter() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_) return false;
  ++inside_;
  return true;
}

void CallGate::Leave() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (--inside_ == 0) left_.notify_all();
}

void CallGate::CloseAndWait() {
  std::unique_lock<std::mutex> lock(mutex_);
  closed_ = true;
  left_.wait(lock, [this] { return inside_ == 0; });
}

}  // namespace norvane::plugin
