// The VPN-mode configuration pipeline (metadata, the structural reading, server
// address, SOCKS port, rewrite) on a typical VLESS configuration and on 1 MiB and
// 16 MiB ones, next to the same pipeline with the text searches alone (as before the
// structural reading) and through std::regex where std::regex survives.
//
//   config_pipeline_bench [--fresh-memory]     all benchmarks
//   config_pipeline_bench --once <MiB> [gap]   one pipeline run, for /usr/bin/time -v
//
// By default freed memory stays with the allocator between iterations: otherwise
// every 16 MiB iteration pays for page faults on fresh buffers, which on a busy
// virtual machine cost several times the work itself and hide how the code scales.
// --fresh-memory keeps the allocator's defaults and so includes them.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "engine/config/config_meta.h"
#include "engine/config/config_search.h"
#include "engine/config/config_structure.h"
#include "engine/config/vpn_injection.h"
#include "engine/log/sink.h"

namespace {

using norvane::config::ConfigMeta;

constexpr char kHead[] = R"({"__norvane_blocked_apps":["chrome.exe","steam.exe"],
  "log": {"loglevel": "warning", "access": "", "error": ""},
  "inbounds": [
    {"tag": "socks-in", "port": 10808, "listen": "127.0.0.1", "protocol": "socks",
     "settings": {"auth": "noauth", "udp": true, "userLevel": 8},
     "sniffing": {"enabled": true, "destOverride": ["http", "tls", "quic"], "routeOnly": false}},
    {"tag": "http-in", "port": 10809, "listen": "[::1]", "protocol": "http",
     "settings": {"userLevel": 8}}
  ],
  "outbounds": [
    {"tag": "proxy", "protocol": "vless",
     "settings": {"vnext": [{"address": "vpn.example.net", "port": 443,
       "users": [{"id": "5783a3e7-e373-51cd-8642-c83782b807c5", "encryption": "none",
                  "flow": "xtls-rprx-vision", "level": 8}]}]},
     "streamSettings": {"network": "tcp", "security": "reality",
       "realitySettings": {"serverName": "www.example.com", "fingerprint": "chrome",
         "publicKey": "Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw", "shortId": "6ba85179e30d4fc2",
         "spiderX": "/"},
       "tcpSettings": {"header": {"type": "none"}}},
     "mux": {"enabled": false, "concurrency": -1}},
    {"tag": "direct", "protocol": "freedom", "settings": {"domainStrategy": "UseIP"}},
    {"tag": "block", "protocol": "blackhole", "settings": {"response": {"type": "http"}}}
  ],
  "routing": {"domainStrategy": "IPIfNonMatch", "rules": [
)";

constexpr char kTail[] = R"(    {"type": "field", "ip": ["geoip:private"], "outboundTag": "direct"}
  ]},
  "norvaneMeta": {"panelHost": "panel.example.org", "bypassSubnets": ["192.168.0.0/16", "10.0.0.0/8"],
    "directDomains": ["*.corp.example", "intranet.example:8443"], "shareProxyPorts": [10808, 10809]}
})";

// A configuration of about `bytes`: the typical one with as many routing rules as
// it takes. With `gap`, a member ahead of it holds a "tag" of "socks", all the rules
// and only then a "port": the shape on which std::regex runs out of stack.
std::string MakeConfig(std::size_t bytes, bool gap) {
  std::string config;
  config.reserve(bytes + 4096);
  const std::string head = kHead;
  const std::string gap_open = "{\"stub\": {\"tag\": \"socks\", \"rules\": [\n";
  const std::string gap_close = "    {}], \"port\": 10810},\n";
  const std::size_t fixed = head.size() + sizeof(kTail) + (gap ? gap_open.size() + gap_close.size() : 0);
  std::string rules;
  rules.reserve(bytes);
  char rule[160];
  for (int i = 0; fixed + rules.size() < bytes; ++i) {
    const int n = std::snprintf(rule, sizeof rule,
                                R"(    {"type": "field", "domain": ["domain:site%07d.example"], "outboundTag": "%s"},)"
                                "\n",
                                i, i % 3 == 0 ? "block" : "direct");
    rules.append(rule, static_cast<std::size_t>(n));
  }
  if (gap) {
    config += gap_open;
    config += rules;
    config += gap_close;
    config.append(head, 1, std::string::npos);  // without its "{"
  } else {
    config += head;
    config += rules;
  }
  config += kTail;
  return config;
}

struct PipelineResult {
  std::string injected;
  std::string server;
  int socks_port = 0;
};

