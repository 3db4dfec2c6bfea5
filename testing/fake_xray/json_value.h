#pragma once
// A small JSON reader for our core stand-in: enough of a tree to find inbounds,
// outbounds, the API and the statistics switches of a configuration. More than
// kMaxJsonDepth nested containers are refused rather than recursed into.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvane::fake_xray {

inline constexpr int kMaxJsonDepth = 128;

struct JsonValue {
  enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };
  Type type = Type::kNull;
  bool boolean = false;
  std::string text;  // a string's decoded text, or a number as written
  std::vector<JsonValue> items;   // an array's elements, or an object's member values
  std::vector<std::string> keys;  // an object's member names, parallel to items

  // The member named `key` of an object in any letter case, the last of them when
  // repeated (as the core reads it); nullptr when absent or not an object.
  const JsonValue* Find(std::string_view key) const;
  // The element at `index` of an array; nullptr when absent or not an array.
  const JsonValue* At(std::size_t index) const;
  bool IsTrue() const { return type == Type::kBool && boolean; }
  // A string, or a number as written; empty for anything else.
  std::string Scalar() const;
};

std::optional<JsonValue> ParseJson(std::string_view text);

}  // namespace norvane::fake_xray
