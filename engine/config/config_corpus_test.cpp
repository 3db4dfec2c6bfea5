// Every search of a configuration against the corpus of configurations as users
// have them (testing/config_corpus): the server, and the SOCKS port that tun2socks,
// the plugin's probes, the system proxy and the delay test of a configuration use.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "engine/config/config_search.h"
#include "engine/config/config_structure.h"
#include "engine/config/proxy_injection.h"
#include "engine/config/vpn_injection.h"
#include "engine/log/memory_sink.h"
#include "testing/config_corpus/corpus.h"

namespace norvane::config {
namespace {

using norvane::testing::CorpusEntry;

// Every port is free; the free ones handed out are new each time.
class AllFree : public LocalPorts {
 public:
  bool IsFree(std::uint16_t) override { return true; }
  std::uint16_t FindFree() override { return next_++; }

 private:
  std::uint16_t next_ = 40000;
};

std::vector<CorpusEntry> Corpus() {
  std::vector<CorpusEntry> corpus = norvane::testing::LoadCorpus(NORVANE_CONFIG_CORPUS_DIR);
  for (const CorpusEntry& entry : std::vector<CorpusEntry>(corpus)) {
    if (entry.file != norvane::testing::kInflatedCorpusFile) continue;
    CorpusEntry large = entry;
    large.file += " (16 MiB)";
    large.text = norvane::testing::Inflated(entry.text, 16u << 20);
    corpus.push_back(std::move(large));
  }
  return corpus;
}

TEST(ConfigCorpus, EverySearchFindsWhatTheFileSays) {
  const std::vector<CorpusEntry> corpus = Corpus();
  ASSERT_GE(corpus.size(), 13u);
  for (const CorpusEntry& c : corpus) {
    SCOPED_TRACE(c.file);
    ASSERT_FALSE(c.text.empty());
    const ConfigSummary summary = SummarizeConfig(c.text);
    ASSERT_TRUE(summary.parsed) << summary.parse_error;
    EXPECT_EQ(summary.server_host, c.server);

    log::MemorySink sink;
    EXPECT_EQ(ExtractServerAddress(c.text, sink), c.server);
    EXPECT_EQ(sink.TakeErrors(), "VPN Service: Extracted server address: " + c.server + "\n");

    // VPN mode (the plugin remembers the session's port for its probes) and proxy mode.
    EXPECT_EQ(SessionSocksPort(c.text), c.socks);
    EXPECT_EQ(ExtractSocksPort(c.text), c.socks.value_or(kDefaultSocksPort));
    EXPECT_EQ(ProxySocksPort(c.text), c.socks);

    // Proxy mode's file: the port the system proxy is pointed at is the file's, or
    // the one of the inbound it gained.
    AllFree ports;
    const ProxyPreparation prepared = PrepareProxyConfig(c.text, ports, PortMoves::kBusyOnly);
    EXPECT_EQ(prepared.socks_added.has_value(), !c.socks.has_value());
    EXPECT_EQ(ProxySocksPort(prepared.text), c.socks ? c.socks : prepared.socks_added);
    const ConfigSummary prepared_summary = SummarizeConfig(prepared.text);
    ASSERT_TRUE(prepared_summary.parsed) << prepared_summary.parse_error;
    EXPECT_EQ(prepared_summary.server_host, c.server);

    // The delay test of a configuration moves every listening port: the probe's port
    // is the moved SOCKS inbound's.
    AllFree fresh;
    const ProxyPreparation probe = PrepareProxyConfig(c.text, fresh, PortMoves::kAll);
    const std::optional<std::uint16_t> probe_port = ProxySocksPort(probe.text);
    ASSERT_TRUE(probe_port);
    EXPECT_GE(*probe_port, 40000);
    EXPECT_NE(probe_port, c.socks);

    // The VPN rewrite keeps both answers: its API inbound is never taken for the
    // SOCKS inbound, nor the rules it adds for a server.
    log::NullSink discard;
    const std::string injected = InjectVpnConfig(c.text, "", {}, {}, discard);
    const ConfigSummary after = SummarizeConfig(injected, ListenRules::kVpnRewrite);
    ASSERT_TRUE(after.parsed) << after.parse_error;
    EXPECT_EQ(after.server_host, c.server);
    EXPECT_EQ(after.socks ? std::optional<std::uint16_t>(after.socks->port) : std::nullopt, c.socks);
  }
}

// The listening ports proxy mode moves are exactly the inbounds' own numbers.
TEST(ConfigCorpus, ProxyModeMovesTheInboundPortsOnly) {
  for (const CorpusEntry& c : Corpus()) {
    SCOPED_TRACE(c.file);
    const ConfigStructure before = ReadConfigStructure(c.text);
    AllFree fresh;
    const ConfigStructure after = ReadConfigStructure(PrepareProxyConfig(c.text, fresh, PortMoves::kAll).text);
    ASSERT_TRUE(before.parsed && after.parsed);
    ASSERT_EQ(after.inbounds.size(), before.inbounds.size() + (c.socks ? 0 : 1));
    for (std::size_t i = 0; i < after.inbounds.size(); ++i) {
      const InboundEntry& inbound = after.inbounds[i];
      if (inbound.tag == kOwnSocksTag || !inbound.port) continue;
      // Written as a number it moved; written as text it stays.
      const auto was = std::find_if(before.inbounds.begin(), before.inbounds.end(),
                                    [&](const InboundEntry& b) { return b.tag == inbound.tag && b.protocol == inbound.protocol; });
      ASSERT_NE(was, before.inbounds.end());
      EXPECT_TRUE(*inbound.port >= 40000 || inbound.port == was->port);
    }
    ASSERT_EQ(after.outbounds.size(), before.outbounds.size());
    for (std::size_t i = 0; i < after.outbounds.size(); ++i) EXPECT_EQ(after.outbounds[i].server, before.outbounds[i].server);
  }
}

}  // namespace
}  // namespace norvane::config
