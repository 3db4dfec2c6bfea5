// norvane_connect_timing [ROUNDS]: where the time of a VPN connect goes, measured
// in the simulated host (scripts/measure_vpn.sh runs it there). It connects in
// process through the real system binding wrapped in a stopwatch and splits the
// time from Start to "Norvane tunnel ready (default route verified)" into the
// fixed sleeps, each network command, the core's test run, the adapter wait, the
// children's launches, the system's table reads and name look-ups, and what is
// left: the engine's own time. The components are found as the engine finds them
// (run it from a folder whose "xray" folder holds them).
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "engine/log/sink.h"
#include "engine/vpn/vpn_service.h"
#include "engine/vpn/vpn_system.h"

namespace {

using Clock = std::chrono::steady_clock;
using norvane::vpn::VpnSystem;

// Converts a duration to fractional milliseconds, so a 1500 µs span prints as 1.5 rather than
// being truncated.
double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// One timed call; `category` is what the per-round totals group by, while `label` is only broken
// out for the "commands" category.
struct Span {
  std::string category;
  std::string label;
  Clock::time_point begin;
  Clock::time_point end;
};

// Shared by every wrapper and possibly called from the engine's threads, hence the mutex. Add
// stamps the end time itself, so callers take `begin` before the call they measure and call Add
// right after it.
class Stopwatch {
 public:
  void Add(const std::string& category, const std::string& label, Clock::time_point begin) {
    std::lock_guard<std::mutex> lock(mutex_);
    spans_.push_back({category, label, begin, Clock::now()});
  }
  // Hands back everything recorded so far and leaves the list empty, so each Take sees only the
  // spans since the previous one.
  std::vector<Span> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(spans_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<Span> spans_;
};

// Times every question to the system's tables, except during the adapter wait
// (which is timed as a whole).
class TimedTables final : public norvane::vpn::NetworkTables {
 public:
  // `in_adapter_wait` refers to TimedSystem's flag. Reads made while it is set are left out
  // because the adapter wait is already one span covering them, and counting both would add the
  // same time twice.
  TimedTables(norvane::vpn::NetworkTables& real, Stopwatch& watch, const std::atomic<bool>& in_adapter_wait)
      : real_(real), watch_(watch), in_adapter_wait_(in_adapter_wait) {}
  std::optional<std::vector<norvane::vpn::AdapterRow>> Adapters(norvane::vpn::AdapterListing listing) override {
    const auto t = Clock::now();
    auto r = real_.Adapters(listing);
    if (!in_adapter_wait_) watch_.Add("table reads", "adapters", t);
    return r;
  }
  norvane::vpn::TableRead Ipv4Routes(std::vector<norvane::vpn::RouteRow>& rows) override {
    const auto t = Clock::now();
    auto r = real_.Ipv4Routes(rows);
    if (!in_adapter_wait_) watch_.Add("table reads", "routes", t);
    return r;
  }
  norvane::vpn::BestRouteAnswer BestRoute(std::uint32_t destination) override {
    const auto t = Clock::now();
    auto r = real_.BestRoute(destination);
    if (!in_adapter_wait_) watch_.Add("table reads", "best route", t);
    return r;
  }
  std::optional<bool> HasIpv6DefaultRoute() override {
    const auto t = Clock::now();
    auto r = real_.HasIpv6DefaultRoute();
    if (!in_adapter_wait_) watch_.Add("table reads", "IPv6 routes", t);
    return r;
  }
  norvane::vpn::TableRead Ipv6Routes(std::vector<norvane::vpn::Route6Row>& rows) override {
    const auto t = Clock::now();
    auto r = real_.Ipv6Routes(rows);
    if (!in_adapter_wait_) watch_.Add("table reads", "IPv6 routes", t);
    return r;
  }
  std::optional<std::string> Ipv6RouteToolOutput() override {
    const auto t = Clock::now();
    auto r = real_.Ipv6RouteToolOutput();
    watch_.Add("commands", "netsh interface ipv6 show route", t);
    return r;
  }
  std::optional<std::string> IpconfigOutput() override {
    const auto t = Clock::now();
    auto r = real_.IpconfigOutput();
    watch_.Add("commands", "ipconfig", t);
    return r;
  }

 private:
  norvane::vpn::NetworkTables& real_;
  Stopwatch& watch_;
  const std::atomic<bool>& in_adapter_wait_;
};

class TimedSystem final : public VpnSystem {
 public:
  // TimedTables wraps the real system's tables and shares this object's stopwatch and adapter-wait
  // flag, so the engine reaching the tables through Tables() is timed too.
  TimedSystem(VpnSystem& real, Stopwatch& watch)
      : real_(real), watch_(watch), tables_(real.Tables(), watch, in_adapter_wait) {}

  // Sleeps between the launch of tun2socks and the first command after it are the
  // adapter wait; every other sleep before ready is one of the fixed sleeps.
  std::atomic<bool> in_adapter_wait{false};