// As the VPN connect sequence runs it: one structural reading gives the server
// (for the rewrite and for the routes) and the SOCKS inbound; the text search of the
// port still runs for the choice of its log line.
PipelineResult RunPipeline(const std::string& original) {
  namespace config = norvane::config;
  norvane::log::NullSink discard;
  std::string text = original;  // the service keeps its own copy
  const ConfigMeta meta = config::ExtractConfigMeta(text);
  const config::ConfigStructure structure = config::ReadConfigStructure(text);
  const config::ConfigSummary summary = config::Summarize(structure, config::ListenRules::kVpnRewrite);
  std::string with_inbound;
  if (summary.parsed && !summary.socks) {
    const auto insertion = config::OwnSocksInsertion(structure, 20999);
    with_inbound = text;
    if (insertion) with_inbound.insert(insertion->offset, insertion->text);
  }
  PipelineResult result;
  result.injected = config::InjectVpnConfig(with_inbound.empty() ? text : with_inbound, summary, meta.panelHost,
                                            meta.directDomains, meta.blockedApps, discard);
  const auto searched = config::DetectSocksPort(text);
  result.socks_port = summary.socks ? summary.socks->port : 20999;
  benchmark::DoNotOptimize(searched);
  result.server = config::ServerAddressOf(summary, text, discard);
  return result;
}

// The same with the text searches alone, as before the structural reading.
PipelineResult RunTextPipeline(const std::string& original) {
  namespace config = norvane::config;
  norvane::log::NullSink discard;
  std::string text = original;
  const ConfigMeta meta = config::ExtractConfigMeta(text);
  PipelineResult result;
  const config::ConfigSummary unparsed;  // sends every search to the text patterns
  result.injected = config::InjectVpnConfig(text, unparsed, meta.panelHost, meta.directDomains, meta.blockedApps, discard);
  const auto socks = config::DetectSocksPort(text);
  result.socks_port = socks ? socks->port : config::kDefaultSocksPort;
  result.server = config::SearchServerAddress(text, discard);
  return result;
}

