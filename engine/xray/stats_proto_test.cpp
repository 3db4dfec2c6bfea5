/*
 * Unit tests for the statistics wire codec, building messages by hand with small helpers that
 * follow proto3 encoding. They cover the request bytes, decoding with omitted and unknown fields,
 * each refusal reason in the decoder, and the exact counter-count limit; each failure case also
 * checks that the output vector is emptied.
 */
#include "engine/xray/stats_proto.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

namespace norvane::xray {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Only wire type 2 gets a length prefix; for other types the payload is appended raw, so Field(9,
// 5, "abcd") is a four-byte fixed32.
std::string Field(int number, int wire, const std::string& payload) {
  std::string out;
  AppendVarint(out, static_cast<std::uint64_t>(number << 3 | wire));
  if (wire == 2) AppendVarint(out, payload.size());
  return out + payload;
}
std::string Varint(std::uint64_t v) {
  std::string out;
  AppendVarint(out, v);
  return out;
}
// Leaves out an empty name and a zero value, as proto3 does, so the tests can check that missing
// fields decode as defaults.
std::string Stat(const std::string& name, std::uint64_t value) {
  std::string body;
  if (!name.empty()) body += Field(1, 2, name);
  if (value != 0) body += Field(2, 0, Varint(value));
  return Field(1, 2, body);
}

TEST(StatsProto, RequestWithDefaultsIsEmptyAndOthersEncode) {
  EXPECT_EQ(EncodeQueryStatsRequest("", false), "");
  // 0x0A, length 2 and "up" for the pattern, then 0x10 0x01 for reset true.
  EXPECT_EQ(EncodeQueryStatsRequest("up", true), std::string("\x0A\x02up\x10\x01", 6));
}

TEST(StatsProto, DecodesCountersZerosUnknownFieldsAndTheInt64Limit) {
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  // The last entry puts an unknown fixed32 field ahead of the name, and its value is the largest
  // int64, the top of the accepted range.
  const std::string message = Stat("outbound>>>proxy>>>traffic>>>uplink", 100) +
                              Stat("outbound>>>proxy>>>traffic>>>downlink", 0) +  // value omitted
                              Field(7, 0, Varint(3)) +                             // unknown varint
                              Field(1, 2, Field(9, 5, "abcd") + Field(1, 2, "big") + Field(2, 0, Varint(max)));
  std::vector<StatCounter> counters;
  std::string error;
  ASSERT_TRUE(DecodeQueryStatsResponse(message, counters, &error)) << error;
  EXPECT_THAT(counters, ElementsAre(StatCounter{"outbound>>>proxy>>>traffic>>>uplink", 100},
                                    StatCounter{"outbound>>>proxy>>>traffic>>>downlink", 0},
                                    StatCounter{"big", max}));
  ASSERT_TRUE(DecodeQueryStatsResponse("", counters, &error));
  EXPECT_THAT(counters, IsEmpty());
}

TEST(StatsProto, RefusesBrokenAndOversizedAnswersWithAReason) {
  // Nine 0xFF bytes then 0x7F: the tenth byte is above 1, so the decoder refuses it.
  const std::string ten_byte_overflow = "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x7F";
  struct Case {
    const char* what;
    std::string message;
    const char* reason;
  } cases[] = {
      {"negative value", Stat("a", static_cast<std::uint64_t>(-5)), "negative counter value"},
      {"varint past 64 bits", Field(1, 2, Field(2, 0, ten_byte_overflow)), "malformed counter value"},
      {"eleven-byte varint", Field(1, 2, "\x10" + std::string(10, '\x80') + "\x01"), "malformed counter value"},
      {"name over the limit", Stat(std::string(1 << 20, 'n'), 1), "counter name over 1024 bytes"},
      {"length past the end", std::string("\x0A\x05\x0A\x01", 4), "malformed answer"},
      {"name length past the end", Field(1, 2, std::string("\x0A\x09n", 3)), "malformed counter name"},
      {"group wire type", std::string("\x0B", 1), "malformed answer"},
      {"field zero", std::string("\x00\x00", 2), "malformed answer"},
      {"truncated tag", std::string("\x80", 1), "malformed answer"},
      {"message over 4 MiB", Field(15, 2, std::string(kMaxStatsMessageBytes, 'x')), "answer over 4 MiB"},
  };
  for (const Case& c : cases) {
    // Prefilled so each case also shows that a failed decode clears old results.
    std::vector<StatCounter> counters{{"kept?", 1}};
    std::string error;
    EXPECT_FALSE(DecodeQueryStatsResponse(c.message, counters, &error)) << c.what;
    EXPECT_EQ(error, c.reason) << c.what;
    EXPECT_THAT(counters, IsEmpty()) << c.what;
  }
}

TEST(StatsProto, CountLimitHolds) {
  std::string message;
  // Runs to kMaxCounters inclusive, giving 100001 counters; trimming one leaves exactly the limit,
  // which must pass.
  for (std::size_t i = 0; i <= kMaxCounters; ++i) message += Stat("c", 1);
  std::vector<StatCounter> counters;
  std::string error;
  EXPECT_FALSE(DecodeQueryStatsResponse(message, counters, &error));
  EXPECT_EQ(error, "more than 100000 counters");
  message.resize(message.size() - Stat("c", 1).size());
  EXPECT_TRUE(DecodeQueryStatsResponse(message, counters, &error));
  EXPECT_EQ(counters.size(), kMaxCounters);
}

}  // namespace
}  // namespace norvane::xray
