#pragma once
// Reading a number at the start of a text the way the C library's conversions do:
// leading white space and a sign allowed, digits up to the first other character.

#include <cstdint>
#include <optional>
#include <string_view>

namespace norvane::config {

// The decimal number at the start of `text`, or nothing when no digit follows the
// white space and sign, or the number does not fit a signed 32-bit integer (the
// cases in which std::stoi throws).
std::optional<std::int32_t> LeadingInt32(std::string_view text);

// The same for a signed 64-bit integer (std::stoll).
std::optional<std::int64_t> LeadingInt64(std::string_view text);

}  // namespace norvane::config
