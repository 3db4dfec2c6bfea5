#pragma once
// An in-memory Windows host for VpnService. Its network commands change a small
// model of the adapter and IPv4 route table, and the route questions read that
// model through the real decision code, so a wrong or missing command shows as a
// wrong table. Children are flags the test can end, time is virtual (a sleep
// advances the clock at once), and every call made off the test's own thread is a
// numbered step at which the test can act (stop the service, for instance).
//
// Under ThreadSanitizer the host's own bookkeeping is invisible: its mutex must
// not order the service's threads (that would hide the service's own races), and
// its data is guarded by that mutex anyway. The accesses and the synchronisation
// of the service itself stay fully visible, including calls into a child record
// that another thread has destroyed.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/recovery/ipv6_address.h"
#include "engine/vpn/bypass_routes.h"
#include "engine/vpn/route_inspection.h"
#include "engine/vpn/vpn_system.h"

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define NORVANE_FAKE_HOST_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define NORVANE_FAKE_HOST_TSAN 1
#endif

#ifdef NORVANE_FAKE_HOST_TSAN
extern "C" {
void AnnotateIgnoreSyncBegin(const char* file, int line);
void AnnotateIgnoreSyncEnd(const char* file, int line);
void AnnotateIgnoreReadsBegin(const char* file, int line);
void AnnotateIgnoreReadsEnd(const char* file, int line);
void AnnotateIgnoreWritesBegin(const char* file, int line);
void AnnotateIgnoreWritesEnd(const char* file, int line);
}
#endif

namespace norvane::testing {

// While it lives, this thread's synchronisation and memory accesses are not seen
// by ThreadSanitizer.
class TsanInvisible {
 public:
#ifdef NORVANE_FAKE_HOST_TSAN
  TsanInvisible() {
    AnnotateIgnoreSyncBegin(__FILE__, __LINE__);
    AnnotateIgnoreReadsBegin(__FILE__, __LINE__);
    AnnotateIgnoreWritesBegin(__FILE__, __LINE__);
  }
  ~TsanInvisible() {
    AnnotateIgnoreWritesEnd(__FILE__, __LINE__);
    AnnotateIgnoreReadsEnd(__FILE__, __LINE__);
    AnnotateIgnoreSyncEnd(__FILE__, __LINE__);
  }
#else
  TsanInvisible() = default;
#endif
  TsanInvisible(const TsanInvisible&) = delete;
  TsanInvisible& operator=(const TsanInvisible&) = delete;
};

class FakeVpnHost final : public vpn::VpnSystem, public vpn::NetworkTables {
 public:
  static constexpr std::uint32_t kPhysicalIf = 2;
  static constexpr std::uint32_t kTunnelIf = 7;

  FakeVpnHost() : test_thread_(std::this_thread::get_id()) { Reset(); }

  // ---- What the host does; set before the service starts.
  std::string preflight_error;
  bool write_ok = true;
  bool validate_ok = true;
  bool xray_starts = true;
  bool tun2socks_starts = true;
  bool adapter_appears = true;      // tun2socks brings the "Norvane" adapter up
  int address_ignored = 0;          // so many address commands have no effect
  int default_route_ignored = 0;    // so many default-route adds have no effect
  bool physical_default = true;     // the machine's own default route exists
  // IPv6: the machine's own IPv6 default route (via fe80::1 on eth0, metric 256)
  // and how the system shows the IPv6 table: through IP Helper, only through
  // "netsh interface ipv6 show route" (as Wine), or not at all.
  bool physical_ipv6 = false;
  enum class Ipv6View { kIpHelper, kNetshOnly, kHidden } ipv6_view = Ipv6View::kIpHelper;
  bool adapter_takes_ipv6 = true;   // false: the IPv6 commands on the adapter fail
  int default_route6_ignored = 0;   // so many IPv6 default-route adds have no effect
  std::map<std::string, std::vector<std::string>> names;  // the resolver
  std::map<std::string, std::vector<std::string>> names6;  // its IPv6 answers
  std::string stats_output;         // what "api statsquery" prints
  bool stats_ok = true;
  int probe_delay = 42;             // what the SOCKS delay probe measures
  // Called with the step's number and name for every call made off the test's
  // thread, before the host acts on it.
  std::function<void(int step, const std::string& what)> on_step;

