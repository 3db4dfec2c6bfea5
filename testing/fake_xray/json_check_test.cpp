/*
 * Tests the strict checker against valid and malformed documents, and with very deep nesting.
 */
#include "testing/fake_xray/json_check.h"

#include <gtest/gtest.h>

#include <string>

namespace norvane::fake_xray {
namespace {

TEST(JsonCheck, AcceptsWellFormedDocuments) {
  for (const char* text : {
           "{}", " [ ] ", "0", "-0.5e+10", "\"a\\u00e9\\n\"", "true", "null",
           "{\"a\": [1, 2, {\"b\": false}], \"c\": {}}\r\n",
           "{\"inbounds\": [{\"port\": 10808, \"protocol\": \"socks\", \"tag\": \"socks\"}]}",
       }) {
    EXPECT_TRUE(IsWellFormedJson(text)) << text;
  }
}

TEST(JsonCheck, RejectsMalformedDocuments) {
  // The "// c\n{}" and byte-order-mark cases show that the checker itself accepts neither.
  // Comments must be removed with DropComments first.
  for (const char* text : {
           "", "   ", "{", "}", "[1,]", "{\"a\":1,}", "{\"a\" 1}", "{a:1}", "{\"a\":1}}",
           "{} {}", "01", "1.", "-", "1e", "+1", "\"abc", "\"\\x\"", "\"\\u12g4\"",
           "\"tab\there\"", "tru", "nul", "[1 2]", "{\"a\":1 \"b\":2}", "// c\n{}",
           "\xEF\xBB\xBF{}", "[}", "{]",
       }) {
    EXPECT_FALSE(IsWellFormedJson(text)) << text;
  }
  // The explicit length of 9 keeps the embedded NUL, which a C string literal would end at. A raw
  // control byte inside a string must be refused.
  EXPECT_FALSE(IsWellFormedJson(std::string("{\"a\":\"\0\"}", 9)));
}

TEST(JsonCheck, DeepNestingNeedsNoRecursion) {
  const std::size_t depth = 1'000'000;
  std::string text(depth, '[');
  text += std::string(depth, ']');
  EXPECT_TRUE(IsWellFormedJson(text));
  // Dropping one ']' leaves a container open at the end of the text.
  text.pop_back();
  EXPECT_FALSE(IsWellFormedJson(text));
}

}  // namespace
}  // namespace norvane::fake_xray