  // The locate, path, file-removal, query, stats, probe, journal, port and clock calls pass
  // straight through untimed, so their time ends up in the "engine's own" remainder.
  std::wstring LocateXray() override { return real_.LocateXray(); }
  std::wstring LocateTun2Socks() override { return real_.LocateTun2Socks(); }
  std::string RunPreflight(std::wstring* x, std::wstring* t) override {
    const auto s = Clock::now();
    auto r = real_.RunPreflight(x, t);
    watch_.Add("preflight and files", "preflight", s);
    return r;
  }
  std::string NarrowPath(const std::wstring& p) override { return real_.NarrowPath(p); }
  void ReleaseAdapter() override {
    const auto s = Clock::now();
    real_.ReleaseAdapter();
    watch_.Add("adapter holder", "release", s);
  }
  void EnsureAdapter() override {
    const auto s = Clock::now();
    real_.EnsureAdapter();
    watch_.Add("adapter holder", "ensure", s);
  }
  bool WriteConfigFile(const std::string& c, std::wstring* p) override {
    const auto s = Clock::now();
    auto r = real_.WriteConfigFile(c, p);
    watch_.Add("preflight and files", "configuration file", s);
    return r;
  }
  bool ValidateConfig(const std::wstring& x, const std::string& p) override {
    const auto s = Clock::now();
    auto r = real_.ValidateConfig(x, p);
    watch_.Add("core test run", "run -test", s);
    return r;
  }
  void RemoveFile(const std::wstring& p) override { real_.RemoveFile(p); }
  std::unique_ptr<norvane::vpn::SessionChild> StartXray(const std::wstring& x, const std::string& p) override {
    const auto s = Clock::now();
    auto r = real_.StartXray(x, p);
    watch_.Add("child launches", "core", s);
    return r;
  }
  std::unique_ptr<norvane::vpn::SessionChild> StartTun2Socks(const std::wstring& t, std::uint16_t port) override {
    const auto s = Clock::now();
    auto r = real_.StartTun2Socks(t, port);
    watch_.Add("child launches", "tun2socks", s);
    // The adapter wait starts once tun2socks is launched and lasts until the next RunCommand. Any
    // sleeps or table reads in between are covered by that one span.
    in_adapter_wait = true;
    adapter_wait_begin_ = Clock::now();
    return r;
  }
  void TerminateStrayComponents() override {
    const auto s = Clock::now();
    real_.TerminateStrayComponents();
    watch_.Add("stray sweep", "sweep", s);
  }
  bool QueryXray(const std::wstring& x, const std::string& a, std::string& o) override { return real_.QueryXray(x, a, o); }
  norvane::xray::StreamConnector* StatsConnector() override { return real_.StatsConnector(); }
  int ProbeSocksDelay(std::uint16_t port, const std::string& url) override { return real_.ProbeSocksDelay(port, url); }
  norvane::recovery::JournalStore& Journal() override { return real_.Journal(); }
  bool RunCommand(const std::string& command, std::uint32_t timeout_ms, bool log_failure) override {
    // exchange(false) closes the wait exactly once: only the first command after the tun2socks
    // launch records the span, whose end is stamped inside Add.
    if (in_adapter_wait.exchange(false)) watch_.Add("adapter wait", "adapter wait", adapter_wait_begin_);
    const auto s = Clock::now();
    auto r = real_.RunCommand(command, timeout_ms, log_failure);
    // The full command text is the label, so the same tool run with different arguments counts as
    // a separate entry in the per-command report.
    watch_.Add("commands", command, s);
    return r;
  }
  norvane::vpn::NetworkTables& Tables() override { return tables_; }
  std::uint16_t FindFreeLocalPort() override { return real_.FindFreeLocalPort(); }
  std::vector<std::string> ResolveIPv4(const std::string& host) override {
    const auto s = Clock::now();
    auto r = real_.ResolveIPv4(host);
    watch_.Add("name look-ups", host, s);
    return r;
  }
  std::vector<std::string> ResolveIPv6(const std::string& host) override {
    const auto s = Clock::now();
    auto r = real_.ResolveIPv6(host);
    watch_.Add("name look-ups", host, s);
    return r;
  }
  Clock::time_point Now() override { return real_.Now(); }
  void SleepFor(std::chrono::milliseconds d) override {
    const auto s = Clock::now();
    real_.SleepFor(d);
    // Sleeps during the adapter wait are not recorded on their own, since the wait span already
    // covers them.
    if (!in_adapter_wait) watch_.Add("fixed sleeps", std::to_string(d.count()) + " ms", s);
  }