// The same searches through std::regex (the insertions and the bracket counting are
// not regex work and are shared).
struct RegexSearches {
  std::regex blocked{R"re("__norvane_blocked_apps"\s*:\s*\[([^\]]*)\])re", std::regex::icase};
  std::regex panel{R"re("panelHost"\s*:\s*"([^"]+)")re", std::regex::icase};
  std::regex subnets{R"re("bypassSubnets"\s*:\s*\[([^\]]*)\])re", std::regex::icase};
  std::regex domains{R"re("directDomains"\s*:\s*\[([^\]]*)\])re", std::regex::icase};
  std::regex ports{R"re("shareProxyPorts"\s*:\s*\[([^\]]*)\])re", std::regex::icase};
  std::regex item{R"re("([^"]+)")re"};
  std::vector<std::regex> address = {
      std::regex(R"re("outbounds"[\s\S]{0,2000}?"address"\s*:\s*"([^"]+)")re"),
      std::regex(R"re("protocol"\s*:\s*"(?:vless|vmess|trojan|shadowsocks|hysteria)"[\s\S]{0,1000}?"address"\s*:\s*"([^"]+)")re"),
      std::regex(R"re("vnext"[\s\S]{0,1000}?"address"\s*:\s*"([^"]+)")re"),
      std::regex(R"re("servers"[\s\S]{0,1000}?"address"\s*:\s*"([^"]+)")re"),
      std::regex(R"re("protocol"\s*:\s*"wireguard"[\s\S]{0,2000}?"endpoint"\s*:\s*"([^"]+)")re")};
  std::vector<std::regex> socks = {
      std::regex(R"re("tag"\s*:\s*"(?:in_proxy|socks-in|socks)"[\s\S]*?"port"\s*:\s*(\d+))re"),
      std::regex(R"re("protocol"\s*:\s*"socks"[\s\S]{0,500}?"port"\s*:\s*(\d+))re"),
      std::regex(R"re("port"\s*:\s*(\d+)[\s\S]{0,300}?"protocol"\s*:\s*"socks")re")};
  std::regex listen{R"re("listen"\s*:\s*"\[::1\]")re"};

  std::vector<std::string> Items(const std::regex& array, const std::string& text) const {
    std::vector<std::string> out;
    std::smatch m;
    if (!std::regex_search(text, m, array)) return out;
    const std::string content = m.str(1);
    for (auto it = std::sregex_iterator(content.begin(), content.end(), item);
         it != std::sregex_iterator(); ++it) {
      out.push_back((*it).str(1));
    }
    return out;
  }

  std::string Address(const std::string& text) const {
    std::smatch m;
    for (const std::regex& re : address) {
      if (std::regex_search(text, m, re)) return m.str(1);
    }
    return {};
  }

  PipelineResult Run(const std::string& original) const {
    norvane::log::NullSink discard;
    std::string config = original;
    ConfigMeta meta;
    std::smatch m;
    const std::size_t k = config.find("\"__norvane_blocked_apps\"");
    if (k != std::string::npos) {
      meta.blockedApps = Items(blocked, config);
      norvane::config::RemoveJsonMember(config, k);
    }
    const std::size_t b = config.find("\"norvaneMeta\"");
    if (b != std::string::npos) {
      if (std::regex_search(config, m, panel)) meta.panelHost = m.str(1);
      meta.bypassSubnets = Items(subnets, config);
      meta.directDomains = Items(domains, config);
      Items(ports, config);
      norvane::config::RemoveJsonMember(config, b);
    }
    PipelineResult result;
    result.server = Address(config);
    for (const std::regex& re : socks) {
      if (std::regex_search(config, m, re)) {
        result.socks_port = std::atoi(m.str(1).c_str());
        break;
      }
    }
    Address(config);  // the rewrite searches the address again
    const std::string replaced = std::regex_replace(config, listen, "\"listen\": \"127.0.0.1\"");
    const norvane::config::ConfigSummary unparsed;
    result.injected = norvane::config::InjectVpnConfig(replaced, unparsed, meta.panelHost, meta.directDomains,
                                                       meta.blockedApps, discard);
    return result;
  }
};

const std::string& ConfigOf(std::size_t bytes, bool gap) {
  static std::string cached;
  static std::size_t cached_bytes = 0;
  static bool cached_gap = false;
  if (cached_bytes != bytes || cached_gap != gap) {
    cached = MakeConfig(bytes, gap);
    cached_bytes = bytes;
    cached_gap = gap;
  }
  return cached;
}

void BM_Pipeline(benchmark::State& state) {
  const std::string& config = ConfigOf(static_cast<std::size_t>(state.range(0)), state.range(1) != 0);
  for (auto _ : state) {
    PipelineResult result = RunPipeline(config);
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(config.size()));
  state.counters["config_bytes"] = static_cast<double>(config.size());
}

void BM_PipelineTextSearches(benchmark::State& state) {
  const std::string& config = ConfigOf(static_cast<std::size_t>(state.range(0)), state.range(1) != 0);
  for (auto _ : state) {
    PipelineResult result = RunTextPipeline(config);
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(config.size()));
  state.counters["config_bytes"] = static_cast<double>(config.size());
}

void BM_PipelineStdRegex(benchmark::State& state) {
  static const RegexSearches searches;
  const std::string& config = ConfigOf(static_cast<std::size_t>(state.range(0)), false);
  for (auto _ : state) {
    PipelineResult result = searches.Run(config);
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(config.size()));
  state.counters["config_bytes"] = static_cast<double>(config.size());
}

constexpr std::int64_t kTypical = 5 * 1024;
constexpr std::int64_t kOneMiB = 1 << 20;
constexpr std::int64_t kSixteenMiB = 16 << 20;

BENCHMARK(BM_Pipeline)
    ->ArgNames({"bytes", "gap"})
    ->Args({kTypical, 0})
    ->Args({kOneMiB, 0})
    ->Args({kSixteenMiB, 0})
    ->Args({kOneMiB, 1})
    ->Args({kSixteenMiB, 1})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PipelineTextSearches)
    ->ArgNames({"bytes", "gap"})
    ->Args({kTypical, 0})
    ->Args({kOneMiB, 0})
    ->Args({kSixteenMiB, 0})
    ->Args({kOneMiB, 1})
    ->Args({kSixteenMiB, 1})
    ->Unit(benchmark::kMicrosecond);
// The gap shape is left out here: std::regex overflows the stack on it.
BENCHMARK(BM_PipelineStdRegex)
    ->ArgNames({"bytes"})
    ->Arg(kTypical)
    ->Arg(kOneMiB)
    ->Arg(kSixteenMiB)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--once") == 0) {
    const std::size_t mib = std::strtoul(argv[2], nullptr, 10);
    const std::string config = MakeConfig(mib << 20, argc >= 4);
    const PipelineResult result = RunPipeline(config);
    std::printf("input %zu bytes, output %zu bytes, server %s, socks %d\n", config.size(),
                result.injected.size(), result.server.c_str(), result.socks_port);
    return 0;
  }
  if (argc >= 2 && std::strcmp(argv[1], "--fresh-memory") == 0) {
    argv[1] = argv[0];
    --argc;
    ++argv;
  } else {
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
