#pragma once
// IPv6 address text: a strict parser and the canonical form (RFC 5952: lowercase,
// no leading zeros, the longest run of two or more zero groups as "::"). Route
// commands and the session journal carry only the canonical form, so that a text
// read back from the journal can be checked by formatting it again.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace norvane::recovery {

using Ipv6Bytes = std::array<std::uint8_t, 16>;

// Eight groups of one to four hex digits, one "::" at most, optionally ending in
// a dotted IPv4 address; no brackets, no zone ("%12"), no prefix length.
std::optional<Ipv6Bytes> ParseIpv6(std::string_view text);
std::string Ipv6ToText(const Ipv6Bytes& address);

// A canonical unicast address that a host route may be made for: not ::, not
// the loopback, not multicast, not link-local (it would need its zone).
bool IsJournalAddress6(std::string_view text);

}  // namespace norvane::recovery
