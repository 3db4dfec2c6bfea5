#pragma once
// A decoded method-call argument, reduced to the shapes the engine reads. The
// plugin converts the Flutter codec's value into this; the engine never sees
// Flutter types.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace norvane::config {

struct MethodValue;
using MethodList = std::vector<MethodValue>;

// Entries in the codec's order: keys[i] maps to values[i]. (Two lists rather than a
// list of pairs, so the recursive type stays complete where the variant needs it.)
struct MethodMap {
  std::vector<MethodValue> keys;
  std::vector<MethodValue> values;
};

struct MethodValue {
  std::variant<std::monostate, bool, std::int64_t, double, std::string, MethodList, MethodMap>
      value;

  const std::string* AsText() const { return std::get_if<std::string>(&value); }
  const MethodList* AsList() const { return std::get_if<MethodList>(&value); }
  const MethodMap* AsMap() const { return std::get_if<MethodMap>(&value); }
};

// The value stored under a text key, or null.
const MethodValue* FindByTextKey(const MethodMap& map, const std::string& key);

}  // namespace norvane::config
