/*
 * Turns a SessionJournal into a line-based text sealed by a checksum line, and parses such text
 * back under strict, bounded rules. FormatJournal writes the header, a mode line and one line per
 * recorded change, then SealJournal appends "check " and the eight-hex-digit FNV-1a of everything
 * before it. ParseJournal checks the size, the final line feed and the check line before it reads
 * any field, then walks the body line by line; the first bad line rejects the whole text with a
 * short problem string. Addresses must pass IsJournalAddress or IsJournalAddress6, and proxy texts
 * go through EncodeUnits and DecodeUnits, so every field the parser accepts is one FormatJournal
 * can write again.
 */
#include "engine/recovery/session_journal.h"

#include <cstdio>
#include <utility>

#include "engine/recovery/ipv6_address.h"

namespace norvane::recovery {
namespace {

// The first body line must equal this exactly, so a header with another version number or a
// trailing carriage return is "unknown header".
constexpr std::string_view kHeader = "norvane-journal 1";
// The key includes its trailing space, so "check" is followed by exactly one space and then the
// digits.
constexpr std::string_view kCheckKey = "check ";

// FNV-1a over the text before the check line: catches truncation inside a line
// and stray bytes, which the line structure alone would not.
std::uint32_t Checksum(std::string_view text) {
  std::uint32_t hash = 2166136261u;
  for (const unsigned char c : text) {
    hash ^= c;
    hash *= 16777619u;
  }
  return hash;
}

// Always eight lowercase digits with leading zeros, e.g. 0x1a2b gives "00001a2b"; the parser
// compares the check line against this text, so a check written in uppercase or without padding is
// a mismatch.
std::string Hex32(std::uint32_t value) {
  char buffer[9];
  std::snprintf(buffer, sizeof buffer, "%08x", static_cast<unsigned>(value));
  return buffer;
}

// Lowercase only, matching what EncodeUnits writes: an uppercase digit in an encoded text makes
// decoding fail.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Texts of the proxy settings as UTF-16 code units, four lowercase hex digits
// each, after "=" (a null text is "-"): no byte of them can end a line or a field.
std::string EncodeUnits(const std::wstring& text) {
  // Example: L"ab" becomes "=00610062", and an empty text becomes "=" alone; the "=" keeps an
  // empty text apart from the "-" that marks a null one.
  static const char digits[] = "0123456789abcdef";
  std::string out = "=";
  for (const wchar_t c : text) {
    // Masks to 16 bits so that a wider wchar_t still yields exactly four digits per unit.
    const auto unit = static_cast<std::uint32_t>(c) & 0xFFFFu;
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(digits[(unit >> shift) & 0xF]);
  }
  return out;
}

// Three outcomes: "-" gives nullopt with *ok true (a null text); a well-formed "=..." gives the
// text with *ok true; anything else gives nullopt with *ok false. Callers must therefore test *ok
// and not the optional alone.
std::optional<std::wstring> DecodeUnits(std::string_view field, bool* ok) {
  *ok = false;
  if (field == "-") {
    *ok = true;
    return std::nullopt;
  }
  if (field.empty() || field[0] != '=') return std::nullopt;
  field.remove_prefix(1);
  // The length must be whole four-digit groups and at most kMaxProxyTextUnits of them, e.g. "=123"
  // (three digits) is refused.
  if (field.size() % 4 != 0 || field.size() / 4 > kMaxProxyTextUnits) return std::nullopt;
  std::wstring text;
  for (std::size_t i = 0; i < field.size(); i += 4) {
    std::uint32_t unit = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const int digit = HexDigit(field[i + j]);
      if (digit < 0) return std::nullopt;
      unit = unit << 4 | static_cast<std::uint32_t>(digit);
    }
    text.push_back(static_cast<wchar_t>(unit));
  }
  *ok = true;
  return text;
}

// Accepts 1 to 10 plain decimal digits with no sign and no leading zero except "0" itself. The
// value is built in 64 bits so that "4294967296" is refused at the range check instead of wrapping
// around.
std::optional<std::uint32_t> ParseNumber(std::string_view text) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  if (text.size() > 1 && text[0] == '0') return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// Splits off the first space-separated field.
std::string_view NextField(std::string_view& rest) {
  // "a b c" yields "a" and leaves "b c"; with no space the whole rest is the field and rest
  // becomes empty; a doubled space yields an empty field, which later checks refuse.
  const std::size_t space = rest.find(' ');
  const std::string_view field = rest.substr(0, space);
  rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
  return field;
}

JournalParse Damaged(std::string problem) { return JournalParse{std::nullopt, std::move(problem)}; }

}  // namespace

