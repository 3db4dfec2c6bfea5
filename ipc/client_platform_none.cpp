// Off Windows there is no service control manager and no tunnel pipe: the service
// reads as not installed and every pipe wait finds no pipe.
#include <chrono>
#include <thread>

#include "ipc/client_platform.h"

namespace norvane::ipc {
namespace {

class NoServiceManager final : public ServiceManager {
 public:
  std::unique_ptr<ServiceHandle> OpenTunnelService(std::uint32_t, OpenFailure* failure) override {
    *failure = OpenFailure::kManager;
    return nullptr;
  }
};

class NoPipe final : public PipeTransport {
 public:
  std::uint32_t Wait(std::uint32_t) override { return kErrorFileNotFound; }
  std::unique_ptr<PipeConnection> Open(std::uint32_t* error) override {
    *error = kErrorFileNotFound;
    return nullptr;
  }
};

class SteadyClock final : public Clock {
 public:
  std::uint64_t NowMs() override {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
  }
  void SleepMs(std::uint32_t ms) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
};

}  // namespace

ClientPlatform SystemClientPlatform() {
  static NoServiceManager services;
  static NoPipe pipe;
  static SteadyClock clock;
  return {&services, &pipe, &clock};
}

void ReleaseKeptServiceHandles() {}

}  // namespace norvane::ipc
