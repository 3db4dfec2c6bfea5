#pragma once
// The proxy-mode rewrite applied to the session's (or a probe's) temporary
// configuration file in place, and the API address read back from it.

#include <filesystem>
#include <optional>
#include <string>

#include "engine/config/proxy_injection.h"

namespace norvane::proxy {

// The whole file, or nothing when it cannot be opened.
std::optional<std::string> ReadWholeFile(const std::filesystem::path& path);

// Rewrites the file with config::PrepareProxyConfig. False when the file is missing
// or unreadable, or when it cannot be written after a port, statistics or policy
// change. When the api member was added and written, `api_address` (if given) becomes
// "127.0.0.1:" + its port; a failed write of that member alone leaves the result true
// and the address unchanged. An unchanged file is not written.
bool PrepareProxyConfigFile(const std::filesystem::path& path, config::LocalPorts& ports, config::PortMoves moves,
                            std::string* api_address);

// config::DetectApiAddress on the file; nothing when it cannot be read.
std::optional<std::string> DetectApiAddress(const std::filesystem::path& path);

}  // namespace norvane::proxy