bool IsJournalAddress(std::string_view text) {
  if (text.empty() || text.size() > 15) return false;
  int parts = 0;
  bool nonzero = false;
  std::string_view rest = text;
  while (true) {
    const std::size_t dot = rest.find('.');
    const std::string_view part = rest.substr(0, dot);
    const std::optional<std::uint32_t> value = ParseNumber(part);
    if (!value || *value > 255 || part.size() > 3) return false;
    nonzero = nonzero || *value != 0;
    ++parts;
    if (dot == std::string_view::npos) break;
    rest = rest.substr(dot + 1);
  }
  return parts == 4 && nonzero;
}

// In VPN mode, empty strings and false markers write no line at all. In proxy mode the proxy-set
// line is always written, even for an empty text as "=", because the parser requires it.
std::string FormatJournal(const SessionJournal& journal) {
  std::string text(kHeader);
  text += '\n';
  if (journal.mode == SessionJournal::Mode::kVpn) {
    text += "mode vpn\n";
    if (!journal.gateway.empty()) text += "gateway " + journal.gateway + "\n";
    if (!journal.server_route.empty()) text += "server-route " + journal.server_route + "\n";
    for (const std::string& address : journal.host_routes) text += "host-route " + address + "\n";
    if (journal.dns_routes) text += "dns-routes\n";
    if (journal.firewall_rule) text += "firewall-rule\n";
    if (journal.default_route) text += "default-route\n";
    if (journal.adapter_dns) text += "adapter-dns\n";
    if (!journal.server_route6.empty()) {
      // The interface index goes on the same line after the address, and the parser reads it back
      // as the line's last field.
      text += "server-route6 " + journal.server_route6 + " " + std::to_string(journal.server_route6_if) + "\n";
    }
    if (journal.ipv6_default_route) text += "ipv6-default-route\n";
  } else {
    text += "mode proxy\n";
    text += "proxy-set " + EncodeUnits(journal.proxy_server_set) + "\n";
    for (const SavedProxyOption& option : journal.saved_proxy) {
      if (option.is_text) {
        text += "saved text " + std::to_string(option.option) + " " +
                (option.text ? EncodeUnits(*option.text) : std::string("-")) + "\n";
      } else {
        text += "saved flags " + std::to_string(option.option) + " " + std::to_string(option.flags) + "\n";
      }
    }
  }
  return SealJournal(std::move(text));
}

// Accepts any body; the body must end in a line feed for ParseJournal to find the check line after
// it.
std::string SealJournal(std::string body) {
  const std::uint32_t sum = Checksum(body);
  return body + std::string(kCheckKey) + Hex32(sum) + "\n";
}

