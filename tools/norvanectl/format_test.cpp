#include "tools/norvanectl/format.h"

#include <gtest/gtest.h>

#include <limits>

namespace norvane::ctl {
namespace {

TEST(Format, BytesSpeedsAndDurations) {
  const struct {
    std::int64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {1048575, "1.0 MiB"},  // 1023.999 KiB would round to "1024.0 KiB"
      {3565158, "3.4 MiB"},
      {5LL << 30, "5.0 GiB"},
      {3LL << 40, "3.0 TiB"},
      {std::numeric_limits<std::int64_t>::max(), "8388608.0 TiB"},
      {-2048, "-2.0 KiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatBytes(c.bytes), c.text) << c.bytes;
  EXPECT_EQ(FormatSpeed(2048), "2.0 KiB/s");

  EXPECT_EQ(FormatDuration(0), "00:00:00");
  EXPECT_EQ(FormatDuration(3723), "01:02:03");
  EXPECT_EQ(FormatDuration(100 * 3600 + 59), "100:00:59");
  EXPECT_EQ(FormatDuration(-5), "00:00:00");
}

TEST(Format, JsonStrings) {
  EXPECT_EQ(JsonString("running"), "\"running\"");
  EXPECT_EQ(JsonString("a\"b\\c\nd\x01"), "\"a\\\"b\\\\c\\nd\\u0001\"");
}

TEST(Format, SessionStartIsTheLastAcceptedStartInTheLog) {
  const auto at = [](const char* stamp) { return *ParseLogTime(stamp); };
  EXPECT_EQ(at("2026-03-09 07:05:02") - at("2026-03-09 07:05:01"), 1);
  EXPECT_EQ(at("2026-03-10 00:00:00") - at("2026-03-09 23:59:59"), 1);
  EXPECT_FALSE(ParseLogTime("2026-03-09 07:05"));
  EXPECT_FALSE(ParseLogTime("2026-03-09T07:05:01 x"));
  EXPECT_FALSE(ParseLogTime("[plugin] 2026-03-09 07:05:01"));

  const std::string log =
      "2026-03-09 07:00:00 IPC start accepted\r\n"
      "2026-03-09 07:00:01 [plugin] IPC start accepted\r\n"
      "2026-03-09 07:10:00 IPC start accepted\r\n"
      "2026-03-09 07:10:05 IPC server command 4 received\r\n"
      "2026-03-09 07:11:00 IPC start accepted later\r\n";
  EXPECT_EQ(FindSessionStart(log), at("2026-03-09 07:10:00"));
  EXPECT_EQ(FindSessionStart("2026-03-09 07:10:00 IPC start accepted"), at("2026-03-09 07:10:00"));
  EXPECT_FALSE(FindSessionStart("2026-03-09 07:10:00 IPC stop\r\n"));
  EXPECT_FALSE(FindSessionStart(""));
}

TEST(Format, LastLines) {
  EXPECT_EQ(LastLines("a\r\nb\r\nc\r\n", 2), "b\nc\n");
  EXPECT_EQ(LastLines("a\nb\nc", 2), "b\nc\n");
  EXPECT_EQ(LastLines("a\n", 5), "a\n");
  EXPECT_EQ(LastLines("a\nb\n", 0), "");
  EXPECT_EQ(LastLines("", 3), "");
  EXPECT_EQ(LastLines("\n\n", 1), "\n");
}

}  // namespace
}  // namespace norvane::ctl
