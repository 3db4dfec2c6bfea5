#pragma once
// The application's own settings carried inside the configuration text: the
// "norvaneMeta" object and the "__norvane_blocked_apps" list. VPN mode reads and
// removes them before anything else sees the configuration.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/config/method_value.h"

namespace norvane::config {

struct ConfigMeta {
  std::string panelHost;
  std::vector<std::string> bypassSubnets;
  std::vector<std::string> blockedApps;
  std::vector<std::string> directDomains;
  std::vector<std::int32_t> shareProxyPorts;
};

// Reads both members into the record and removes them from `config`. Never fails.
ConfigMeta ExtractConfigMeta(std::string& config);

// Removes the member whose key's opening quote is at `key_offset`, up to the end of
// the first bracketed value after it, with exactly one separating comma. Leaves the
// text unchanged when no balanced value follows.
void RemoveJsonMember(std::string& text, std::size_t key_offset);

// The configuration with the "blocked_apps" list of the call's argument map (null:
// no arguments) inserted as the first member; unchanged when there is nothing usable.
std::string EmbedBlockedAppsMeta(const std::string& config, const MethodValue* arguments);

// 1 to 253 bytes, each an ASCII letter, digit or one of "*-.:_".
bool IsAcceptableDirectDomain(std::string_view domain);

}  // namespace norvane::config
