#include "engine/config/number_text.h"

#include <limits>

#include "engine/config/text_match.h"

namespace norvane::config {
namespace {

template <typename Int>
std::optional<Int> Leading(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && IsRegexSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i >= text.size() || !IsDigit(text[i])) return std::nullopt;
  // Accumulated as a negative number, whose range holds the minimum as well.
  Int value = 0;
  constexpr Int kMin = std::numeric_limits<Int>::min();
  for (; i < text.size() && IsDigit(text[i]); ++i) {
    const Int digit = static_cast<Int>(text[i] - '0');
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = static_cast<Int>(value * 10 - digit);
  }
  if (negative) return value;
  if (value == kMin) return std::nullopt;
  return static_cast<Int>(-value);
}

}  // namespace

std::optional<std::int32_t> LeadingInt32(std::string_view text) { return Leading<std::int32_t>(text); }
std::optional<std::int64_t> LeadingInt64(std::string_view text) { return Leading<std::int64_t>(text); }

}  // namespace norvane::config
