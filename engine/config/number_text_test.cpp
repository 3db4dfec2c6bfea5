#include "engine/config/number_text.h"

#include <gtest/gtest.h>

namespace norvane::config {
namespace {

TEST(LeadingInt, ReadsWhatTheLibraryConversionsRead) {
  struct Case {
    const char* text;
    std::optional<std::int32_t> as32;
    std::optional<std::int64_t> as64;
  };
  const Case cases[] = {
      {"443", 443, 443},
      {" \t+80/path", 80, 80},
      {"-7", -7, -7},
      {"2147483647", 2147483647, 2147483647},
      {"-2147483648", -2147483647 - 1, -2147483648LL},
      {"2147483648", std::nullopt, 2147483648LL},
      {"9223372036854775807", std::nullopt, 9223372036854775807LL},
      {"-9223372036854775808", std::nullopt, -9223372036854775807LL - 1},
      {"9223372036854775808", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"abc", std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt},
      {"- 1", std::nullopt, std::nullopt},
      {"\"12\"", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LeadingInt32(c.text), c.as32) << c.text;
    EXPECT_EQ(LeadingInt64(c.text), c.as64) << c.text;
  }
}

}  // namespace
}  // namespace norvane::config
