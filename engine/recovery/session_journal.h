#pragma once
// The crash-recovery journal of one session: what a session is about to change on
// the machine, recorded before each kind of change, so that the next start of the
// engine can undo the changes of a session that died without its teardown (the
// process was killed, the machine lost power).
//
// It holds addresses and markers only, never a configuration or a credential.
// The text form is a few lines ending in a check line; anything that is not
// exactly such a text (truncated, damaged, tampered with) is rejected as a whole,
// and the caller treats it as nothing to recover. The parser is the only reader of
// the file and is written for hostile input: bounded sizes, strict fields.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvane::recovery {

// A WinINet per-connection option as saved before a proxy-mode session changed it:
// the option number, its flags (flag options) or its text (text options; none is a
// null pointer). Texts are kept as UTF-16 code units in wchar_t.
struct SavedProxyOption {
  std::uint32_t option = 0;
  bool is_text = false;
  std::uint32_t flags = 0;
  std::optional<std::wstring> text;
  bool operator==(const SavedProxyOption&) const = default;
};

struct SessionJournal {
  enum class Mode { kVpn, kProxy };
  Mode mode = Mode::kVpn;

  // VPN mode: the physical gateway the host routes went through, the server's
  // host route, further host routes (panel host, direct domains), and the fixed
  // changes that were begun.
  std::string gateway;
  std::string server_route;
  std::vector<std::string> host_routes;
  bool dns_routes = false;
  bool firewall_rule = false;
  bool default_route = false;
  bool adapter_dns = false;
  // IPv6 beside it: the server's host route when the server is an IPv6 address
  // (its address and the interface index of the physical IPv6 gateway), and the
  // IPv6 default route into the adapter.
  std::string server_route6;
  std::uint32_t server_route6_if = 0;
  bool ipv6_default_route = false;

  // Proxy mode: the proxy server text the session set (to see whether the
  // settings are still ours), and the options as they were before.
  std::wstring proxy_server_set;
  std::vector<SavedProxyOption> saved_proxy;

  bool operator==(const SessionJournal&) const = default;
};

// Bounds on what a journal may hold; a text beyond them is damaged.
inline constexpr std::size_t kMaxJournalBytes = 64 * 1024;
inline constexpr std::size_t kMaxHostRoutes = 256;
inline constexpr std::size_t kMaxSavedProxyOptions = 8;
inline constexpr std::size_t kMaxProxyTextUnits = 4096;

std::string FormatJournal(const SessionJournal& journal);
// The body's lines followed by their check line (what FormatJournal ends with).
std::string SealJournal(std::string body);

struct JournalParse {
  std::optional<SessionJournal> journal;  // empty: damaged
  std::string problem;                    // why, when damaged
};
JournalParse ParseJournal(std::string_view text);

// Four dotted decimal numbers of 0..255 without leading zeros, and not 0.0.0.0:
// the only address text a journal carries into a route command.
bool IsJournalAddress(std::string_view text);

}  // namespace norvane::recovery