 private:
  VpnSystem& real_;
  Stopwatch& watch_;
  TimedTables tables_;
  Clock::time_point adapter_wait_begin_;
};

// Notes when the tunnel became ready; everything else is dropped.
class ReadySink final : public norvane::log::Sink {
 public:
  // Only this exact message is noticed; its arrival time, not the moment main's polling loop sees
  // it, becomes the end of the round.
  void WriteTunnelLine(std::string_view message) override {
    if (message == "Norvane tunnel ready (default route verified)") {
      std::lock_guard<std::mutex> lock(mutex_);
      ready_ = Clock::now();
      seen_ = true;
    }
  }
  void WriteError(std::string_view) override {}
  void WriteOutput(std::string_view) override {}
  // Returns true once per ready line and clears the flag, so the next round needs a new line.
  // `*at` is written only when the line was seen.
  bool Ready(Clock::time_point* at) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (seen_) *at = ready_;
    return std::exchange(seen_, false);
  }

 private:
  std::mutex mutex_;
  bool seen_ = false;
  Clock::time_point ready_;
};

// The same configuration is given to Start in every round.
constexpr char kConfig[] = R"({
  "norvaneMeta": {"panelHost": "203.0.113.20"},
  "inbounds": [{"tag": "socks-in", "port": 10808, "listen": "127.0.0.1", "protocol": "socks", "settings": {"udp": true}}],
  "outbounds": [
    {"tag": "proxy", "protocol": "vless", "settings": {"vnext": [{"address": "vpn.norvane.test", "port": 443,
     "users": [{"id": "27848739-7e62-4138-9fd3-098a63964b6b", "encryption": "none"}]}]},
     "streamSettings": {"network": "tcp", "security": "reality"}},
    {"tag": "direct", "protocol": "freedom"}
  ]
})";

}  // namespace

int main(int argc, char** argv) {
  // With no argument there are 5 rounds. A zero, negative or non-numeric argument gives 1, because
  // atoi returns 0 and max raises it to 1.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  auto sink = std::make_shared<ReadySink>();
  norvane::log::ScopedSink scope(sink);
  Stopwatch watch;
  TimedSystem system(norvane::vpn::SystemVpnSystem(), watch);
  norvane::vpn::VpnService service(system);

  std::map<std::string, double> totals;      // category -> ms, summed over rounds
  std::map<std::string, double> commands;    // command -> ms
  std::map<std::string, int> command_counts;
  double total_ms = 0;
  int done = 0;
  for (int round = 0; round < rounds; ++round) {
    // Throws away spans left from the previous round's Stop, so a round's spans begin at its own
    // Start.
    watch.Take();
    const Clock::time_point start = Clock::now();
    // An empty string means Start accepted the connect. Any error ends the whole run with exit
    // code 1, so the summary is only printed when every round succeeded.
    const std::string error = service.Start(kConfig);
    if (!error.empty()) {
      std::fprintf(stderr, "start failed: %s\n", error.c_str());
      return 1;
    }
    Clock::time_point ready;
    // Polls every 5 ms. The ready time comes from the sink, so the poll interval does not widen
    // round_ms.
    while (!sink->Ready(&ready)) {
      // If the service stops before the ready line, no later round can be measured, so the program
      // exits.
      if (!service.IsRunning()) {
        std::fprintf(stderr, "the connect ended without a tunnel\n");
        return 1;
      }
      ::Sleep(5);
    }
    // Taken before Stop, so teardown spans are not in this round. They are discarded by the next
    // round's Take instead.
    const std::vector<Span> spans = watch.Take();
    service.Stop();
    const double round_ms = Ms(ready - start);
    total_ms += round_ms;
    ++done;
    double accounted = 0;
    for (const Span& span : spans) {
      // A span that ended after the ready line is dropped whole, even if it began before it.
      if (span.end > ready) continue;  // after the ready line (diagnostics, DNS)
      const double ms = Ms(span.end - span.begin);
      totals[span.category] += ms;
      accounted += ms;
      if (span.category == "commands") {
        commands[span.label] += ms;
        ++command_counts[span.label];
      }
    }
    // The remainder of the round after all recorded spans is charged to the engine. For example, a
    // 2000 ms round with 1700 ms of spans adds 300 ms here.
    totals["engine's own"] += round_ms - accounted;
    std::printf("round %d: %.0f ms from Start to ready\n", round + 1, round_ms);
  }

  // `done` equals `rounds` here, since any failed round returns early.
  std::printf("\nConnect time, mean of %d rounds: %.0f ms\n", done, total_ms / done);
  std::vector<std::pair<std::string, double>> sorted(totals.begin(), totals.end());
  // Categories are listed largest first.
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  for (const auto& [category, ms] : sorted) {
    // The first column is the mean per round and the second is the share of all rounds' time. For
    // example, 3000 ms of fixed sleeps over 5 rounds totalling 10000 ms prints 600.0 ms and 30.0
    // %.
    std::printf("  %-22s %7.1f ms  %5.1f %%\n", category.c_str(), ms / done, 100.0 * ms / total_ms);
  }
  std::printf("\nEach network command (mean per round, runs per round):\n");
  for (const auto& [command, ms] : commands) {
    // The run count is an integer mean, so 7 runs over 5 rounds prints x1.
    std::printf("  %7.1f ms  x%-2d %s\n", ms / done, command_counts[command] / done, command.c_str());
  }
  return 0;
}
