/*
 * Looks up a map value by text key by scanning the paired key and value lists; the first match
 * wins.
 */
#include "engine/config/method_value.h"

namespace norvane::config {

const MethodValue* FindByTextKey(const MethodMap& map, const std::string& key) {
  for (std::size_t i = 0; i < map.keys.size() && i < map.values.size(); ++i) {
    const std::string* text = map.keys[i].AsText();
    if (text != nullptr && *text == key) return &map.values[i];
  }
  return nullptr;
}

}  // namespace norvane::config
