// Any bytes as a configuration (invalid UTF-8, NUL bytes, unbalanced brackets):
// reading and removing the metadata, removing a member at any offset and embedding
// a blocked-applications list return without crash or out-of-bounds access.
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/config/config_meta.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);

  std::string config = input;
  const norvane::config::ConfigMeta meta = norvane::config::ExtractConfigMeta(config);
  if (config.size() > input.size()) __builtin_trap();
  for (const std::int32_t port : meta.shareProxyPorts) {
    if (port < 1 || port > 65535) __builtin_trap();
  }

  std::string removal = input;
  const std::size_t offset = size == 0 ? 0 : data[0] * size / 128;  // also past the end
  norvane::config::RemoveJsonMember(removal, offset);
  if (removal.size() > input.size()) __builtin_trap();

  norvane::config::MethodList apps;
  for (std::size_t start = 0; start < size;) {
    std::size_t end = input.find(',', start);
    if (end == std::string::npos) end = size;
    apps.push_back(norvane::config::MethodValue{input.substr(start, end - start)});
    start = end + 1;
  }
  norvane::config::MethodValue args{norvane::config::MethodMap{{norvane::config::MethodValue{std::string("blocked_apps")}},
                                               {norvane::config::MethodValue{std::move(apps)}}}};
  std::string embedded = norvane::config::EmbedBlockedAppsMeta(input, &args);
  norvane::config::ExtractConfigMeta(embedded);
  return 0;
}
