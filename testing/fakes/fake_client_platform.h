#pragma once
// In-memory service manager, tunnel pipe and clock for VpnIpcClient and the
// programs built on it. The fake service answers requests through a function the
// test gives it; the fake clock only moves when the client sleeps or a scripted
// pipe wait says it blocked.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ipc/client_platform.h"
#include "ipc/protocol.h"

namespace norvane::testing {

class FakeClock final : public ipc::Clock {
 public:
  std::uint64_t NowMs() override { return now_.load(); }
  void SleepMs(std::uint32_t ms) override {
    now_ += ms;
    slept_ += ms;
  }
  void Advance(std::uint64_t ms) { now_ += ms; }
  std::uint64_t slept() const { return slept_.load(); }

 private:
  std::atomic<std::uint64_t> now_{1000000};
  std::atomic<std::uint64_t> slept_{0};
};

inline constexpr std::uint32_t kFakeServicePid = 4242;

// The "NorvaneTunnel" registration. Starting it makes it run with kFakeServicePid
// unless the test's hooks say otherwise; every call is counted.
class FakeServiceManager final : public ipc::ServiceManager {
 public:
  struct Calls {
    int opens = 0;
    int queries = 0;
    int starts = 0;
    int stops = 0;
  };

  // Set before the client runs.
  bool installed = true;
  bool manager_available = true;
  std::uint32_t denied_rights = 0;          // opening with any of these fails as kService
  std::uint32_t manager_denied_rights = 0;  // ... or as kManager
  std::uint32_t start_error = 0;            // what StartServiceW returns
  // Run on each start that succeeds (default: running with kFakeServicePid), on
  // each stop (default: stopped), and before each query answers.
  std::function<void(ipc::ServiceStatus&)> on_start;
  std::function<void(ipc::ServiceStatus&)> on_stop;
  std::function<void(ipc::ServiceStatus&, int query_number)> on_query;

  void SetState(ipc::ServiceState state, std::uint32_t pid) {
    std::lock_guard<std::mutex> lock(mutex_);
    status_.state = state;
    status_.process_id = pid;
  }
  void SetRunning() { SetState(ipc::ServiceState::kRunning, kFakeServicePid); }
  ipc::ServiceStatus status() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return status_;
  }
  Calls calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  // Handles opened and not yet closed.
  int open_handles() const { return open_handles_.load(); }
  // Queries through the handles open now fail from here on, as after a restart of
  // the service manager; handles opened later work.
  void InvalidateOpenHandles() { ++generation_; }

  std::unique_ptr<ipc::ServiceHandle> OpenTunnelService(std::uint32_t rights,
                                                        OpenFailure* failure) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++calls_.opens;
    if (!manager_available || (rights & manager_denied_rights) != 0) {
      *failure = OpenFailure::kManager;
      return nullptr;
    }
    if (!installed || (rights & denied_rights) != 0) {
      *failure = OpenFailure::kService;
      return nullptr;
    }
    *failure = OpenFailure::kNone;
    return std::make_unique<Handle>(this);
  }

 private:
  class Handle final : public ipc::ServiceHandle {
   public:
    explicit Handle(FakeServiceManager* owner)
        : owner_(owner), generation_(owner->generation_.load()) {
      ++owner_->open_handles_;
    }
    ~Handle() override { --owner_->open_handles_; }
    bool Query(ipc::ServiceStatus* status) override {
      std::lock_guard<std::mutex> lock(owner_->mutex_);
      const int number = ++owner_->calls_.queries;
      if (generation_ != owner_->generation_.load()) return false;
      if (owner_->on_query) owner_->on_query(owner_->status_, number);
      *status = owner_->status_;
      return true;
    }
    std::uint32_t Start() override {
      std::lock_guard<std::mutex> lock(owner_->mutex_);
      ++owner_->calls_.starts;
      if (owner_->start_error != 0) return owner_->start_error;
      if (owner_->status_.state != ipc::ServiceState::kStopped)
        return ipc::kErrorServiceAlreadyRunning;
      if (owner_->on_start) {
        owner_->on_start(owner_->status_);
      } else {
        owner_->status_ = {ipc::ServiceState::kRunning, kFakeServicePid};
      }
      return 0;
    }
    void SendStop() override {
      std::lock_guard<std::mutex> lock(owner_->mutex_);
      ++owner_->calls_.stops;
      if (owner_->on_stop) {
        owner_->on_stop(owner_->status_);
      } else {
        owner_->status_ = {ipc::ServiceState::kStopped, 0};
      }
    }

   private:
    FakeServiceManager* owner_;
    const int generation_;
  };

  mutable std::mutex mutex_;
  ipc::ServiceStatus status_;
  Calls calls_;
  std::atomic<int> open_handles_{0};
  std::atomic<int> generation_{0};
};

