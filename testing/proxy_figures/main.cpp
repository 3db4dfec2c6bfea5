// Figures for the delay probes, run by hand under Wine (see docs/figures.md):
//
//   norvane_proxy_figures.exe [ROUNDS]
//
// Starts the test web server and our core stand-in with a SOCKS5 inbound, then, in
// alternating order within each round so that both see the same machine load:
//   probe     ProbeSocksDelay / ProbeProxyDelay of http://probe.norvane.test/status/204,
//             the wall time of the whole call and the delay it reports
//   baseline  a bare TCP connect to the same inbound, the SOCKS5 exchange and the same
//             HEAD, written out by hand with blocking Winsock calls
// and prints the medians of their wall times and the ratio probe/baseline. An HTTPS
// probe is timed too (no baseline: that would need a TLS stack of its own). Last,
// MeasureConfigDelay of the same configuration against its 1.2 s start-up floor.

#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine/log/memory_sink.h"
#include "engine/proxy/delay_probe.h"
#include "engine/proxy/xray_proxy_service.h"
#include "testing/fake_xray/running_core_win.h"
#include "testing/fake_xray/stand_in_proxy_host_win.h"
#include "testing/webserver/loopback_web_server_win.h"
#include "testing/wine/wine_paths.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using norvane::testing::WinsockScope;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

double Percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

bool SendAll(SOCKET s, const std::string& data) {
  return ::send(s, data.data(), static_cast<int>(data.size()), 0) == static_cast<int>(data.size());
}

bool ReceiveAtLeast(SOCKET s, std::string& into, std::size_t count) {
  char buffer[4096];
  while (into.size() < count) {
    const int got = ::recv(s, buffer, static_cast<int>(std::min(sizeof buffer, count - into.size())), 0);
    if (got <= 0) return false;
    into.append(buffer, static_cast<std::size_t>(got));
  }
  return true;
}

// The same exchange as the probe, with nothing around it.
bool Baseline(int port) {
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  const BOOL no_delay = TRUE;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&no_delay), sizeof no_delay);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<u_short>(port));
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  std::string reply;
  const std::string host = "probe.norvane.test";
  ok = ok && SendAll(s, std::string("\x05\x01\x00", 3)) && ReceiveAtLeast(s, reply, 2);
  ok = ok && SendAll(s, std::string("\x05\x01\x00\x03", 4) + static_cast<char>(host.size()) + host + std::string("\x00\x50", 2)) &&
       ReceiveAtLeast(s, reply, 12);
  ok = ok && SendAll(s, "HEAD /status/204 HTTP/1.1\r\nHost: " + host +
                            "\r\nUser-Agent: Norvane/1.0\r\nConnection: close\r\n\r\n");
  std::string response;
  char buffer[4096];
  while (ok && response.find("\r\n\r\n") == std::string::npos) {
    const int got = ::recv(s, buffer, sizeof buffer, 0);
    if (got <= 0) ok = false;
    if (got > 0) response.append(buffer, static_cast<std::size_t>(got));
  }
  ::closesocket(s);
  return ok;
}

