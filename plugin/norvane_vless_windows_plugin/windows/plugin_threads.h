#pragma once
// Ownership of the plugin's background threads. The plugin's workers outlive the
// method call that started them but never the plugin: each is kept here and
// joined, so no thread of the plugin's runs on after the plugin is gone.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace norvane::plugin {

class WorkerThreads {
 public:
  WorkerThreads() = default;
  ~WorkerThreads() { JoinAll(); }
  WorkerThreads(const WorkerThreads&) = delete;
  WorkerThreads& operator=(const WorkerThreads&) = delete;

  // Runs `work` on a new thread. False when the set is closed or no thread could
  // be started; `work` has then not run. Workers that have finished are joined here.
  bool Start(std::function<void()> work);
  // Refuses new workers and joins every running one. Must not run on a worker.
  void JoinAll();

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  std::mutex mutex_;
  std::list<Worker> workers_;
  bool closed_ = false;
};

// Lets callers from other threads into an object until it closes, and lets the
// closer wait until the last of them has left.
class CallGate {
 public:
  // False once closed; the caller must then not touch the object.
  bool Enter();
  void Leave();
  void CloseAndWait();

 private:
  std::mutex mutex_;
  std::condition_variable left_;
  int inside_ = 0;
  bool closed_ = false;
};

}  // namespace norvane::plugin
