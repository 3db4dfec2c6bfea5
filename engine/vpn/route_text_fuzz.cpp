// Texts that reach route commands come from the configuration (bypass entries and
// subnets) and from ipconfig and netsh output: their parsers must hold up on any input, and
// whatever they let through to a command line must be plain dotted digits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/vpn/bypass_routes.h"
#include "engine/vpn/route_inspection.h"

namespace {

bool DotsAndDigitsOnly(const std::string& text) { return text.find_first_not_of("0123456789.") == std::string::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace norvane::vpn;
  const std::string text(reinterpret_cast<const char*>(data), size);

  std::string gateway = GatewayFromIpconfig(text);
  if (!gateway.empty() && !IsIPv4Literal(gateway)) std::abort();

  BypassSubnet subnet = ParseBypassSubnet(text);
  if (subnet.kind == BypassSubnet::Kind::kRoute && !DotsAndDigitsOnly(subnet.network)) std::abort();

  std::string host = HostFromBypassEntry(text);
  if (IsIPv4Literal(host) && !DotsAndDigitsOnly(host)) std::abort();

  // netsh's IPv6 table: whatever gateway it gives is canonical text that the
  // parser reads back to the same address.
  for (const Route6Row& row : ParseNetshIpv6Routes(text)) {
    if (row.length < 0 || row.length > 128) std::abort();
    const std::string next_hop = norvane::recovery::Ipv6ToText(row.next_hop);
    if (next_hop.find_first_not_of("0123456789abcdef:") != std::string::npos) std::abort();
    if (norvane::recovery::ParseIpv6(next_hop) != row.next_hop) std::abort();
  }

  if (auto address = ParseIpv4(text)) {
    if (Ipv4ToText(*address) != text) std::abort();  // canonical texts only
  }
  return 0;
}
