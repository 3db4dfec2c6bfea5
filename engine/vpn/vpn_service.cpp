#include "engine/vpn/vpn_service.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <system_error>
#include <utility>

#include "engine/config/config_meta.h"
#include "engine/config/config_search.h"
#include "engine/config/vpn_injection.h"
#include "engine/log/sink.h"
#include "engine/log/tunnel_log.h"
#include "engine/names.h"
#include "engine/recovery/ipv6_address.h"
#include "engine/vpn/bypass_routes.h"
#include "engine/vpn/route_inspection.h"
#include "engine/vpn/traffic_stats.h"
#include "engine/xray/component_location.h"
#include "engine/xray/stats_reader.h"
#include "engine/xray/xray_core.h"

namespace norvane::vpn {
namespace {

using Lock = std::lock_guard<std::mutex>;
using std::chrono::milliseconds;

constexpr milliseconds kAdapterWait{20000};
constexpr milliseconds kAdapterPoll{200};
constexpr milliseconds kSupervisionPoll{500};
constexpr milliseconds kStatsInterval{1000};
constexpr int kSleepSliceMs = 100;
constexpr milliseconds kWatchdogPeriod{2000};

using recovery::SessionJournal;

// Only addresses the journal can carry back are recorded (a literal such as
// 999.1.1.1 passes the bypass literal test but is no address).
void RecordAddress(std::vector<std::string>& list, const std::string& address) {
  if (recovery::IsJournalAddress(address)) list.push_back(address);
}

void Err(const std::string& line) { log::WriteErrorLine(line); }
void Tun(const std::string& line) { log::WriteTunnelLog(line); }

// What an unexpected exception says, for the line that reports it.
std::string Reason(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// An IPv6 server address as the configuration may write it ("2001:db8::1" or
// "[2001:db8::1]"), in canonical form; empty when it is none.
std::string Ipv6Literal(std::string host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::optional<recovery::Ipv6Bytes> address = recovery::ParseIpv6(host);
  return address ? recovery::Ipv6ToText(*address) : std::string();
}

}  // namespace

VpnService::VpnService(VpnSystem& system)
    : system_(system), journal_(system.Journal()), api_address_(names::kVpnApiAddress) {
  xray_path_ = system_.LocateXray();
  if (!xray_path_.empty()) {
    Err("VpnService: Found Xray executable at: " + xray::location::QuotedPath(system_.NarrowPath(xray_path_)));
  } else {
    Err("VpnService: WARNING - Xray executable not found!");
  }
  tun2socks_path_ = system_.LocateTun2Socks();
  if (!tun2socks_path_.empty()) {
    Err("VpnService: Found Tun2Socks executable at: " +
        xray::location::QuotedPath(system_.NarrowPath(tun2socks_path_)));
  } else {
    Err("VpnService: WARNING - Tun2Socks executable not found!");
  }
}

VpnService::~VpnService() {
  Stop();
  if (!config_path_.empty()) system_.RemoveFile(config_path_);
}

std::string VpnService::Start(const std::string& config) {
  Stop();
  // Stop cannot join the worker it runs on; a new worker would then replace a
  // thread that is still joinable, which ends the process.
  if (OnWorker()) return kStartOnWorkerError;
  RecoverLeftovers();

  config_text_ = config;
  const config::ConfigMeta meta = config::ExtractConfigMeta(config_text_);
  // What can be known before the answer is: a text the core cannot read, or one
  // that names no server, would only fail in the background after an "OK".
  structure_ = config::ReadConfigStructure(config_text_);
  const config::ConfigSummary checked = config::Summarize(structure_, config::ListenRules::kVpnRewrite);
  if (!checked.parsed) return kUnusableConfigPrefix + checked.parse_error + ".";
  if (checked.server_host.empty()) return kNoServerError;
  const std::optional<recovery::Ipv6Bytes> server6 = recovery::ParseIpv6(checked.server_host);
  if (IsUnspecifiedIPv4(checked.server_host) || (server6 && *server6 == recovery::Ipv6Bytes{})) {
    return kUnusableConfigPrefix + std::string("the server address ") + checked.server_host + " names no machine.";
  }
  {
    Lock lock(session_mutex_);
    panel_host_ = meta.panelHost;
    bypass_subnets_ = meta.bypassSubnets;
    blocked_apps_ = meta.blockedApps;
    direct_domains_ = meta.directDomains;
    share_proxy_ports_ = meta.shareProxyPorts;
    bypass_routes_.clear();
  }
  tunnel_ready_.exchange(false);

  const std::string preflight = system_.RunPreflight(&xray_path_, &tun2socks_path_);
  if (!preflight.empty()) return preflight;
  {
    // Whatever happens from here, the run ends with a full cleanup pass.
    Lock lock(session_mutex_);
    network_clean_ = false;
  }
  {
    std::lock_guard<std::mutex> lock(progress_mutex_);
    progress_ = {ConnectStage::kStarting, {}};
  }

  system_.ReleaseAdapter();
  running_.exchange(true);
  try {
    worker_thread_ = std::thread(&VpnService::RunWorker, this);
  } catch (const std::system_error&) {
    ClearRunning();
    system_.EnsureAdapter();  // released above for a session that never began
    Fail(kWorkerNotStartedError);
    Tun(std::string("ERROR: ") + kWorkerNotStartedError);
    return kWorkerNotStartedError;
  }
  return {};
}

void VpnService::ClearRunning() {
  running_.exchange(false);
  running_wake_.Notify();
}

bool VpnService::SleepWhileRunning(int milliseconds_total) {
  for (int elapsed = 0; elapsed < milliseconds_total && running_.load(); elapsed += kSleepSliceMs) {
    system_.SleepFor(milliseconds(std::min(kSleepSliceMs, milliseconds_total - elapsed)));
  }
  return running_.load();
}

const char* VpnService::EndedChild() {
  Lock lock(session_mutex_);
  if (xray_process_ && !xray_process_->IsRunning()) return "xray";
  if (tun2socks_process_ && !tun2socks_process_->IsRunning()) return "tun2socks";
  return nullptr;
}

bool VpnService::WaitForAdapter() {
  Err("VPN Service: Waiting for Norvane adapter...");
  const auto deadline = system_.Now() + kAdapterWait;
  for (;;) {
    if (system_.Now() >= deadline) {
      bool tun2socks_running = false;
      {
        Lock lock(session_mutex_);
        tun2socks_running = tun2socks_process_ && tun2socks_process_->IsRunning();
      }
      return tun2socks_running && IsAdapterPresent();
    }
    if (!running_.load()) return false;
    const char* ended = EndedChild();
    if (ended != nullptr) {
      const std::string what =
          std::string(ended) == "xray" ? "Xray exited before Norvane adapter appeared" : "Tun2Socks exited before Norvane adapter appeared";
      Fail(what);
      Err("VPN Service: " + what);
      return false;
    }
    if (IsAdapterPresent()) return true;
    system_.SleepFor(kAdapterPoll);
  }
}

bool VpnService::DefaultRouteWins() {
  return DefaultRouteMetricWins(system_.Tables()) || BestRouteViaTunnel(system_.Tables());
}

std::optional<Ipv6Default> VpnService::Ipv6DefaultStanding() {
  NetworkTables& tables = system_.Tables();
  const std::optional<std::vector<Route6Row>> rows = ReadIpv6Routes(tables, true);
  if (!rows) return std::nullopt;
  return Ipv6TunnelDefault(*rows, GetTunnelInterfaceIndex(tables));
}

void VpnService::Diagnostics(const std::string& server) {
  std::string gateway;
  {
    Lock lock(session_mutex_);
    gateway = physical_gateway_;
  }
  LogConnectDiagnostics(system_.Tables(), gateway, server);
}

bool VpnService::OnWorker() const { return worker_id_.load() == std::this_thread::get_id(); }

void VpnService::RunWorker() {
  // Known before anything can call Stop from this thread (the exit callback).
  worker_id_.store(std::this_thread::get_id());
  try {
    RunConnectSequence();
  } catch (...) {
    // Nothing may leave this thread: an escaping exception would end the whole
    // process (the service with every session). The session ends as after an abort.
    const std::exception_ptr error = std::current_exception();
    try {
      Fail("VPN connect thread failed: " + Reason(error));
      Tun("ERROR: VPN connect thread failed: " + Reason(error));
      ClearRunning();
      TearDown();
      if (stats_thread_.joinable()) stats_thread_.join();
    } catch (...) {
    }
  }
  CallExitCallback();
}

void VpnService::CallExitCallback() {
  std::function<void()> callback;
  {
    Lock lock(exit_callback_mutex_);
    callback = exit_callback_;
  }
  if (!callback) return;
  try {
    callback();
  } catch (...) {
    // The callback's owner may not throw into our thread.
    Tun("ERROR: VPN exit callback threw: " + Reason(std::current_exception()));
  }
}

std::uint16_t VpnService::AnnounceSocksPort(const config::ConfigSummary& summary,
                                            std::optional<std::uint16_t> own_port) {
  if (own_port) {
    Err("VPN Service: WARNING - No usable SOCKS inbound in config (" + summary.no_socks_reason +
        "), added one on 127.0.0.1:" + std::to_string(*own_port));
    return *own_port;
  }
  // The text search's line wherever it finds the same port as the structure (and
  // always for a text that does not parse); where it would have taken another
  // inbound's or an outbound's number, the structure's answer and a line that says so.
  const auto match = config::DetectSocksPort(config_text_);
  const auto found = [](int pattern, std::uint16_t port) {
    const std::string number = std::to_string(port);
    switch (pattern) {
      case 1: Err("VPN Service: Found tagged SOCKS inbound on port " + number); break;
      case 2: Err("VPN Service: Found SOCKS protocol on port " + number); break;
      default: Err("VPN Service: Found SOCKS port (reverse search) " + number); break;
    }
    return port;
  };
  if (summary.socks) {
    const std::uint16_t port = summary.socks->port;
    if (match && match->port == port) return found(match->pattern, port);
    return found(summary.socks->preferred_tag ? 1 : 2, port);
  }
  if (match) return found(match->pattern, match->port);
  Err("VPN Service: WARNING - Could not find SOCKS inbound in config, using default port " +
      std::to_string(names::kDefaultSocksPort));
  return names::kDefaultSocksPort;
}

void VpnService::RunConnectSequence() {
  // Every "return" below is a jump to the sequence's end (the exit callback).
  const auto abort_with_teardown = [this] {
    TearDown();
    ClearRunning();
  };

  // 1. The configuration for the core.
  std::string panel_host;
  std::vector<std::string> direct_domains;
  std::vector<std::string> blocked_apps;
  {
    Lock lock(session_mutex_);
    panel_host = panel_host_;
    direct_domains = direct_domains_;
    blocked_apps = blocked_apps_;
  }
  // Read once by its structure: the server and the SOCKS inbound that tun2socks uses.
  const config::ConfigStructure& structure = structure_;
  const config::ConfigSummary summary = config::Summarize(structure, config::ListenRules::kVpnRewrite);
  // A configuration without a SOCKS inbound that tun2socks can reach gets one of
  // ours on a free loopback port, instead of a port where nothing would listen.
  std::string with_inbound;
  std::optional<std::uint16_t> own_port;
  if (summary.parsed && !summary.socks) {
    const std::uint16_t port = system_.FindFreeLocalPort();
    std::optional<config::Insertion> insertion;
    if (port != 0) insertion = config::OwnSocksInsertion(structure, port);
    if (!insertion) {
      Err("VPN Service: ERROR - Could not add a SOCKS inbound for tun2socks (no free local port)");
      Fail("no usable SOCKS inbound in config and no free local port for one");
      Tun("ERROR: no usable SOCKS inbound in config and no free local port for one");
      ClearRunning();
      return;
    }
    own_port = port;
    with_inbound = config_text_;
    with_inbound.insert(insertion->offset, insertion->text);
  }
  const std::string injected = config::InjectVpnConfig(own_port ? with_inbound : config_text_, summary, panel_host,
                                                       direct_domains, blocked_apps, *log::Current());
  std::string().swap(with_inbound);  // the session lasts; a large copy need not

  // 2-4. Its file, checked by the core.
  std::wstring path;
  if (!system_.WriteConfigFile(injected, &path)) {
    Err("Failed to write Xray config for VPN");
    Fail("Failed to write Xray config for VPN");
    ClearRunning();
    return;
  }
  config_path_ = path;
  const std::string narrow_path = system_.NarrowPath(config_path_);
  if (!system_.ValidateConfig(xray_path_, narrow_path)) {
    Err("Injected Xray config failed validation");
    Fail("Injected Xray config failed validation");
    Tun("Injected Xray config failed validation");
    ClearRunning();
    return;
  }

  // 5-7. The core.
  Advance(ConnectStage::kCore);
  std::unique_ptr<SessionChild> xray = system_.StartXray(xray_path_, narrow_path);
  const bool xray_started = xray != nullptr;
  {
    Lock lock(session_mutex_);
    std::swap(xray_process_, xray);
  }
  xray.reset();  // an earlier record (none in practice) ends outside the lock
  if (!xray_started) {
    Err("Failed to start Xray for VPN");
    Fail("Failed to start Xray for VPN");
    ClearRunning();
    return;
  }
  Err("VPN Service: Xray started successfully");
  if (!SleepWhileRunning(1000)) return TearDown();

  // 8. Its SOCKS port, from the configuration as given.
  Err("VPN Service: Analyzing config to find SOCKS port...");
  const std::uint16_t port = AnnounceSocksPort(summary, own_port);
  Err("VPN Service: Xray SOCKS port detected as " + std::to_string(port));
  socks_port_.exchange(port);

  // 9-10. tun2socks.
  Advance(ConnectStage::kAdapter);
  std::unique_ptr<SessionChild> tun2socks = system_.StartTun2Socks(tun2socks_path_, port);
  const bool tun2socks_started = tun2socks != nullptr;
  {
    Lock lock(session_mutex_);
    std::swap(tun2socks_process_, tun2socks);
  }
  tun2socks.reset();
  if (!tun2socks_started) {
    Err("Failed to start Tun2Socks");
    Fail("Failed to start Tun2Socks");
    return abort_with_teardown();
  }
  if (!running_.load()) return TearDown();

  // 11. The adapter that tun2socks brings up.
  if (!WaitForAdapter()) {
    Err("VPN Service: Norvane adapter did not appear in time");
    Fail("Norvane adapter did not appear within 20s");
    Tun("Norvane adapter did not appear within 20s");
    return abort_with_teardown();
  }

  // 12-17. The adapter enabled and addressed: the session's first change of the
  // machine, so its journal begins here.
  if (!running_.load()) return TearDown();
  {
    Lock lock(session_mutex_);
    // Not after a stop's cleanup, which would leave the journal to nobody.
    if (running_.load()) journal_.Begin(SessionJournal::Mode::kVpn);
  }
  SessionCommand(kEnableAdapterCommand, kEnableAdapterTimeoutMs, true);
  if (!running_.load()) return TearDown();
  if (!SleepWhileRunning(400)) return TearDown();
  Err("VPN Service: Configuring TUN interface...");
  if (!running_.load()) return TearDown();
  Err(std::string("VPN Service: Executing: ") + kSetAdapterAddressCommand);
  SessionCommand(kSetAdapterAddressCommand, kCommandTimeoutMs, true);
  if (!SleepWhileRunning(300)) return TearDown();
  if (!AdapterHasTunnelAddress(system_.Tables())) {
    Tun("ERROR: Norvane adapter missing 10.0.85.2 after set address");
    SessionCommand(kSetAdapterAddressCommand, kCommandTimeoutMs, true);
    if (!SleepWhileRunning(400)) return TearDown();
    if (!AdapterHasTunnelAddress(system_.Tables())) {
      std::string server_bypass;
      {
        Lock lock(session_mutex_);
        server_bypass = server_bypass_ip_;
      }
      Diagnostics(server_bypass);
      Fail("Norvane adapter missing 10.0.85.2 after set address");
      return abort_with_teardown();
    }
  }
  // The adapter's IPv6 address beside it: the source of what IPv6 sends into the
  // tunnel. A unique-local source only, so address selection still prefers IPv4
  // wherever a destination has both.
  SessionCommand(kDeleteAdapterAddress6Command, kCommandTimeoutMs, false);
  SessionCommand(kAddAdapterAddress6Command, kCommandTimeoutMs, true);
  if (!running_.load()) return TearDown();

  // 18. The server's address.
  Advance(ConnectStage::kRoutes);
  const std::string host = config::ServerAddressOf(summary, config_text_, *log::Current());
  std::string server;
  // An IPv6 server (a literal, or a name without an IPv4 address) gets its host
  // route through the physical IPv6 gateway; the IPv4 one as before.
  bool server_v6 = false;
  if (host.empty()) {
    Fail("could not extract server address from config");
    Tun("WARNING: could not extract server address from config");
    Err("VPN Service: WARNING - Could not extract server address from config");
  } else {
    Err("VPN Service: Extracting server address: " + host);
    const std::string literal6 = Ipv6Literal(host);
    if (IsIPv4Literal(host)) {
      server = host;
    } else if (!literal6.empty()) {
      server = literal6;
      server_v6 = true;
    } else {
      const std::vector<std::string> addresses = system_.ResolveIPv4(host);
      if (!addresses.empty()) {
        server = addresses.front();
      } else {
        const std::vector<std::string> addresses6 = system_.ResolveIPv6(host);
        if (!addresses6.empty()) {
          server = addresses6.front();
          server_v6 = true;
        }
      }
    }
    // ::, the loopback, multicast and link-local addresses get no host route.
    if (server_v6 && !recovery::IsJournalAddress6(server)) server.clear();
    // DNS filters answer blocked names with 0.0.0.0, and "route DELETE 0.0.0.0"
    // would remove every default route of the machine: such an answer counts as
    // no answer, so the bypass gate below ends the connect.
    if (IsUnspecifiedIPv4(server)) server.clear();
    if (server.empty()) {
      Fail("could not resolve VPN server address: " + host);
      Tun("ERROR: could not resolve VPN server address: " + host);
      Err("VPN Service: ERROR - Could not resolve server address");
    } else {
      Err("VPN Service: Resolved server to IP: " + server);
    }
  }

  // 19. Server and DNS bypass through the physical gateway.
  if (!running_.load()) return TearDown();
  std::string gateway;
  std::optional<Ipv6Gateway> gateway6;
  if (!server.empty()) {
    gateway = FindPhysicalGateway(system_.Tables());
    if (server_v6) {
      gateway6 = FindPhysicalIpv6Gateway(system_.Tables());
      if (!gateway6) {
        Fail("could not detect physical IPv6 gateway (server bypass route skipped)");
        Tun("ERROR: could not detect physical IPv6 gateway (server bypass route skipped)");
        Err("VPN Service: ERROR - Could not find IPv6 default gateway for bypass route");
      }
    }
    if (gateway.empty()) {
      Fail("could not detect physical gateway (bypass routes skipped)");
      Tun("ERROR: could not detect physical gateway (bypass routes skipped)");
      Err("VPN Service: ERROR - Could not find default gateway for bypass route");
    } else {
      // The address is recorded and its route added under one hold of the lock: a
      // cleanup in between would delete the route before it exists and forget the
      // address, and the route would outlive the session. The DNS servers'
      // addresses are fixed: every cleanup deletes them.
      Lock lock(session_mutex_);
      if (running_.load()) {
        Journal([&](SessionJournal& j) {
          if (recovery::IsJournalAddress(gateway)) j.gateway = gateway;
          if (recovery::IsJournalAddress(server)) j.server_route = server;
          if (server_v6 && gateway6) {
            j.server_route6 = server;
            j.server_route6_if = gateway6->if_index;
          }
          j.dns_routes = true;
        });
        physical_gateway_ = gateway;
        Tun("Physical gateway: " + gateway);
        Err("VPN Service: Default gateway: " + gateway);
        if (!server_v6) {
          SessionCommandLocked(RouteDeleteCommand(server), kCommandTimeoutMs, false);
          server_bypass_ip_ = server;
          const std::string route = HostRouteAddCommand(server, gateway);
          Err("VPN Service: Adding bypass route: " + route);
          SessionCommandLocked(route, kCommandTimeoutMs, true);
        } else if (gateway6) {
          physical_gateway6_ = gateway6->next_hop;
          Tun("Physical IPv6 gateway: " + gateway6->next_hop + " if=" + std::to_string(gateway6->if_index));
          SessionCommandLocked(HostRoute6DeleteCommand(server, gateway6->if_index), kCommandTimeoutMs, false);
          server_bypass_ip6_ = server;
          server_bypass_if6_ = gateway6->if_index;
          const std::string route = HostRoute6AddCommand(server, gateway6->if_index, gateway6->next_hop);
          Err("VPN Service: Adding bypass route: " + route);
          SessionCommandLocked(route, kCommandTimeoutMs, true);
        }
        SessionCommandLocked(RouteDeleteCommand(names::kPrimaryDnsServer), kCommandTimeoutMs, false);
        SessionCommandLocked(RouteDeleteCommand(names::kSecondDnsServer), kCommandTimeoutMs, false);
        Err("VPN Service: Adding DNS bypass routes...");
        SessionCommandLocked(HostRouteAddCommand(names::kPrimaryDnsServer, gateway), kCommandTimeoutMs, true);
        SessionCommandLocked(HostRouteAddCommand(names::kSecondDnsServer, gateway), kCommandTimeoutMs, true);
      }
    }
  }
  if (!running_.load()) return TearDown();

  // 20. Without the server's own route the default route must not move.
  if (host.empty() || server.empty() || gateway.empty() || (server_v6 && !gateway6)) {
    Fail("server bypass incomplete \xE2\x80\x94 aborting connect");
    Tun("ERROR: server bypass incomplete \xE2\x80\x94 aborting connect");
    Diagnostics(server);
    return abort_with_teardown();
  }

  // 21-24. Panel, direct domains, LAN subnets, the sharing rule.
  // The bypass calls below make their changes with session_mutex_ held, so
  // through the stop gate; only name resolution happens outside the lock.
  const BypassDeps deps{
      [this](const std::string& command, std::uint32_t timeout_ms, bool log_failure) {
        return SessionCommandLocked(command, timeout_ms, log_failure);
      },
      [this](const std::string& name) { return system_.ResolveIPv4(name); },
      [this] { return FindPhysicalGateway(system_.Tables()); },
      nullptr,
      [this](const std::string& address) {
        Journal([&](SessionJournal& j) { RecordAddress(j.host_routes, address); });
      },
      [this] { return !running_.load(); },
  };
  // A name is resolved outside the lock, so that a slow resolver cannot hold up
  // a stop; its routes are added under it, and only while the session runs.
  const auto add_host_bypass = [&](const std::string& entry) {
    const std::optional<HostBypass> bypass = ResolveHostBypass(entry, deps);
    Lock lock(session_mutex_);
    if (!bypass || !running_.load()) return;
    BypassSession session{physical_gateway_, server_bypass_ip_, bypass_routes_, bypass_subnets_};
    AddHostBypassRoutes(session, *bypass, deps);
  };
  std::string panel_entry;
  {
    Lock lock(session_mutex_);
    panel_entry = panel_host_.empty() ? config::kDefaultPanelHost : panel_host_;
  }
  add_host_bypass(panel_entry);
  // One entry at a time: a cleanup in between empties the list, and the walk then
  // simply ends.
  for (std::size_t i = 0; running_.load(); ++i) {
    std::string entry;
    {
      Lock lock(session_mutex_);
      if (i >= direct_domains_.size()) break;
      entry = direct_domains_[i];
    }
    add_host_bypass(entry);
  }
  {
    Lock lock(session_mutex_);
    if (running_.load()) {
      BypassSession session{physical_gateway_, server_bypass_ip_, bypass_routes_, bypass_subnets_};
      AddLanBypassRoutes(session, deps);
      if (!share_proxy_ports_.empty()) Journal([](SessionJournal& j) { j.firewall_rule = true; });
      OpenProxyShareFirewall(share_proxy_ports_, deps.run);
    }
  }
  if (!running_.load()) return TearDown();

  // 26-29. The default route into the tunnel, proven to win.
  const auto add_default_route = [this] {
    Lock lock(session_mutex_);
    SessionCommandLocked(kInterfaceMetricCommand, kCommandTimeoutMs, true);
    SessionCommandLocked(kAddDefaultRouteCommand, kCommandTimeoutMs, true);
  };
  const auto add_default_route6 = [this] {
    Lock lock(session_mutex_);
    SessionCommandLocked(kInterfaceMetric6Command, kCommandTimeoutMs, true);
    SessionCommandLocked(kAddDefaultRoute6Command, kCommandTimeoutMs, true);
  };
  {
    Lock lock(session_mutex_);
    Journal([](SessionJournal& j) {
      j.default_route = true;
      j.ipv6_default_route = true;
    });
    SessionCommandLocked(kInterfaceMetricCommand, kCommandTimeoutMs, true);
    Err(std::string("VPN Service: Adding default route: ") + kAddDefaultRouteCommand);
    SessionCommandLocked(kAddDefaultRouteCommand, kCommandTimeoutMs, true);
    // IPv6 beside it, whether or not the machine shows IPv6 now: it can gain IPv6
    // during the session, and Wine shows no IPv6 routes at all.
    SessionCommandLocked(kInterfaceMetric6Command, kCommandTimeoutMs, true);
    Err(std::string("VPN Service: Adding IPv6 default route: ") + kAddDefaultRoute6Command);
    SessionCommandLocked(kAddDefaultRoute6Command, kCommandTimeoutMs, true);
  }
  if (!SleepWhileRunning(400)) return TearDown();
  if (!DefaultRouteWins()) {
    Tun("WARNING: default route missing/losing after first netsh add \xE2\x80\x94 retrying");
    add_default_route();
    if (!SleepWhileRunning(500)) return TearDown();
  }
  if (!DefaultRouteWins()) {
    Fail("IPv4 default via Norvane not winning \xE2\x80\x94 aborting connect");
    Tun("ERROR: IPv4 default via Norvane not winning \xE2\x80\x94 aborting connect");
    Diagnostics(server);
    return abort_with_teardown();
  }

  // The IPv6 default route, with the same care where the system shows IPv6
  // routes: a physical IPv6 default that still wins after the retry would carry
  // IPv6 past the tunnel, so the connect ends as for IPv4.
  bool ipv6_carried = true;
  std::optional<Ipv6Default> standing6 = Ipv6DefaultStanding();
  if (!standing6) {
    Tun("diag: IPv6 routes not shown by the system; IPv6 default via Norvane added unverified");
  } else if (*standing6 != Ipv6Default::kWins) {
    Tun("WARNING: IPv6 default route missing/losing after first netsh add \xE2\x80\x94 retrying");
    add_default_route6();
    if (!SleepWhileRunning(500)) return TearDown();
    standing6 = Ipv6DefaultStanding();
    if (standing6 && *standing6 == Ipv6Default::kLoses) {
      Fail("IPv6 default via Norvane not winning \xE2\x80\x94 aborting connect");
      Tun("ERROR: IPv6 default via Norvane not winning \xE2\x80\x94 aborting connect");
      Diagnostics(server);
      return abort_with_teardown();
    }
    // No IPv6 default route at all, ours included (the adapter takes no IPv6):
    // nothing leaks now; the watchdog adds it again should another one appear.
    ipv6_carried = !standing6 || *standing6 == Ipv6Default::kWins;
  }

  // 30. Ready. The warning is left only for IPv6 we do not carry.
  if (!ipv6_carried && HasIPv6DefaultRoute(system_.Tables())) {
    Tun("WARNING: IPv6 default route present (possible leak if sites prefer IPv6): "
        "the IPv6 default route via Norvane could not be added");
  }
  tunnel_ready_.exchange(true);
  Advance(ConnectStage::kReady);
  Tun("Norvane tunnel ready (default route verified)");
  Diagnostics(server);

  // 31. The adapter's DNS servers.
  if (!SleepWhileRunning(500)) return TearDown();
  {
    Lock lock(session_mutex_);
    Journal([](SessionJournal& j) { j.adapter_dns = true; });
    Err("VPN Service: Configuring DNS servers for TUN interface...");
    SessionCommandLocked(kSetPrimaryDnsCommand, kCommandTimeoutMs, true);
    SessionCommandLocked(kAddSecondDnsCommand, kCommandTimeoutMs, true);
  }
  Err("VPN Service: DNS servers configured (8.8.8.8, 1.1.1.1)");
  Err("VPN Service: TUN interface configured and default route added");

  // 32. The statistics poller; a session without it still carries traffic.
  try {
    stats_thread_ = std::thread(&VpnService::PollTrafficStats, this);
  } catch (const std::system_error&) {
    Tun("WARNING: statistics thread could not be started (counters stay as they are)");
  }

  // 33. Supervision, with the route watchdog.
  auto next_watch = system_.Now() + kWatchdogPeriod;
  while (running_.load()) {
    const char* ended = EndedChild();
    if (ended != nullptr) {
      const char* line = std::string(ended) == "xray" ? "Xray process exited unexpectedly"
                                                      : "Tun2Socks process exited unexpectedly";
      Fail(line);
      Err(line);
      Tun(line);
      ClearRunning();
      break;
    }
    if (system_.Now() >= next_watch) {
      WatchRoutes();
      next_watch = system_.Now() + kWatchdogPeriod;
    }
    system_.SleepUnlessStopped(kSupervisionPoll, running_wake_);
  }

  // 34-35.
  tunnel_ready_.exchange(false);
  TearDown();
  if (stats_thread_.joinable()) stats_thread_.join();
}

void VpnService::PollTrafficStats() {
  // Nothing may leave this thread either; a failed pass stores nothing.
  const std::string arguments = xray::StatsQueryServerArguments(api_address_);
  std::unique_ptr<xray::CoreStatsReader> reader;
  try {
    std::string host;
    std::uint16_t port = 0;
    xray::StreamConnector* connector = xray::SplitApiAddress(api_address_, host, port) ? system_.StatsConnector() : nullptr;
    reader = std::make_unique<xray::CoreStatsReader>(connector, host, port, xray::StatsReaderOptions{},
                                                     [this] { return system_.Now(); });
  } catch (...) {
    return;
  }
  auto store = [this](const TrafficTotals& totals) {
    Lock lock(stats_mutex_);
    uplink_bytes_ = totals.uplink;
    downlink_bytes_ = totals.downlink;
  };
  while (running_.load()) {
    const auto pass = system_.Now();
    try {
      // A query that ran into the session's end (its core already gone) would
      // store the 0 and 0 of an error text over the session's last counters.
      reader->Read(
          [&](const std::vector<xray::StatCounter>& counters) {
            if (running_.load()) store(SumVpnCounters(counters));
          },
          [&] {
            std::string output;
            if (system_.QueryXray(xray_path_, arguments, output) && running_.load()) {
              store(ParseVpnTrafficStats(output));
            }
          });
    } catch (...) {
    }
    // One wait to the next pass, which a stop ends at once.
    while (running_.load()) {
      const auto left = pass + kStatsInterval - system_.Now();
      if (left <= milliseconds(0)) break;
      system_.SleepUnlessStopped(std::chrono::duration_cast<milliseconds>(left) + milliseconds(1), running_wake_);
    }
  }
}

void VpnService::StopChildProcessesLocked() {
  // tun2socks first, then the core.
  for (std::unique_ptr<SessionChild>* slot : {&tun2socks_process_, &xray_process_}) {
    if (!*slot) continue;
    (*slot)->Terminate();
    slot->reset();
  }
}

bool VpnService::SessionCommandLocked(const std::string& command, std::uint32_t timeout_ms, bool log_failure) {
  if (!running_.load()) return false;
  network_clean_ = false;
  return system_.RunCommand(command, timeout_ms, log_failure);
}

bool VpnService::SessionCommand(const std::string& command, std::uint32_t timeout_ms, bool log_failure) {
  Lock lock(session_mutex_);
  return SessionCommandLocked(command, timeout_ms, log_failure);
}

void VpnService::CleanupNetworkLocked() {
  if (network_clean_) {
    // Nothing changed since the last full pass, as when the worker's own end, a
    // forced cleanup or the service's last pass follows a stop's: its commands
    // would only be repeated.
    system_.EnsureAdapter();
    ClearSessionLocked();
    return;
  }
  Err("VPN Service: Cleaning up network configuration...");
  // Removals only, none depending on another and none needing an answer: they
  // run in one command interpreter (starting a process is most of a tool's cost,
  // and a stop should take little more than one).
  std::vector<std::string> removals{kDeleteDefaultRouteCommand};
  // 0.0.0.0 is never recorded; the test keeps a bad value from ever reaching
  // "route DELETE", which would take the machine's default routes.
  if (!server_bypass_ip_.empty() && !IsUnspecifiedIPv4(server_bypass_ip_)) {
    removals.push_back(RouteDeleteCommand(server_bypass_ip_));
  }
  for (const std::string& address : bypass_routes_) {
    if (!IsUnspecifiedIPv4(address)) removals.push_back(RouteDeleteCommand(address));
  }
  bypass_routes_.clear();
  removals.push_back(ProxyShareDeleteCommand());
  removals.push_back(RouteDeleteCommand(names::kPrimaryDnsServer));
  removals.push_back(RouteDeleteCommand(names::kSecondDnsServer));
  removals.push_back(kDeleteDnsCommand);
  removals.push_back(kDeleteDefaultRoute6Command);
  if (!server_bypass_ip6_.empty()) removals.push_back(HostRoute6DeleteCommand(server_bypass_ip6_, server_bypass_if6_));
  system_.RunIndependentCommands(removals, kCommandTimeoutMs);
  system_.EnsureAdapter();
  network_clean_ = true;
  ClearSessionLocked();
}

void VpnService::ClearSessionLocked() {
  server_bypass_ip_.clear();
  bypass_routes_.clear();
  panel_host_.clear();
  bypass_subnets_.clear();
  blocked_apps_.clear();
  direct_domains_.clear();
  share_proxy_ports_.clear();
  physical_gateway_.clear();
  server_bypass_ip6_.clear();
  server_bypass_if6_ = 0;
  physical_gateway6_.clear();
  tunnel_if_ = 0;
  // Everything the journal names has been undone.
  journal_.Finish();
}

void VpnService::RecoverLeftovers() {
  Lock lock(session_mutex_);
  if (journal_.active()) return;  // our own live session's, not a leftover
  recovery::JournalStore& store = system_.Journal();
  const std::optional<std::string> text = store.Read();
  if (!text) return;
  const recovery::JournalParse parsed = recovery::ParseJournal(*text);
  if (!parsed.journal || parsed.journal->mode != SessionJournal::Mode::kVpn) {
    Tun("WARNING: recovery: VPN session journal unreadable (" +
        (parsed.journal ? std::string("not a VPN journal") : parsed.problem) + "); nothing to recover");
    store.Remove();
    return;
  }
  const SessionJournal& j = *parsed.journal;
  Tun("recovery: the last VPN session ended without its cleanup; undoing its changes");
  const auto quiet = [this](const std::string& command) { system_.RunCommand(command, kCommandTimeoutMs, false); };
  system_.TerminateStrayComponents();
  Tun("recovery: ended any core and tun2socks left running");
  if (j.default_route) {
    quiet(kDeleteDefaultRouteCommand);
    Tun("recovery: removed the default route via Norvane");
  }
  if (!j.server_route.empty()) {
    quiet(RouteDeleteCommand(j.server_route));
    Tun("recovery: removed the server route " + j.server_route);
  }
  for (const std::string& address : j.host_routes) {
    quiet(RouteDeleteCommand(address));
    Tun("recovery: removed the host route " + address);
  }
  if (j.firewall_rule) {
    DeleteProxyShareFirewallRule([this](const std::string& command, std::uint32_t timeout_ms, bool log_failure) {
      return system_.RunCommand(command, timeout_ms, log_failure);
    });
    Tun(std::string("recovery: removed the firewall rule \"") + names::kProxyShareRuleName + "\"");
  }
  if (j.dns_routes) {
    quiet(RouteDeleteCommand(names::kPrimaryDnsServer));
    quiet(RouteDeleteCommand(names::kSecondDnsServer));
    Tun(std::string("recovery: removed the DNS server routes ") + names::kPrimaryDnsServer + " and " +
        names::kSecondDnsServer);
  }
  if (j.adapter_dns) {
    quiet(kDeleteDnsCommand);
    Tun("recovery: removed the adapter's DNS servers");
  }
  if (j.ipv6_default_route) {
    quiet(kDeleteDefaultRoute6Command);
    Tun("recovery: removed the IPv6 default route via Norvane");
  }
  if (!j.server_route6.empty()) {
    quiet(HostRoute6DeleteCommand(j.server_route6, j.server_route6_if));
    Tun("recovery: removed the IPv6 server route " + j.server_route6);
  }
  store.Remove();
  Tun("recovery: done");
}

void VpnService::WatchRoutes() {
  Lock lock(session_mutex_);
  if (!running_.load() || !tunnel_ready_.load() || (server_bypass_ip_.empty() && server_bypass_ip6_.empty())) return;
  NetworkTables& tables = system_.Tables();
  std::vector<RouteRow> rows;
  if (tables.Ipv4Routes(rows) != TableRead::kOk) return;
  // The adapter keeps its index for the session (it ends with tun2socks): found
  // once, not by listing every adapter every 2 s.
  if (tunnel_if_ == 0) tunnel_if_ = GetTunnelInterfaceIndex(tables);
  const std::uint32_t tunnel_if = tunnel_if_;
  const std::optional<std::uint32_t> found = PickPhysicalGateway(rows, tunnel_if);
  const auto logged = [this](const std::string& command) { SessionCommandLocked(command, kCommandTimeoutMs, true); };
  const auto quiet = [this](const std::string& command) { SessionCommandLocked(command, kCommandTimeoutMs, false); };

  if (found && Ipv4ToText(*found) != physical_gateway_) {
    // Another network: every host route moves to its gateway.
    const std::string gateway = Ipv4ToText(*found);
    const std::string old_gateway = physical_gateway_;
    Journal([&](SessionJournal& j) { j.gateway = gateway; });
    physical_gateway_ = gateway;
    std::vector<std::string> moved{names::kPrimaryDnsServer, names::kSecondDnsServer};
    if (!server_bypass_ip_.empty()) moved.insert(moved.begin(), server_bypass_ip_);
    moved.insert(moved.end(), bypass_routes_.begin(), bypass_routes_.end());
    for (const std::string& address : moved) {
      if (IsUnspecifiedIPv4(address)) continue;
      quiet(RouteDeleteCommand(address));
      logged(HostRouteAddCommand(address, gateway));
    }
    Tun("bypass: physical gateway changed from " + old_gateway + " to " + gateway + "; moved " +
        std::to_string(moved.size()) + " host routes");
  } else if (found) {
    const std::optional<std::uint32_t> server = ParseIpv4(server_bypass_ip_);
    const bool present = server && std::any_of(rows.begin(), rows.end(), [&](const RouteRow& row) {
      return row.dest == *server && row.mask == 0xFFFFFFFFu && row.next_hop == *found;
    });
    if (server && !present) {
      quiet(RouteDeleteCommand(server_bypass_ip_));
      logged(HostRouteAddCommand(server_bypass_ip_, physical_gateway_));
      Tun("bypass: server route " + server_bypass_ip_ + " was gone; added again via " + physical_gateway_);
    }
  }

  // The default route through the adapter must still win: by metric, or for the
  // best-route probe (asked quietly here: this runs every 2 s).
  bool wins = TunnelMetricWins(rows, tunnel_if);
  if (!wins) {
    const BestRouteAnswer best = tables.BestRoute(*ParseIpv4(names::kBestRouteProbe));
    wins = best.error == 0 && ((tunnel_if != 0 && best.row.if_index == tunnel_if) ||
                               best.row.next_hop == *ParseIpv4(names::kTunnelGateway));
  }
  if (!wins) {
    logged(kInterfaceMetricCommand);
    logged(kAddDefaultRouteCommand);
    Tun("bypass: default route via Norvane was not winning; added again");
  }
  WatchIpv6RoutesLocked(tunnel_if);
}

void VpnService::WatchIpv6RoutesLocked(std::uint32_t tunnel_if) {
  // IP Helper only: no process every 2 s. Wine shows no IPv6 routes, so there
  // this check sees nothing.
  NetworkTables& tables = system_.Tables();
  const std::optional<std::vector<Route6Row>> rows = ReadIpv6Routes(tables, false);
  if (!rows) return;
  const auto logged = [this](const std::string& command) { SessionCommandLocked(command, kCommandTimeoutMs, true); };
  const auto quiet = [this](const std::string& command) { SessionCommandLocked(command, kCommandTimeoutMs, false); };
  if (!server_bypass_ip6_.empty()) {
    const std::optional<Ipv6Gateway> found = PickPhysicalIpv6Gateway(*rows, tunnel_if);
    if (found && (found->next_hop != physical_gateway6_ || found->if_index != server_bypass_if6_)) {
      // Another IPv6 network: the server's route moves to its gateway.
      const std::string old_gateway = physical_gateway6_;
      quiet(HostRoute6DeleteCommand(server_bypass_ip6_, server_bypass_if6_));
      Journal([&](SessionJournal& j) { j.server_route6_if = found->if_index; });
      physical_gateway6_ = found->next_hop;
      server_bypass_if6_ = found->if_index;
      logged(HostRoute6AddCommand(server_bypass_ip6_, server_bypass_if6_, physical_gateway6_));
      Tun("bypass: physical IPv6 gateway changed from " + old_gateway + " to " + physical_gateway6_ +
          "; moved the server route");
    } else if (found) {
      const std::optional<recovery::Ipv6Bytes> server = recovery::ParseIpv6(server_bypass_ip6_);
      const bool present = server && std::any_of(rows->begin(), rows->end(), [&](const Route6Row& row) {
        return row.prefix == *server && row.length == 128 && row.if_index == server_bypass_if6_;
      });
      if (server && !present) {
        quiet(HostRoute6DeleteCommand(server_bypass_ip6_, server_bypass_if6_));
        logged(HostRoute6AddCommand(server_bypass_ip6_, server_bypass_if6_, physical_gateway6_));
        Tun("bypass: IPv6 server route " + server_bypass_ip6_ + " was gone; added again via " + physical_gateway6_);
      }
    }
  }
  // A physical IPv6 default that wins (the network gained IPv6, or ours went)
  // would carry IPv6 past the tunnel.
  if (Ipv6TunnelDefault(*rows, tunnel_if) == Ipv6Default::kLoses) {
    logged(kInterfaceMetric6Command);
    logged(kAddDefaultRoute6Command);
    Tun("bypass: IPv6 default route via Norvane was not winning; added again");
  }
}

void VpnService::TearDown() {
  tunnel_ready_.exchange(false);
  Lock lock(session_mutex_);
  StopChildProcessesLocked();
  system_.TerminateStrayComponents();
  CleanupNetworkLocked();
}

void VpnService::ForceCleanup() {
  MarkStopped();
  tunnel_ready_.exchange(false);
  ClearRunning();
  Lock lock(session_mutex_);
  StopChildProcessesLocked();
  system_.TerminateStrayComponents();
  CleanupNetworkLocked();
}

void VpnService::Stop() {
  MarkStopped();
  ClearRunning();
  tunnel_ready_.exchange(false);
  socks_port_.exchange(0);
  {
    Lock lock(session_mutex_);
    StopChildProcessesLocked();
    system_.TerminateStrayComponents();
    CleanupNetworkLocked();
  }
  if (OnWorker()) {
    // Joining itself would deadlock; std::thread would throw and end the process.
    Tun(kStopOnWorkerLine);
    Err(std::string("VPN Service: ") + kStopOnWorkerLine);
    return;
  }
  if (worker_thread_.joinable()) worker_thread_.join();
  // Its id may now be given to another thread, which must not be taken for it.
  worker_id_.store(std::thread::id());
  if (stats_thread_.joinable()) stats_thread_.join();
  if (!config_path_.empty()) system_.RemoveFile(config_path_);
}

bool VpnService::IsAdapterPresent() { return vpn::IsAdapterPresent(system_.Tables()); }

ConnectProgress VpnService::Progress() const {
  std::lock_guard<std::mutex> lock(progress_mutex_);
  return progress_;
}

void VpnService::Advance(ConnectStage stage) {
  std::lock_guard<std::mutex> lock(progress_mutex_);
  if (progress_.stage == ConnectStage::kFailed || progress_.stage == ConnectStage::kStopped) return;
  progress_.stage = stage;
}

void VpnService::MarkStopped() {
  // Before the stop signal: whatever the worker then meets on its way out (an
  // adapter wait cut short, say) is the stop's doing, not a failure. A session
  // that had already failed keeps its reason.
  std::lock_guard<std::mutex> lock(progress_mutex_);
  if (progress_.stage != ConnectStage::kIdle && progress_.stage != ConnectStage::kFailed) {
    progress_ = {ConnectStage::kStopped, {}};
  }
}

void VpnService::Fail(const std::string& reason) {
  std::lock_guard<std::mutex> lock(progress_mutex_);
  if (progress_.stage == ConnectStage::kStopped || progress_.stage == ConnectStage::kFailed) return;
  progress_ = {ConnectStage::kFailed, reason};
}

void VpnService::GetTrafficStats(std::uint64_t& uplink, std::uint64_t& downlink) {
  Lock lock(stats_mutex_);
  uplink = uplink_bytes_;
  downlink = downlink_bytes_;
}

int VpnService::MeasureDelay(const std::string& test_url) {
  // The port is set before the tunnel is ready and kept until a stop; while
  // connecting or after a stop there is no session to measure.
  const std::uint16_t port = socks_port_.load();
  if (port == 0 || !running_.load() || !tunnel_ready_.load()) return -1;
  // The plugin calls this from its detached workers: nothing may escape.
  try {
    return system_.ProbeSocksDelay(port, test_url);
  } catch (...) {
    return -1;
  }
}

void VpnService::SetExitCallback(std::function<void()> callback) {
  Lock lock(exit_callback_mutex_);
  exit_callback_ = std::move(callback);
}

}  // namespace norvane::vpn
