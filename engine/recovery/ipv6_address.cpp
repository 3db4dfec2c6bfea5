/*
 * Parses IPv6 text strictly into 16 bytes and formats 16 bytes back into one canonical text.
 * ParseIpv6 splits the text at its single "::" and hands each side to ParseGroups, which passes a
 * dotted last group to ParseDotted. The tail groups go at the end of the array, so the zeros
 * between the two sides stand for the gap. IsJournalAddress6 parses, formats again and accepts
 * only an exact match that is not a special address.
 */
#include "engine/recovery/ipv6_address.h"

#include <vector>

namespace norvane::recovery {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A dotted IPv4 tail: four decimal numbers of 0..255 without leading zeros.
bool ParseDotted(std::string_view text, std::uint8_t out[4]) {
  int part = 0;
  std::size_t pos = 0;
  while (part < 4) {
    unsigned value = 0;
    std::size_t digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && digits < 4) {
      value = value * 10 + static_cast<unsigned>(text[pos++] - '0');
      ++digits;
    }
    // text[pos - digits] is the number's first digit, so "01" fails as a leading zero while "0"
    // alone passes.
    if (digits == 0 || digits > 3 || value > 255 || (digits > 1 && text[pos - digits] == '0')) return false;
    out[part++] = static_cast<std::uint8_t>(value);
    if (part < 4) {
      if (pos >= text.size() || text[pos] != '.') return false;
      ++pos;
    }
  }
  return pos == text.size();
}

// The groups of one side of "::" (or of the whole text); false when malformed.
// A dotted tail is allowed only where `tail_allowed`, and counts as two groups.
bool ParseGroups(std::string_view text, bool tail_allowed, std::vector<std::uint16_t>& groups) {
  // An empty side of "::", as the head of "::1", yields no groups and is still valid.
  if (text.empty()) return true;
  std::size_t start = 0;
  while (true) {
    const std::size_t colon = text.find(':', start);
    const std::string_view group = text.substr(start, colon == std::string_view::npos ? text.npos : colon - start);
    if (colon == std::string_view::npos && tail_allowed && group.find('.') != std::string_view::npos) {
      std::uint8_t v4[4];
      if (!ParseDotted(group, v4)) return false;
      groups.push_back(static_cast<std::uint16_t>(v4[0] << 8 | v4[1]));
      groups.push_back(static_cast<std::uint16_t>(v4[2] << 8 | v4[3]));
      return true;
    }
    // An empty group catches a stray leading or trailing colon, such as "1::2:".
    if (group.empty() || group.size() > 4) return false;
    unsigned value = 0;
    for (const char c : group) {
      const int digit = HexValue(c);
      if (digit < 0) return false;
      value = value << 4 | static_cast<unsigned>(digit);
    }
    groups.push_back(static_cast<std::uint16_t>(value));
    if (colon == std::string_view::npos) return true;
    start = colon + 1;
  }
}

}  // namespace

std::optional<Ipv6Bytes> ParseIpv6(std::string_view text) {
  // "::" is the shortest valid text and six full groups with a dotted tail reach 45.
  if (text.size() < 2 || text.size() > 45) return std::nullopt;
  std::vector<std::uint16_t> head, tail;
  const std::size_t gap = text.find("::");
  if (gap == std::string_view::npos) {
    if (!ParseGroups(text, true, head) || head.size() != 8) return std::nullopt;
  } else {
    // Searching from gap + 1 also rejects ":::", whose second "::" overlaps the first.
    if (text.find("::", gap + 1) != std::string_view::npos) return std::nullopt;
    if (!ParseGroups(text.substr(0, gap), false, head)) return std::nullopt;
    if (!ParseGroups(text.substr(gap + 2), true, tail)) return std::nullopt;
    // "::" must stand for at least one zero group, so at most seven groups may be written.
    if (head.size() + tail.size() > 7) return std::nullopt;
  }
  Ipv6Bytes bytes{};
  std::size_t at = 0;
  const auto put = [&](std::uint16_t group) {
    bytes[at++] = static_cast<std::uint8_t>(group >> 8);
    bytes[at++] = static_cast<std::uint8_t>(group & 0xFF);
  };
  for (const std::uint16_t g : head) put(g);
  // For "1::2", head [1] fills bytes 0..1 and tail [2] lands in bytes 14..15.
  at = 16 - 2 * tail.size();
  for (const std::uint16_t g : tail) put(g);
  return bytes;
}

std::string Ipv6ToText(const Ipv6Bytes& address) {
  std::uint16_t groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<std::uint16_t>(address[2 * i] << 8 | address[2 * i + 1]);
  // The longest run of zero groups (the first of equal ones), if two or more.
  int best_start = -1, best_length = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = j;
  }
  // A lone zero group is written as "0", not shortened to "::".
  if (best_length < 2) best_start = -1;
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      text += "::";
      // Skips the rest of the run; the loop's own increment supplies the last step.
      i += best_length - 1;
      continue;
    }
    if (!text.empty() && text.back() != ':') text += ':';
    bool leading = true;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const int digit = (groups[i] >> shift) & 0xF;
      // Leading zero digits are dropped but the last digit is always written, so a zero group
      // prints "0".
      if (digit == 0 && leading && shift > 0) continue;
      leading = false;
      text += digits[digit];
    }
  }
  return text;
}

bool IsJournalAddress6(std::string_view text) {
  const std::optional<Ipv6Bytes> address = ParseIpv6(text);
  // Comparing the formatted text with the input rejects spellings that are not canonical, such as
  // uppercase digits or "0:0::1".
  if (!address || Ipv6ToText(*address) != text) return false;
  const Ipv6Bytes& a = *address;
  Ipv6Bytes loopback{};
  loopback[15] = 1;
  if (a == Ipv6Bytes{} || a == loopback) return false;
  if (a[0] == 0xFF) return false;                       // multicast
  // This matches fe80::/10, where the top two bits of the second byte are 10.
  if (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) return false;  // link-local
  return true;
}

}  // namespace norvane::recovery
