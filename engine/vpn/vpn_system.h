#pragma once
// Everything VpnService asks of the system, behind one narrow interface: the
// component search and preflight, the adapter holder, the session's configuration
// file and the core's test run, the two long-lived children, the core's statistics
// client, the delay probe, network commands, the adapter and route tables, name
// resolution, the session journal and the clock. The Windows binding is
// SystemVpnSystem(); tests hand in their own host.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/recovery/journal_store.h"
#include "engine/vpn/network_tables.h"
#include "engine/xray/byte_stream.h"

namespace norvane::vpn {

// One launched long-lived child of a session (the core or tun2socks). Destroying
// it ends the child.
class SessionChild {
 public:
  virtual ~SessionChild() = default;
  virtual bool IsRunning() = 0;
  virtual void Terminate() = 0;
};

// Wakes the idle waits of a session (supervision, the statistics pause) the
// moment its `running` flag is cleared, so that they need not poll the flag in
// short slices: under Wine every wake-up is a round trip to the server, and an
// idle session's cost is mostly its wake-ups.
class RunningWake {
 public:
  explicit RunningWake(const std::atomic<bool>& running) : running_(running) {}
  // After clearing the flag. The empty critical section orders the clear before
  // a waiter's check of it, so no wake-up is lost.
  void Notify() {
    { std::lock_guard<std::mutex> lock(mutex_); }
    cv_.notify_all();
  }
  // Up to `duration` while the flag is set.
  void WaitFor(std::chrono::milliseconds duration) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, duration, [this] { return !running_.load(); });
  }

 private:
  const std::atomic<bool>& running_;
  std::mutex mutex_;
  std::condition_variable cv_;
};

class VpnSystem {
 public:
  virtual ~VpnSystem() = default;

  // Each executable, empty when not found; the searches write their own lines.
  virtual std::wstring LocateXray() = 0;
  virtual std::wstring LocateTun2Socks() = 0;
  // The VPN preflight: locates both again and checks the core's folder. Empty
  // text when the start may go on, else the text for the user.
  virtual std::string RunPreflight(std::wstring* xray_path, std::wstring* tun2socks_path) = 0;
  // A path as narrow text for command lines and lines (system code page).
  virtual std::string NarrowPath(const std::wstring& path) = 0;

  // The persistent "Norvane" adapter of the adapter holder.
  virtual void ReleaseAdapter() = 0;
  virtual void EnsureAdapter() = 0;

  // Writes the session's configuration to a new file; false on failure, without
  // a line.
  virtual bool WriteConfigFile(const std::string& config, std::wstring* path) = 0;
  // The core's test run of the file; false with its own line when rejected.
  virtual bool ValidateConfig(const std::wstring& xray_path, const std::string& config_path) = 0;
  // Removes the file if it exists; failures are ignored.
  virtual void RemoveFile(const std::wstring& path) = 0;

  // The children; null when the launch failed (with the launcher's lines).
  virtual std::unique_ptr<SessionChild> StartXray(const std::wstring& xray_path,
                                                  const std::string& config_path) = 0;
  virtual std::unique_ptr<SessionChild> StartTun2Socks(const std::wstring& tun2socks_path,
                                                       std::uint16_t socks_port) = 0;
  // Ends leftover cores and tun2socks of the host program's folder.
  virtual void TerminateStrayComponents() = 0;
  // One run of the core's command-line client; false when it could not be run to
  // its end, and `output` is then untouched.
  virtual bool QueryXray(const std::wstring& xray_path, const std::string& arguments,
                         std::string& output) = 0;
  // Connections to the core's API for its statistics channel; null: the
  // command-line client (QueryXray) only.
  virtual xray::StreamConnector* StatsConnector() { return nullptr; }

  // One HTTP HEAD to `url` through the SOCKS5 inbound at 127.0.0.1:socks_port,
  // timed: milliseconds, or -1 without a response (proxy mode's SOCKS probe).
  virtual int ProbeSocksDelay(std::uint16_t socks_port, const std::string& url) = 0;

  // A network command through the command interpreter, hidden (RunHiddenCommand).
  virtual bool RunCommand(const std::string& command, std::uint32_t timeout_ms, bool log_failure) = 0;
  // Quiet commands that do not depend on one another (the removals of a cleanup),
  // in their order: the real system runs them in one command interpreter
  // (RunHiddenCommandBatch), which takes about half as long as one process each.
  // Here, one RunCommand each.
  virtual void RunIndependentCommands(const std::vector<std::string>& commands, std::uint32_t timeout_ms) {
    for (const std::string& command : commands) RunCommand(command, timeout_ms, false);
  }
  virtual NetworkTables& Tables() = 0;
  // A TCP port the system assigns on 127.0.0.1 (released again at once); 0 on failure.
  virtual std::uint16_t FindFreeLocalPort() = 0;
  // Every IPv4 address the resolver lists for a name, in its order.
  virtual std::vector<std::string> ResolveIPv4(const std::string& host) = 0;
  // Every IPv6 address the resolver lists for a name, in its order, as canonical
  // text (asked only for a server name without an IPv4 address).
  virtual std::vector<std::string> ResolveIPv6(const std::string& host) = 0;

  // Where the session journal of VPN mode is kept.
  virtual recovery::JournalStore& Journal() = 0;

  virtual std::chrono::steady_clock::time_point Now() = 0;
  virtual void SleepFor(std::chrono::milliseconds duration) = 0;
  // SleepFor that ends early once the session's `running` is cleared.
  virtual void SleepUnlessStopped(std::chrono::milliseconds duration, RunningWake& wake) { wake.WaitFor(duration); }
};

#ifdef _WIN32
// The real system; stateless, so one object serves every thread and service.
VpnSystem& SystemVpnSystem();
#endif

}  // namespace norvane::vpn
