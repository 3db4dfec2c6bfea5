#pragma once
// VPN (TUN) mode: the connect sequence on a worker thread, its supervision of the
// core and tun2socks, the statistics poller, and the disconnect with its network
// cleanup.
//
// Synchronisation. `running`, `tunnel_ready` and `socks_port` are atomics, and
// clearing `running` is the stop signal that every wait of the worker watches.
// Everything else that the caller's thread (Stop, ForceCleanup) and the worker
// share is guarded by `session_mutex_`: the two child records and the session's
// lists and addresses. The worker holds it around each read of a child record,
// each store of a session field and each walk of a session list (one bypass
// entry's commands, the LAN routes, the sharing rule); TearDown, Stop and
// ForceCleanup hold it around stopping the children and CleanupNetwork. It is
// never held across a sleep or a wait for a child, so Stop, which clears
// `running` before it takes the lock, waits at most for the network command
// under way and the worker notices the stop within one slice of its wait (the
// idle waits, supervision and the statistics pause, are woken at once through
// `running_wake_`, which every clear of `running` signals). Every
// network change of the worker goes through SessionCommandLocked, which runs
// nothing once `running` is cleared: a change is either made before the stop's
// cleanup takes the lock, and undone by it, or never made. A name the worker
// resolves is resolved outside the lock. The
// paths, the configuration text and the file path are written only while no
// worker runs (Start, after its Stop has joined the previous one) or by the
// worker and read after joining it. The exit callback has a mutex of its own, the
// counters `stats_mutex_`.
//
// Crash recovery. Before each kind of network change the worker records it in the
// session journal (under `session_mutex_`, so a cleanup cannot slip between the
// record and the change); CleanupNetwork removes the journal once it has undone
// the session. A journal found by RecoverLeftovers, at the program's start or at
// a Start, therefore belongs to a session that died without its cleanup: its
// changes are undone and it is removed. A damaged journal is reported and
// removed, never a reason to refuse a start.
//
// Route watchdog. While the tunnel is ready the worker checks the route table
// every 2 s (table reads only): a missing server route is added again, host
// routes follow a physical gateway that changed, and a default route through the
// adapter that no longer wins is added again. Each check runs under
// `session_mutex_` and only while `running` and `tunnel_ready` are set, so it
// never races a teardown.
//
// Start, Stop and ForceCleanup are the caller's to serialise (the tunnel
// controller's operation lock does); the status questions may come from any
// thread at any time.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/config/config_structure.h"
#include "engine/vpn/connect_progress.h"
#include "engine/vpn/route_inspection.h"
#include "engine/vpn/vpn_system.h"

namespace norvane::vpn {

// Line written (tunnel log and standard error) when Stop is called on the worker
// itself, for instance from inside the exit callback: it is not joined.
inline constexpr char kStopOnWorkerLine[] =
    "ERROR: VPN stop called on its own connect thread; the thread is not joined";
// Start's text when it is called on the worker itself (its Stop cannot join it).
inline constexpr char kStartOnWorkerError[] = "VPN start refused: called from the VPN connect thread.";
// Start's text when the connect thread cannot be created.
inline constexpr char kWorkerNotStartedError[] = "Could not start the VPN connect thread.";
// Start's texts for a configuration that cannot make a session, found before the
// start is accepted (the parse error, a server that names no machine, follow).
inline constexpr char kUnusableConfigPrefix[] = "Invalid VPN configuration: ";
inline constexpr char kNoServerError[] =
    "Invalid VPN configuration: no outbound names a server to connect to (an address of this machine does "
    "not count).";

class VpnService {
 public:
  // Looks both components up; `system` must outlive the service.
  explicit VpnService(VpnSystem& system);
  ~VpnService();
  VpnService(const VpnService&) = delete;
  VpnService& operator=(const VpnService&) = delete;

  // Stops any earlier session, runs the preflight and starts the connect worker.
  // Empty text on success, else the reason.
  std::string Start(const std::string& config);
  void Stop();
  void ForceCleanup();
  // Undoes what a session that died left behind, as its journal describes; a
  // no-op without a journal. Start runs it; the service also at its start.
  void RecoverLeftovers();

  bool IsRunning() const { return running_.load(); }
  // The latest session's stage and, when it failed, its first reason.
  ConnectProgress Progress() const;
  bool IsTunnelReady() const { return tunnel_ready_.load(); }
  // Asks the system's adapter table; needs no session.
  bool IsAdapterPresent();
  void GetTrafficStats(std::uint64_t& uplink, std::uint64_t& downlink);
  int MeasureDelay(const std::string& test_url);
  void SetExitCallback(std::function<void()> callback);

