/*
 * Builds the tun2socks command line from three parts: the quoted executable path, the fixed device
 * arguments, and the loopback SOCKS5 URL for the port. The static_assert ties the device name to
 * names::kAdapterName at compile time.
 */
#include "engine/vpn/tun2socks.h"

#include "engine/names.h"

namespace norvane::vpn {
namespace {

constexpr char kDeviceArguments[] = " -device tun://Norvane -proxy ";
static_assert(names::Mentions(kDeviceArguments, names::kAdapterName));

}  // namespace

std::string Tun2SocksProxyUrl(std::uint16_t port) {
  return "socks5://127.0.0.1:" + std::to_string(port);
}

std::string Tun2SocksCommandLine(std::string_view tun2socks_path, std::uint16_t port) {
  std::string line = "\"";
  line.append(tun2socks_path);
  line += '"';
  line += kDeviceArguments + Tun2SocksProxyUrl(port) + " -loglevel info";
  return line;
}

}  // namespace norvane::vpn