// The tunnel pipe. `serve` plays the service: it gets each request that was
// written in full and returns the reply text, or nothing to end the connection
// without a reply. Waits and opens follow `steps` first, then the defaults.
class FakePipe final : public ipc::PipeTransport {
 public:
  struct Step {
    std::uint32_t wait_error = 0;
    std::uint32_t open_error = 0;
    std::uint64_t blocked_ms = 0;  // how long the wait took
  };
  struct Request {
    std::uint32_t command = 0;
    std::string payload;
  };

  explicit FakePipe(FakeClock* clock) : clock_(clock) {}

  std::function<std::optional<std::string>(const Request&)> serve = [](const Request&) {
    return std::optional<std::string>("OK");
  };
  std::atomic<bool> listening{true};  // false: no pipe of the name exists
  std::atomic<std::uint32_t> server_pid{kFakeServicePid};
  std::atomic<bool> server_pid_known{true};

  void Script(std::vector<Step> steps) {
    std::lock_guard<std::mutex> lock(mutex_);
    steps_.assign(steps.begin(), steps.end());
  }
  std::vector<Request> requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  int opens() const { return opens_.load(); }
  // Bytes written on connections that never formed a whole request.
  std::size_t stray_bytes() const { return stray_bytes_.load(); }

  std::uint32_t Wait(std::uint32_t timeout_ms) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!steps_.empty()) {
        Step& step = steps_.front();
        clock_->Advance(std::min<std::uint64_t>(step.blocked_ms, timeout_ms));
        const std::uint32_t error = step.wait_error;
        if (error != 0) steps_.pop_front();
        return error;
      }
    }
    return listening ? 0 : ipc::kErrorFileNotFound;
  }

  std::unique_ptr<ipc::PipeConnection> Open(std::uint32_t* error) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!steps_.empty()) {
        const Step step = steps_.front();
        steps_.pop_front();
        if (step.open_error != 0) {
          *error = step.open_error;
          return nullptr;
        }
      }
    }
    if (!listening) {
      *error = ipc::kErrorFileNotFound;
      return nullptr;
    }
    ++opens_;
    return std::make_unique<Connection>(this);
  }

 private:
  class Connection final : public ipc::PipeConnection {
   public:
    explicit Connection(FakePipe* owner) : owner_(owner) {}
    ~Connection() override {
      if (!served_) owner_->stray_bytes_ += written_.size();
    }
    bool ServerProcessId(std::uint32_t* pid) override {
      if (!owner_->server_pid_known) {
        last_error_ = 1;
        return false;
      }
      *pid = owner_->server_pid;
      return true;
    }
    void SetByteReadMode() override {}
    std::uint32_t LastError() override { return last_error_; }
    bool Write(const void* data, std::uint32_t size, std::uint32_t* written) override {
      written_.append(static_cast<const char*>(data), size);
      *written = size;
      return true;
    }
    bool Read(void* buffer, std::uint32_t size, std::uint32_t* read) override {
      *read = 0;
      if (!served_) Serve();
      const std::size_t n = std::min<std::size_t>(size, reply_.size() - read_at_);
      if (n == 0) {
        last_error_ = 109;  // the server end is gone
        return false;
      }
      std::memcpy(buffer, reply_.data() + read_at_, n);
      read_at_ += n;
      *read = static_cast<std::uint32_t>(n);
      return true;
    }

   private:
    void Serve() {
      served_ = true;
      if (written_.size() < 8) return;
      Request request;
      request.command = ipc::DecodeUint32(reinterpret_cast<const unsigned char*>(written_.data()));
      request.payload = written_.substr(8);
      {
        std::lock_guard<std::mutex> lock(owner_->mutex_);
        owner_->requests_.push_back(request);
      }
      const std::optional<std::string> text = owner_->serve(request);
      if (!text) return;
      unsigned char length[4];
      ipc::EncodeUint32(static_cast<std::uint32_t>(text->size()), length);
      reply_.assign(reinterpret_cast<const char*>(length), 4);
      reply_ += *text;
    }

    FakePipe* owner_;
    std::string written_;
    std::string reply_;
    std::size_t read_at_ = 0;
    bool served_ = false;
    std::uint32_t last_error_ = 0;
  };

  FakeClock* clock_;
  mutable std::mutex mutex_;
  std::deque<Step> steps_;
  std::vector<Request> requests_;
  std::atomic<int> opens_{0};
  std::atomic<std::size_t> stray_bytes_{0};
};

// A service manager, pipe and clock installed as the client's platform for the
// holder's lifetime. The service starts out installed and stopped.
class FakeClientPlatform {
 public:
  FakeClientPlatform() : pipe(&clock), scope_(ipc::ClientPlatform{&services, &pipe, &clock}) {}

  FakeClock clock;
  FakeServiceManager services;
  FakePipe pipe;

 private:
  ipc::ScopedClientPlatform scope_;
};

}  // namespace norvane::testing
