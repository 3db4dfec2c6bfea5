#include "engine/proxy/proxy_config_file.h"

#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

namespace norvane::proxy {
namespace {

bool WriteWholeFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  return true;
}

}  // namespace

std::optional<std::string> ReadWholeFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

bool PrepareProxyConfigFile(const std::filesystem::path& path, config::LocalPorts& ports, config::PortMoves moves,
                            std::string* api_address) {
  std::error_code error;
  if (!std::filesystem::exists(path, error)) return false;
  const std::optional<std::string> text = ReadWholeFile(path);
  if (!text) return false;
  const config::ProxyPreparation prepared = config::PrepareProxyConfig(*text, ports, moves);
  if (!prepared.changed && !prepared.api_port) return true;
  const bool written = WriteWholeFile(path, prepared.text);
  if (!written) return !prepared.changed;
  if (prepared.api_port && api_address != nullptr) *api_address = "127.0.0.1:" + std::to_string(*prepared.api_port);
  return true;
}

std::optional<std::string> DetectApiAddress(const std::filesystem::path& path) {
  const std::optional<std::string> text = ReadWholeFile(path);
  if (!text) return std::nullopt;
  return config::DetectApiAddress(*text);
}

}  // namespace norvane::proxy
