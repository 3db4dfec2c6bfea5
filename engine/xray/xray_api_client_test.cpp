#include "engine/xray/xray_api_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/log/memory_sink.h"

namespace norvane::xray {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// A runner that answers every run with `answer` and remembers the arguments.
struct ScriptedCore {
  CoreRun result = CoreRun::kDone;
  std::string answer;
  std::vector<std::string> runs;
  CoreRunner Runner() {
    return [this](const std::string& arguments, std::string& output) {
      runs.push_back(arguments);
      if (result == CoreRun::kDone) output = answer;
      return result;
    };
  }
};

TEST(XrayApiClient, TakesHostAndPortFromTheAddress) {
  struct Case {
    const char* address;
    const char* host;
    int port;
  };
  const Case cases[] = {
      {"127.0.0.1:10085", "127.0.0.1", 10085}, {"localhost", "localhost", 10085},
      {"127.0.0.1:", "127.0.0.1", 10085},      {"127.0.0.1:abc", "127.0.0.1", 10085},
      {"h: 7000x:1", "h", 7000},               {"h:-5", "h", -5},
      {"h:99999999999", "h", 10085},
  };
  for (const Case& c : cases) {
    XrayApiClient client(nullptr);
    client.SetAddress(c.address);
    EXPECT_EQ(client.host(), c.host) << c.address;
    EXPECT_EQ(client.port(), c.port) << c.address;
  }
}

TEST(XrayApiClient, QueriesThePatternFormAndReadsItLineByLine) {
  ScriptedCore core;
  core.answer =
      "{\n    \"stat\": [\n"
      "        {\n            \"name\": \"inbound>>>socks>>>traffic>>>uplink\",\n            \"value\": 100\n        },\n"
      "        {\n            \"name\": \"outbound>>>proxy>>>traffic>>>downlink\",\n            \"value\": 200,\n        },\n"
      "        {\n            \"name\": \"user>>>a@b>>>traffic>>>uplink\",\n            \"value\": 5\n        },\n"
      "        {\n            \"name\": \"odd>>>uplink>>>downlink\",\n            \"value\": 7\n        },\n"
      "        {\n            \"name\": \"quoted>>>downlink\",\n            \"value\": \"300\"\n        },\n"
      "        {\n            \"name\": \"inbound>>>socks>>>traffic>>>uplink\",\n            \"value\": 1000\n        }\n"
      "    ]\n}\n";
  XrayApiClient client(core.Runner());
  client.SetAddress("127.0.0.1:10085");
  std::map<std::string, std::int64_t> stats;
  ASSERT_TRUE(client.QueryStats(stats));
  EXPECT_THAT(core.runs, ElementsAre("api statsquery -s 127.0.0.1:10085 -pattern \"\""));
  EXPECT_THAT(stats, ElementsAre(Pair("inbound>>>socks>>>traffic>>>uplink", 1000), Pair("odd>>>uplink>>>downlink", 7),
                                 Pair("outbound>>>proxy>>>traffic>>>downlink", 200),
                                 Pair("quoted>>>downlink", 0), Pair("user>>>a@b>>>traffic>>>uplink", 5)));
  const TrafficTotals totals = SumTraffic(stats);
  EXPECT_EQ(totals.uplink, 1000 + 7 + 5);  // a name with both words counts as uplink only
  EXPECT_EQ(totals.downlink, 200);
}

TEST(ParseStatsLines, OneObjectPerLineYieldsAtMostOneEntryPerLine) {
  EXPECT_THAT(ParseStatsLines("{\"name\": \"a>>>uplink\", \"value\": 4}, {\"name\": \"b\", \"value\": 5}\n"
                              "{\"name\": \"c\", \"value\": 99999999999999999999}\n"
                              "\"name\": \"d\"\n\"value\": -3\n}"),
              ElementsAre(Pair("a>>>uplink", 4), Pair("c", 0), Pair("d", -3)));
}

TEST(XrayApiClient, TimedOutOrUnstartedRunsAreFailures) {
  log::ScopedMemorySink sink;
  ScriptedCore core;
  core.result = CoreRun::kTimedOut;
  XrayApiClient client(core.Runner());
  client.SetAddress("127.0.0.1:7000");
  std::map<std::string, std::int64_t> stats = {{"kept", 1}};
  EXPECT_FALSE(client.QueryStats(stats));
  EXPECT_THAT(stats, ElementsAre(Pair("kept", 1)));
  EXPECT_EQ(sink->TakeErrors(),
            "RunXrayApiCommand: Timeout waiting for command: api statsquery -s 127.0.0.1:7000 -pattern \"\"\n");
  EXPECT_EQ(client.GetVersion(), "");

  core.result = CoreRun::kNotStarted;
  EXPECT_FALSE(client.QueryStats(stats));
  EXPECT_EQ(sink->TakeErrors(), "RunXrayApiCommand: Timeout waiting for command: version\n");
}

TEST(XrayApiClient, VersionIsTheWholeFirstLine) {
  ScriptedCore core;
  core.answer = "Xray 1.8.24 (Xray, Penetrates Everything.) Custom (go1.21 windows/amd64)\nA unified platform\n";
  XrayApiClient client(core.Runner());
  EXPECT_EQ(client.GetVersion(), "Xray 1.8.24 (Xray, Penetrates Everything.) Custom (go1.21 windows/amd64)");
  EXPECT_THAT(core.runs, ElementsAre("version"));
  core.answer = "";
  EXPECT_EQ(client.GetVersion(), "");
}

TEST(FindVersionNumber, TheNumberAfterTheWord) {
  struct Case {
    const char* output;
    std::optional<std::string> number;
  };
  const Case cases[] = {
      {"Xray 1.8.24 (Xray, Penetrates Everything.) 3ac8d2c\nmore", "1.8.24"},
      {"banner\nXray\t \n25.10.15", "25.10.15"},
      {"Xray v1.2.3 then Xray 4.5.6.7", "4.5.6"},
      {"Xray 1.8", std::nullopt},
      {"XrayCore 1.2.3", std::nullopt},
      {"xray 1.2.3", std::nullopt},
      {"Xray 1..2", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(FindVersionNumber(c.output), c.number) << c.output;
}

}  // namespace
}  // namespace norvane::xray