 private:
  // Whether the calling thread is the connect worker.
  bool OnWorker() const;
  void RunWorker();
  void RunConnectSequence();
  // Writes the lines of the SOCKS port's detection and returns the port tun2socks uses.
  std::uint16_t AnnounceSocksPort(const config::ConfigSummary& summary, std::optional<std::uint16_t> own_port);
  void PollTrafficStats();
  // Sleeps in slices of at most 100 ms while `running` is set; returns `running`.
  bool SleepWhileRunning(int milliseconds);
  // The adapter wait; true when the adapter appeared.
  bool WaitForAdapter();
  // The default route wins in the table or for the best-route probe.
  bool DefaultRouteWins();
  // The IPv6 default route's standing where the system shows IPv6 routes (netsh
  // where IP Helper shows none); empty optional when it shows none.
  std::optional<Ipv6Default> Ipv6DefaultStanding();
  // Any child that exists and has ended: "xray", "tun2socks" or null.
  const char* EndedChild();
  void TearDown();
  // With `session_mutex_` held.
  void StopChildProcessesLocked();
  void CleanupNetworkLocked();
  void ClearSessionLocked();
  // Runs one of the session's network changes, with `session_mutex_` held; false
  // without running it once `running` is cleared (see the top).
  bool SessionCommandLocked(const std::string& command, std::uint32_t timeout_ms, bool log_failure);
  bool SessionCommand(const std::string& command, std::uint32_t timeout_ms, bool log_failure);
  void Diagnostics(const std::string& server);
  // The route watchdog's check (see the top).
  void WatchRoutes();
  void WatchIpv6RoutesLocked(std::uint32_t tunnel_if);
  // Records a change in the journal before it is made; with `session_mutex_` held.
  template <typename Change>
  void Journal(Change&& change) {
    journal_.Record(std::forward<Change>(change));
  }
  void CallExitCallback();
  // A session's next stage; nothing once it has failed or was stopped.
  void Advance(ConnectStage stage);
  // The session gave up (or ended by itself): the first reason stays. Nothing
  // after a stop, which MarkStopped records before it signals the worker.
  void Fail(const std::string& reason);
  void MarkStopped();
  // Clears `running` and wakes the worker's and the poller's idle waits.
  void ClearRunning();

  VpnSystem& system_;

  std::atomic<bool> running_{false};
  RunningWake running_wake_{running_};
  std::atomic<bool> tunnel_ready_{false};
  std::thread worker_thread_;
  std::atomic<std::thread::id> worker_id_{};  // the running worker's, set by itself
  std::thread stats_thread_;

  std::mutex session_mutex_;
  std::unique_ptr<SessionChild> xray_process_;
  std::unique_ptr<SessionChild> tun2socks_process_;

  std::wstring xray_path_;
  std::wstring tun2socks_path_;
  std::wstring config_path_;
  std::string config_text_;
  // Read once by Start, which refuses what cannot make a session; the worker
  // takes the server and the SOCKS inbound from it.
  config::ConfigStructure structure_;

  // The session's fields (guarded by session_mutex_).
  std::string server_bypass_ip_;
  std::vector<std::string> bypass_routes_;
  std::string panel_host_;
  std::vector<std::string> bypass_subnets_;
  std::vector<std::string> blocked_apps_;
  std::vector<std::string> direct_domains_;
  std::vector<std::int32_t> share_proxy_ports_;
  std::string physical_gateway_;
  // An IPv6 server's host route: its address, the physical IPv6 gateway and that
  // gateway's interface.
  std::string server_bypass_ip6_;
  std::uint32_t server_bypass_if6_ = 0;
  std::string physical_gateway6_;
  // The adapter's interface index as the watchdog found it; 0 until then.
  std::uint32_t tunnel_if_ = 0;
  recovery::JournalWriter journal_;
  // No network change since the last full cleanup pass: a later pass has nothing
  // to undo and runs no commands. Cleared by Start (every run ends with a full
  // pass) and by every change; the first pass in a process always runs.
  bool network_clean_ = false;

  std::mutex exit_callback_mutex_;
  std::function<void()> exit_callback_;

  mutable std::mutex progress_mutex_;
  ConnectProgress progress_;

  std::mutex stats_mutex_;
  std::uint64_t uplink_bytes_ = 0;
  std::uint64_t downlink_bytes_ = 0;

  const std::string api_address_;
  std::atomic<std::uint16_t> socks_port_{0};
};

}  // namespace norvane::vpn