JournalParse ParseJournal(std::string_view text) {
  if (text.size() > kMaxJournalBytes) return Damaged("too large");
  // Also guards the text.size() - 2 below, which would wrap around for a text of one byte.
  if (text.size() < 2 || text.back() != '\n') return Damaged("truncated");
  // The check line is the last line; everything before it is what it covers.
  const std::size_t last_start = text.rfind('\n', text.size() - 2);
  const std::size_t body_end = last_start == std::string_view::npos ? 0 : last_start + 1;
  const std::string_view check_line = text.substr(body_end, text.size() - 1 - body_end);
  const std::string_view body = text.substr(0, body_end);
  if (check_line.substr(0, kCheckKey.size()) != kCheckKey) return Damaged("no check line");
  if (check_line.substr(kCheckKey.size()) != Hex32(Checksum(body))) return Damaged("check mismatch");

  SessionJournal journal;
  bool have_mode = false;
  bool have_proxy_set = false;
  std::size_t line_number = 0;
  // The body is either empty or ends in a line feed, so find never returns npos inside this loop.
  std::string_view rest_of_body = body;
  while (!rest_of_body.empty()) {
    const std::size_t end = rest_of_body.find('\n');  // the body ends in a line feed
    std::string_view line = rest_of_body.substr(0, end);
    rest_of_body.remove_prefix(end + 1);
    ++line_number;
    if (line_number == 1) {
      if (line != kHeader) return Damaged("unknown header");
      continue;
    }
    std::string_view fields = line;
    const std::string_view key = NextField(fields);
    // Anything but a mode line in second place is "no mode", even a valid field such as
    // server-route.
    if (line_number == 2) {
      if (key != "mode") return Damaged("no mode");
      if (fields == "vpn") {
        journal.mode = SessionJournal::Mode::kVpn;
      } else if (fields == "proxy") {
        journal.mode = SessionJournal::Mode::kProxy;
      } else {
        return Damaged("unknown mode");
      }
      have_mode = true;
      continue;
    }
    const bool vpn = journal.mode == SessionJournal::Mode::kVpn;
    // A bare marker is accepted only in VPN mode, only with nothing after the key, and only once;
    // "default-route yes" and a repeated "dns-routes" both fail.
    const auto flag = [&](bool& field) -> bool {
      if (!vpn || !fields.empty() || field) return false;
      field = true;
      return true;
    };
    if (key == "gateway" || key == "server-route") {
      std::string& field = key == "gateway" ? journal.gateway : journal.server_route;
      // Gateway and server-route may each appear once, and their text must be a journal address.
      if (!vpn || !field.empty() || !IsJournalAddress(fields)) return Damaged("bad " + std::string(key));
      field = std::string(fields);
    } else if (key == "host-route") {
      // The bound is checked before appending, so exactly kMaxHostRoutes lines are accepted and
      // one more is damaged.
      if (!vpn || !IsJournalAddress(fields) || journal.host_routes.size() >= kMaxHostRoutes) {
        return Damaged("bad host-route");
      }
      journal.host_routes.emplace_back(fields);
    } else if (key == "dns-routes") {
      if (!flag(journal.dns_routes)) return Damaged("bad dns-routes");
    } else if (key == "firewall-rule") {
      if (!flag(journal.firewall_rule)) return Damaged("bad firewall-rule");
    } else if (key == "default-route") {
      if (!flag(journal.default_route)) return Damaged("bad default-route");
    } else if (key == "adapter-dns") {
      if (!flag(journal.adapter_dns)) return Damaged("bad adapter-dns");
    } else if (key == "server-route6") {
      const std::string_view address = NextField(fields);
      // The index must be the entire rest of the line, so trailing text after it fails
      // ParseNumber.
      const std::optional<std::uint32_t> index = ParseNumber(fields);
      if (!vpn || !journal.server_route6.empty() || !IsJournalAddress6(address) || !index || *index == 0) {
        return Damaged("bad server-route6");
      }
      journal.server_route6 = std::string(address);
      journal.server_route6_if = *index;
    } else if (key == "ipv6-default-route") {
      if (!flag(journal.ipv6_default_route)) return Damaged("bad ipv6-default-route");
    } else if (key == "proxy-set") {
      bool ok = false;
      const std::optional<std::wstring> server = DecodeUnits(fields, &ok);
      // A null text ("-") is refused here, unlike saved texts: the session's proxy text is always
      // a real string.
      if (vpn || have_proxy_set || !ok || !server) return Damaged("bad proxy-set");
      journal.proxy_server_set = *server;
      have_proxy_set = true;
    } else if (key == "saved") {
      const std::string_view kind = NextField(fields);
      const std::optional<std::uint32_t> option = ParseNumber(NextField(fields));
      // Duplicate option numbers are accepted; only the count is bounded.
      if (vpn || !option || journal.saved_proxy.size() >= kMaxSavedProxyOptions) return Damaged("bad saved");
      SavedProxyOption saved;
      saved.option = *option;
      if (kind == "flags") {
        const std::optional<std::uint32_t> flags = ParseNumber(fields);
        if (!flags) return Damaged("bad saved flags");
        saved.flags = *flags;
      } else if (kind == "text") {
        bool ok = false;
        saved.is_text = true;
        // A saved text may be "-" (null) or an encoded text, and is_text is set before decoding so
        // that a null text still round-trips as a text option.
        saved.text = DecodeUnits(fields, &ok);
        if (!ok) return Damaged("bad saved text");
      } else {
        return Damaged("bad saved kind");
      }
      journal.saved_proxy.push_back(std::move(saved));
    } else {
      return Damaged("unknown line");
    }
  }
  // Reached with no mode line when the body held only the header, or nothing at all.
  if (!have_mode) return Damaged("no mode");
  if (journal.mode == SessionJournal::Mode::kProxy && !have_proxy_set) return Damaged("no proxy-set");
  return JournalParse{std::move(journal), {}};
}

}  // namespace norvane::recovery