double Time(const std::function<bool()>& action, int& failures) {
  const Clock::time_point start = Clock::now();
  if (!action()) ++failures;
  return Ms(Clock::now() - start);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
  norvane::log::ScopedMemorySink quiet;  // the engine's lines are not the figures
  WinsockScope winsock;
  const fs::path folder = fs::temp_directory_path() / ("norvane_figures_" + std::to_string(::GetCurrentProcessId()));
  fs::create_directories(folder);
  norvane::testing::LoopbackWebServer server((folder / "web").wstring());
  if (!server.Started()) {
    std::printf("web server: %s\n", server.failure().c_str());
    return 1;
  }
  const std::string hosts = "probe.norvane.test:80=127.0.0.1:" + std::to_string(server.http_port()) +
                            ",probe.norvane.test:443=127.0.0.1:" + std::to_string(server.tls_port());
  ::SetEnvironmentVariableA("NORVANE_FAKE_XRAY_HOSTS", hosts.c_str());
  const int port = norvane::testing::FreeLoopbackPort();
  const std::string config = R"({"inbounds": [{"tag": "in_proxy", "port": )" + std::to_string(port) +
                             R"(, "protocol": "socks"}], "outbounds": [{"tag": "proxy", "protocol": "freedom"}]})";
  const fs::path core = norvane::testing::WinePathOf(NORVANE_FAKE_XRAY);
  int failures = 0;
  {
    norvane::testing::RunningCore running(core.string(), folder / "core", config, port);
    const auto p = static_cast<std::uint16_t>(port);
    const std::string http = "http://probe.norvane.test/status/204";
    for (int i = 0; i < 5; ++i) {  // warm-up: first connections, first TLS handshake
      Baseline(port);
      norvane::proxy::ProbeSocksDelay(p, http);
      norvane::proxy::ProbeSocksDelay(p, "https://probe.norvane.test/status/204");
    }
    std::vector<double> socks, reported, crack, baseline, https;
    for (int i = 0; i < rounds; ++i) {
      const auto probe = [&] {
        socks.push_back(Time(
            [&] {
              const int delay = norvane::proxy::ProbeSocksDelay(p, http);
              reported.push_back(delay);
              return delay > 0;
            },
            failures));
      };
      const auto bare = [&] { baseline.push_back(Time([&] { return Baseline(port); }, failures)); };
      if (i % 2 == 0) {
        probe();
        bare();
      } else {
        bare();
        probe();
      }
      crack.push_back(Time([&] { return norvane::proxy::ProbeProxyDelay(p, http) > 0; }, failures));
      https.push_back(
          Time([&] { return norvane::proxy::ProbeSocksDelay(p, "https://probe.norvane.test/status/204") > 0; }, failures));
    }
    std::printf("rounds %d, failures %d\n", rounds, failures);
    std::printf("baseline (connect + SOCKS5 + HEAD)  median %.3f ms  p90 %.3f ms\n", Median(baseline),
                Percentile(baseline, 0.9));
    std::printf("ProbeSocksDelay http                median %.3f ms  p90 %.3f ms  ratio %.3f\n", Median(socks),
                Percentile(socks, 0.9), Median(socks) / Median(baseline));
    std::printf("ProbeSocksDelay http, as reported   median %.0f ms (whole ms)  ratio %.3f\n", Median(reported),
                Median(reported) / Median(baseline));
    // Each probe against the baseline run right next to it, which saw the same load.
    std::vector<double> paired;
    for (std::size_t i = 0; i < socks.size() && i < baseline.size(); ++i) paired.push_back(socks[i] / baseline[i]);
    std::printf("ProbeSocksDelay http / its neighbour baseline, median of %zu pairs: %.3f\n", paired.size(),
                Median(paired));
    std::printf("ProbeProxyDelay http                median %.3f ms  p90 %.3f ms  ratio %.3f\n", Median(crack),
                Percentile(crack, 0.9), Median(crack) / Median(baseline));
    std::printf("ProbeSocksDelay https               median %.3f ms  p90 %.3f ms\n", Median(https),
                Percentile(https, 0.9));
  }

  norvane::testing::StandInProxyHost host(core);
  norvane::proxy::XrayProxyService service(host);
  std::vector<double> walls;
  const int config_rounds = std::max(3, rounds / 6);
  for (int i = 0; i < config_rounds; ++i) {
    walls.push_back(Time(
        [&] { return service.MeasureConfigDelay(config, "http://probe.norvane.test/status/204") > 0; }, failures));
  }
  std::printf("MeasureConfigDelay (%d runs)        median %.1f ms  min %.1f  max %.1f  over the 1200 ms floor: %.1f ms\n",
              config_rounds, Median(walls), *std::min_element(walls.begin(), walls.end()),
              *std::max_element(walls.begin(), walls.end()), Median(walls) - 1200.0);
  std::printf("failures in total %d\n", failures);
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  return failures == 0 ? 0 : 1;
}