  // The session journal, as a file would keep it across a crash.
  recovery::MemoryJournalStore journal;

  // ---- Changes made behind the session's back (another program, Windows).
  // A route or netsh command applied to the model without being recorded.
  void Outside(const std::string& command) {
    Guard g(mutex_);
    Apply(command);
  }
  // The machine's physical default route now goes through another gateway.
  void MovePhysicalGateway(const std::string& gateway) {
    Guard g(mutex_);
    for (Route& r : routes_) {
      if (r.dest == "0.0.0.0" && r.dev == "eth0") r.gateway = gateway;
    }
  }
  void MovePhysicalIpv6Gateway(const std::string& gateway) {
    Guard g(mutex_);
    for (Route6& r : routes6_) {
      if (r.length == 0 && r.dev == "eth0") r.gateway = gateway;
    }
  }
  // The machine gains (or loses) its IPv6 default route during a session.
  void SetPhysicalIpv6(bool present) {
    Guard g(mutex_);
    std::erase_if(routes6_, [](const Route6& r) { return r.length == 0 && r.dev == "eth0"; });
    if (present) routes6_.push_back({"::", 0, "fe80::1", "eth0", 256});
  }

  // ---- What the test reads.
  std::vector<std::string> Commands() {
    Guard g(mutex_);
    return commands_;
  }
  std::vector<std::string> TakeCommands() {
    Guard g(mutex_);
    return std::exchange(commands_, {});
  }
  // "dest/len via gateway dev metric", in table order.
  std::vector<std::string> RouteTable() {
    Guard g(mutex_);
    std::vector<std::string> out;
    for (const Route& r : SortedRoutes()) out.push_back(Text(r));
    return out;
  }
  // The table as the last Reset left it.
  std::vector<std::string> InitialTable() {
    Guard g(mutex_);
    return initial_table_;
  }
  // The IPv6 table, "prefix/len via gateway dev metric" (gateway "-" on-link).
  std::vector<std::string> RouteTable6() {
    Guard g(mutex_);
    std::vector<std::string> out;
    for (const Route6& r : routes6_) out.push_back(Text6(r));
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> InitialTable6() {
    Guard g(mutex_);
    return initial_table6_;
  }
  bool AdapterHasIpv6Address() {
    Guard g(mutex_);
    return address6_set_;
  }
  std::vector<std::string> AdapterDns() {
    Guard g(mutex_);
    return dns_;
  }
  bool FirewallRule() {
    Guard g(mutex_);
    return firewall_rule_;
  }
  bool HolderHasAdapter() {
    Guard g(mutex_);
    return holder_adapter_;
  }
  int LiveChildren() {
    Guard g(mutex_);
    int live = 0;
    for (const auto& [id, child] : children_) live += child.running ? 1 : 0;
    return live;
  }
  // Ends the live child of that kind ("xray" or "tun2socks") as if it had died.
  void Kill(const std::string& kind) {
    Guard g(mutex_);
    for (auto& [id, child] : children_) {
      if (child.kind == kind) child.running = false;
    }
  }
  std::vector<std::string> Launches() {
    Guard g(mutex_);
    return launches_;
  }
  int Steps() const { return steps_.load(std::memory_order_relaxed); }
  int StrayCleanups() {
    Guard g(mutex_);
    return stray_cleanups_;
  }
  std::vector<std::wstring> RemovedFiles() {
    Guard g(mutex_);
    return removed_files_;
  }
  // Virtual milliseconds since the host was made.
  long long VirtualMs() const { return now_ms_.load(std::memory_order_relaxed); }

  // ---- VpnSystem
  std::wstring LocateXray() override {
    Step("LocateXray");
    return L"C:\\App\\xray\\xray.exe";
  }
  std::wstring LocateTun2Socks() override {
    Step("LocateTun2Socks");
    return L"C:\\App\\xray\\tun2socks.exe";
  }
  std::string RunPreflight(std::wstring* xray_path, std::wstring* tun2socks_path) override {
    Step("RunPreflight");
    *xray_path = L"C:\\App\\xray\\xray.exe";
    *tun2socks_path = L"C:\\App\\xray\\tun2socks.exe";
    return preflight_error;
  }
  std::string NarrowPath(const std::wstring& path) override { return std::string(path.begin(), path.end()); }
  void ReleaseAdapter() override {
    Step("ReleaseAdapter");
    Guard g(mutex_);
    holder_adapter_ = false;
  }
  void EnsureAdapter() override {
    Step("EnsureAdapter");
    Guard g(mutex_);
    holder_adapter_ = true;
  }
  bool WriteConfigFile(const std::string& config, std::wstring* path) override {
    Step("WriteConfigFile");
    Guard g(mutex_);
    if (!write_ok) return false;
    written_config_ = config;
    *path = L"C:\\Temp\\tandril_vpn\\vpn_config_" + std::to_wstring(++files_) + L".json";
    return true;
  }
  bool ValidateConfig(const std::wstring&, const std::string&) override {
    Step("ValidateConfig");
    return validate_ok;
  }
  void RemoveFile(const std::wstring& path) override {
    Step("RemoveFile");
    Guard g(mutex_);
    removed_files_.push_back(path);
  }
  std::unique_ptr<vpn::SessionChild> StartXray(const std::wstring&, const std::string& config_path) override {
    Step("StartXray");
    return Launch("xray", "xray -config " + config_path, xray_starts);
  }
  std::unique_ptr<vpn::SessionChild> StartTun2Socks(const std::wstring&, std::uint16_t port) override {
    Step("StartTun2Socks");
    return Launch("tun2socks", "tun2socks socks5://127.0.0.1:" + std::to_string(port), tun2socks_starts);
  }
  void TerminateStrayComponents() override {
    Step("TerminateStrayComponents");
    Guard g(mutex_);
    ++stray_cleanups_;
  }
  bool QueryXray(const std::wstring&, const std::string& arguments, std::string& output) override {
    Step("QueryXray");
    Guard g(mutex_);
    queries_.push_back(arguments);
    if (!stats_ok) return false;
    output = stats_output;
    return true;
  }
  int ProbeSocksDelay(std::uint16_t port, const std::string& url) override {
    Step("ProbeSocksDelay");
    Guard g(mutex_);
    probes_.push_back(std::to_string(port) + " " + url);
    return probe_delay;
  }
  // "port url" of each delay probe.
  std::vector<std::string> Probes() {
    Guard g(mutex_);
    return probes_;
  }
  std::vector<std::string> Queries() {
    Guard g(mutex_);
    return queries_;
  }
  std::string WrittenConfig() {
    Guard g(mutex_);
    return written_config_;
  }
  bool RunCommand(const std::string& command, std::uint32_t, bool) override {
    Step("RunCommand " + command);
    Guard g(mutex_);
    commands_.push_back(command);
    return Apply(command);
  }
  vpn::NetworkTables& Tables() override { return *this; }
  // What FindFreeLocalPort answers (0: none free).
  std::atomic<std::uint16_t> free_port{20999};
  std::uint16_t FindFreeLocalPort() override { return free_port.load(); }
  std::vector<std::string> ResolveIPv4(const std::string& host) override {
    Step("ResolveIPv4 " + host);
    Guard g(mutex_);
    const auto it = names.find(host);
    return it == names.end() ? std::vector<std::string>{} : it->second;
  }
  std::vector<std::string> ResolveIPv6(const std::string& host) override {
    Step("ResolveIPv6 " + host);
    Guard g(mutex_);
    const auto it = names6.find(host);
    return it == names6.end() ? std::vector<std::string>{} : it->second;
  }
  recovery::JournalStore& Journal() override { return journal; }
  std::chrono::steady_clock::time_point Now() override {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(now_ms_.load(std::memory_order_relaxed)));
  }
  void SleepFor(std::chrono::milliseconds duration) override {
    Step("SleepFor " + std::to_string(duration.count()));
    now_ms_.fetch_add(duration.count(), std::memory_order_relaxed);
    // A breath of real time, so that loops that wait on a flag do not spin.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  // The virtual clock moves the whole way at once, as in SleepFor, but the real
  // breath grows with the wait (1 ms per 100 virtual ms, ended by a stop): a
  // statistics thread whose second cost 200 us would step through thousands of
  // passes while a slow-scheduled worker makes one poll, and tests that count
  // steps up to a poll would count those too.
  void SleepUnlessStopped(std::chrono::milliseconds duration, vpn::RunningWake& wake) override {
    Step("SleepFor " + std::to_string(duration.count()));
    now_ms_.fetch_add(duration.count(), std::memory_order_relaxed);
    wake.WaitFor(std::chrono::milliseconds(std::max<std::int64_t>(1, duration.count() / 100)));
  }

  // ---- NetworkTables
  std::optional<std::vector<vpn::AdapterRow>> Adapters(vpn::AdapterListing) override {
    Step("Adapters");
    Guard g(mutex_);
    std::vector<vpn::AdapterRow> rows;
    rows.push_back({L"eth0", true, kPhysicalIf, {*vpn::ParseIpv4("192.168.50.2")}});
    if (AdapterPresent()) {
      vpn::AdapterRow tunnel{L"Norvane", true, kTunnelIf, {}};
      if (address_set_) tunnel.ipv4_addresses.push_back(*vpn::ParseIpv4("10.0.85.2"));
      rows.push_back(tunnel);
    }
    return rows;
  }
  vpn::TableRead Ipv4Routes(std::vector<vpn::RouteRow>& rows) override {
    Step("Ipv4Routes");
    Guard g(mutex_);
    rows.clear();
    for (const Route& r : SortedRoutes()) rows.push_back(Row(r));
    return vpn::TableRead::kOk;
  }
  vpn::BestRouteAnswer BestRoute(std::uint32_t destination) override {
    Step("BestRoute");
    Guard g(mutex_);
    const Route* best = nullptr;
    for (const Route& r : routes_) {
      const std::uint32_t mask = MaskOf(r.length);
      if ((Host(destination) & mask) != (Host(*vpn::ParseIpv4(r.dest)) & mask)) continue;
      if (best == nullptr || r.length > best->length || (r.length == best->length && r.metric < best->metric)) best = &r;
    }
    vpn::BestRouteAnswer answer;
    if (best == nullptr) {
      answer.error = 1168;  // ERROR_NOT_FOUND
    } else {
      answer.row = Row(*best);
    }
    return answer;
  }
  std::optional<bool> HasIpv6DefaultRoute() override {
    Step("HasIpv6DefaultRoute");
    Guard g(mutex_);
    if (ipv6_view != Ipv6View::kIpHelper) return false;
    return std::any_of(routes6_.begin(), routes6_.end(), [](const Route6& r) { return r.length == 0; });
  }
  vpn::TableRead Ipv6Routes(std::vector<vpn::Route6Row>& rows) override {
    Step("Ipv6Routes");
    Guard g(mutex_);
    rows.clear();
    if (ipv6_view == Ipv6View::kIpHelper) {
      for (const Route6& r : routes6_) rows.push_back(Row6(r));
    }
    return vpn::TableRead::kOk;
  }
  // As Windows prints it: Publish, Type, Met, Prefix, Idx, Gateway/Interface Name.
  std::optional<std::string> Ipv6RouteToolOutput() override {
    Step("Ipv6RouteToolOutput");
    Guard g(mutex_);
    if (ipv6_view != Ipv6View::kNetshOnly) return std::string("The following command was not found.\r\n");
    std::string out = "\r\nPublish  Type      Met  Prefix                    Idx  Gateway/Interface Name\r\n"
                      "-------  --------  ---  ------------------------  ---  ------------------------\r\n";
    for (const Route6& r : routes6_) {
      out += "No       Manual    " + std::to_string(r.metric) + "  " + r.prefix + "/" + std::to_string(r.length) + "  " +
             std::to_string(IfIndexOf(r.dev)) + "  " + (r.gateway.empty() ? r.dev : r.gateway) + "\r\n";
    }
    return out;
  }
  std::optional<std::string> IpconfigOutput() override {
    Step("IpconfigOutput");
    return std::nullopt;
  }

  // Back to a machine with only its physical interface, as at the start.
  void Reset() {
    Guard g(mutex_);
    routes_.clear();
    if (physical_default) routes_.push_back({"0.0.0.0", 0, "192.168.50.1", "eth0", 25});
    routes_.push_back({"192.168.50.0", 24, "0.0.0.0", "eth0", 256});
    holder_adapter_ = true;
    initial_table_.clear();
    for (const Route& r : SortedRoutes()) initial_table_.push_back(Text(r));
    routes6_.clear();
    routes6_.push_back({"::1", 128, "", "lo", 256});
    if (physical_ipv6) {
      routes6_.push_back({"::", 0, "fe80::1", "eth0", 256});
      routes6_.push_back({"2001:db8:50::", 64, "", "eth0", 256});
    }
    initial_table6_.clear();
    for (const Route6& r : routes6_) initial_table6_.push_back(Text6(r));
    std::sort(initial_table6_.begin(), initial_table6_.end());
  }

 private:
  // The host's own mutex, invisible to ThreadSanitizer (see the top).
  struct Guard {
    explicit Guard(std::mutex& m) : lock(m) {}
    TsanInvisible invisible;
    std::lock_guard<std::mutex> lock;
  };

  struct Route {
    std::string dest;
    int length;
    std::string gateway;
    std::string dev;
    std::uint32_t metric;
  };
  struct Route6 {
    std::string prefix;  // canonical text
    int length;
    std::string gateway;  // empty: on-link
    std::string dev;
    std::uint32_t metric;
  };
  struct Child {
    std::string kind;
    bool running;
  };

  class FakeChild final : public vpn::SessionChild {
   public:
    FakeChild(FakeVpnHost* host, int id) : host_(host), id_(id) {}
    ~FakeChild() override { host_->End(id_); }
    // id_ is read outside the host's invisible section, so a record destroyed by
    // another thread while this runs is seen.
    bool IsRunning() override {
      const int id = id_;
      host_->Step("IsRunning");
      return host_->Running(id);
    }
    void Terminate() override {
      const int id = id_;
      host_->Step("Terminate");
      host_->End(id);
    }

   private:
    FakeVpnHost* host_;
    int id_;
  };

  void Step(const std::string& what) {
    if (std::this_thread::get_id() == test_thread_) return;
    const int step = steps_.fetch_add(1, std::memory_order_relaxed) + 1;
    if (on_step) on_step(step, what);
  }

  std::unique_ptr<vpn::SessionChild> Launch(const std::string& kind, const std::string& line, bool starts) {
    Guard g(mutex_);
    launches_.push_back(line);
    if (!starts) return nullptr;
    const int id = ++last_child_;
    children_[id] = {kind, true};
    return std::make_unique<FakeChild>(this, id);
  }
  bool Running(int id) {
    Guard g(mutex_);
    const auto it = children_.find(id);
    return it != children_.end() && it->second.running;
  }
  void End(int id) {
    Guard g(mutex_);
    const auto it = children_.find(id);
    if (it == children_.end()) return;
    it->second.running = false;
    if (it->second.kind == "tun2socks" && !AdapterPresent()) {
      // The adapter went with tun2socks: its routes and address go too.
      std::erase_if(routes_, [](const Route& r) { return r.dev == "Norvane"; });
      std::erase_if(routes6_, [](const Route6& r) { return r.dev == "Norvane"; });
      address_set_ = false;
      address6_set_ = false;
    }
  }

  // With mutex_ held.
  bool AdapterPresent() const {
    if (holder_adapter_) return true;
    if (!adapter_appears) return false;
    for (const auto& [id, child] : children_) {
      if (child.kind == "tun2socks" && child.running) return true;
    }
    return false;
  }
  static std::string Text(const Route& r) {
    return r.dest + "/" + std::to_string(r.length) + " via " + r.gateway + " " + r.dev + " " + std::to_string(r.metric);
  }
  static std::uint32_t Host(std::uint32_t network_order) {
    const auto* b = reinterpret_cast<const unsigned char*>(&network_order);
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
  }
  static std::uint32_t MaskOf(int length) { return length == 0 ? 0 : ~std::uint32_t{0} << (32 - length); }
  static std::uint32_t NetworkOrder(std::uint32_t host) {
    std::uint32_t out = 0;
    auto* b = reinterpret_cast<unsigned char*>(&out);
    b[0] = static_cast<unsigned char>(host >> 24);
    b[1] = static_cast<unsigned char>(host >> 16);
    b[2] = static_cast<unsigned char>(host >> 8);
    b[3] = static_cast<unsigned char>(host);
    return out;
  }
  static vpn::RouteRow Row(const Route& r) {
    return {*vpn::ParseIpv4(r.dest), NetworkOrder(MaskOf(r.length)), *vpn::ParseIpv4(r.gateway),
            r.dev == "Norvane" ? kTunnelIf : kPhysicalIf, r.metric};
  }
  static std::uint32_t IfIndexOf(const std::string& dev) {
    return dev == "Norvane" ? kTunnelIf : dev == "eth0" ? kPhysicalIf : 1;
  }
  static std::string Text6(const Route6& r) {
    return r.prefix + "/" + std::to_string(r.length) + " via " + (r.gateway.empty() ? "-" : r.gateway) + " " + r.dev +
           " " + std::to_string(r.metric);
  }
  static vpn::Route6Row Row6(const Route6& r) {
    vpn::Route6Row row;
    row.prefix = *recovery::ParseIpv6(r.prefix);
    row.length = r.length;
    if (!r.gateway.empty()) row.next_hop = *recovery::ParseIpv6(r.gateway);
    row.if_index = IfIndexOf(r.dev);
    row.metric = r.metric;
    return row;
  }
  // key=value words of a netsh command.
  static std::map<std::string, std::string> Options(const std::vector<std::string>& words) {
    std::map<std::string, std::string> options;
    for (const std::string& w : words) {
      const std::size_t eq = w.find('=');
      if (eq != std::string::npos) options[w.substr(0, eq)] = w.substr(eq + 1);
    }
    return options;
  }
  // With mutex_ held: the IPv6 host routes of an IPv6 server; nullopt when the
  // command is none of them.
  std::optional<bool> ApplyHostRoute6(const std::string& command) {
    const std::vector<std::string> w = Words(command);
    if (w.size() < 6 || w[0] != "netsh" || w[1] != "interface" || w[2] != "ipv6" || w[4] != "route") return std::nullopt;
    std::map<std::string, std::string> o = Options(w);
    const std::string prefix = o["prefix"];
    const std::size_t slash = prefix.find('/');
    if (slash == std::string::npos || prefix.substr(slash) != "/128" || o["interface"] != std::to_string(kPhysicalIf)) {
      return std::nullopt;
    }
    const std::string address = prefix.substr(0, slash);
    if (!recovery::ParseIpv6(address)) return false;
    if (w[3] == "delete") {
      return std::erase_if(routes6_, [&](const Route6& r) { return r.prefix == address && r.length == 128; }) > 0;
    }
    if (w[3] != "add" || !recovery::ParseIpv6(o["nexthop"])) return false;
    for (const Route6& r : routes6_) {
      if (r.prefix == address && r.length == 128 && r.dev == "eth0") return false;  // "The object already exists."
    }
    routes6_.push_back({address, 128, o["nexthop"], "eth0", static_cast<std::uint32_t>(std::stoul(o["metric"]))});
    return true;
  }

  std::vector<Route> SortedRoutes() const {
    std::vector<Route> sorted = routes_;
    std::stable_sort(sorted.begin(), sorted.end(), [](const Route& a, const Route& b) {
      const auto ka = Host(*vpn::ParseIpv4(a.dest)), kb = Host(*vpn::ParseIpv4(b.dest));
      if (ka != kb) return ka < kb;
      if (a.length != b.length) return a.length < b.length;
      return a.metric < b.metric;
    });
    return sorted;
  }
  static std::vector<std::string> Words(const std::string& command) {
    std::vector<std::string> words;
    std::string word;
    for (const char c : command + " ") {
      if (c == ' ') {
        if (!word.empty()) words.push_back(std::exchange(word, {}));
      } else {
        word += c;
      }
    }
    return words;
  }
  static int LengthOfMask(const std::string& mask) {
    const auto value = vpn::ParseIpv4(mask);
    if (!value) return -1;
    const std::uint32_t host = Host(*value);
    int length = 0;
    while (length < 32 && (host & (0x80000000u >> length)) != 0) ++length;
    return MaskOf(length) == host ? length : -1;
  }

  // With mutex_ held: the command's effect on the model, and its exit status.
  bool Apply(const std::string& command) {
    const std::vector<std::string> w = Words(command);
    if (w.size() == 8 && w[0] == "route" && w[1] == "ADD" && w[3] == "MASK" && w[6] == "METRIC") {
      const int length = LengthOfMask(w[4]);
      if (!vpn::ParseIpv4(w[2]) || length < 0 || w[5].rfind("192.168.50.", 0) != 0) return false;
      routes_.push_back({w[2], length, w[5], "eth0", static_cast<std::uint32_t>(std::stoul(w[7]))});
      return true;
    }
    if (w.size() == 3 && w[0] == "route" && w[1] == "DELETE") {
      // As on Windows: every route to that destination, whatever its mask.
      return std::erase_if(routes_, [&](const Route& r) { return r.dest == w[2]; }) > 0;
    }
    if (command.rfind("netsh advfirewall firewall delete rule", 0) == 0) return std::exchange(firewall_rule_, false);
    if (command.rfind("netsh advfirewall firewall add rule", 0) == 0) return firewall_rule_ = true;
    if (command == vpn::kDeleteDnsCommand) {
      const bool had = !dns_.empty();
      dns_.clear();
      return had;
    }
    if (const std::optional<bool> host_route6 = ApplyHostRoute6(command)) return *host_route6;
    if (command == vpn::kDeleteDefaultRoute6Command) {
      return std::erase_if(routes6_, [](const Route6& r) { return r.length == 0 && r.dev == "Norvane"; }) > 0;
    }
    if (!AdapterPresent()) return false;  // every other command names the adapter
    if (command == vpn::kDeleteAdapterAddress6Command) return std::exchange(address6_set_, false);
    if (command == vpn::kAddAdapterAddress6Command) {
      if (!adapter_takes_ipv6 || address6_set_) return false;
      return address6_set_ = true;
    }
    if (command == vpn::kInterfaceMetric6Command) return adapter_takes_ipv6;
    if (command == vpn::kAddDefaultRoute6Command) {
      if (!adapter_takes_ipv6) return false;
      if (default_route6_ignored > 0) {
        --default_route6_ignored;
      } else {
        routes6_.push_back({"::", 0, "", "Norvane", 1});
      }
      return true;
    }
    if (command == vpn::kEnableAdapterCommand || command == vpn::kInterfaceMetricCommand) return true;
    if (command == vpn::kSetAdapterAddressCommand) {
      if (address_ignored > 0) {
        --address_ignored;
      } else {
        address_set_ = true;
      }
      return true;
    }
    if (command == vpn::kAddDefaultRouteCommand) {
      if (default_route_ignored > 0) {
        --default_route_ignored;
      } else {
        routes_.push_back({"0.0.0.0", 0, "10.0.85.1", "Norvane", 1});
      }
      return true;
    }
    if (command == vpn::kDeleteDefaultRouteCommand) {
      return std::erase_if(routes_, [](const Route& r) { return r.dest == "0.0.0.0" && r.dev == "Norvane"; }) > 0;
    }
    if (command == vpn::kSetPrimaryDnsCommand) {
      dns_ = {"8.8.8.8"};
      return true;
    }
    if (command == vpn::kAddSecondDnsCommand) {
      dns_.push_back("1.1.1.1");
      return true;
    }
    return false;
  }

  const std::thread::id test_thread_;
  std::atomic<int> steps_{0};
  std::atomic<long long> now_ms_{1'000'000};
  std::mutex mutex_;
  std::vector<Route> routes_;
  std::vector<std::string> initial_table_;
  std::vector<Route6> routes6_;
  std::vector<std::string> initial_table6_;
  bool address6_set_ = false;
  std::map<int, Child> children_;
  int last_child_ = 0;
  bool holder_adapter_ = true;
  bool address_set_ = false;
  bool firewall_rule_ = false;
  std::vector<std::string> dns_;
  std::vector<std::string> commands_;
  std::vector<std::string> launches_;
  std::vector<std::string> queries_;
  std::vector<std::string> probes_;
  std::vector<std::wstring> removed_files_;
  std::string written_config_;
  int files_ = 0;
  int stray_cleanups_ = 0;
};

}  // namespace norvane::testing
