/*
 * Reads the application's metadata members out of configuration text with linear text searches,
 * and cuts those members out by bracket counting. ExtractConfigMeta handles the blocked-apps
 * member first. Only when the literal norvaneMeta key is present does it run the metadata pattern
 * searches over the whole text and then remove the block. The list helpers split a pattern's
 * bracketed capture into quoted items or port numbers. EmbedBlockedAppsMeta writes the
 * blocked-apps member that ExtractConfigMeta later reads back and removes.
 */
#include "engine/config/config_meta.h"

#include <string_view>
#include <utility>

#include "engine/config/config_patterns.h"
#include "engine/config/text_match.h"
#include "engine/config/path_text.h"

namespace norvane::config {
namespace {


bool IsJsonSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// Every match of "([^"]+)" in order, without overlap. An empty pair of quotes does
// not match, so its second quote opens the next candidate, as the regex does.
template <typename Sink>
void ForEachQuoted(std::string_view content, Sink sink) {
  std::size_t pos = 0;
  while (true) {
    const std::size_t open = content.find('"', pos);
    // A quote in the last position cannot open a non-empty item, so the scan stops.
    if (open == std::string_view::npos || open + 1 >= content.size()) return;
    // For the content "", "x" the empty pair is skipped by reopening at its second quote, which
    // then pairs with the quote before x and yields ", ".
    if (content[open + 1] == '"') {
      pos = open + 1;
      continue;
    }
    const std::size_t close = content.find('"', open + 1);
    // An opening quote with no closing quote yields no item.
    if (close == std::string_view::npos) return;
    sink(content.substr(open + 1, close - open - 1));
    pos = close + 1;
  }
}

std::vector<std::string> QuotedStrings(const MatchPattern& pattern,
                                       std::string_view text) {
  std::vector<std::string> out;
  // Only the first match of the pattern is split, so a later member with the same key is ignored.
  if (const auto match = FindFirstMatch(text, pattern)) {
    ForEachQuoted(match->capture, [&](std::string_view item) { out.emplace_back(item); });
  }
  return out;
}

// Every match of "(\d{1,5})" in order: longer runs are read five digits at a time.
std::vector<std::int32_t> PortsIn(std::string_view content) {
  std::vector<std::int32_t> out;
  std::size_t i = 0;
  while (i < content.size()) {
    if (!IsDigit(content[i])) {
      ++i;
      continue;
    }
    std::int32_t value = 0;
    // Digits are taken at most five at a time, so "123456" gives 12345 and then, as a new run, 6;
    // the cap also keeps value below 100000, well inside int32.
    for (int n = 0; n < 5 && i < content.size() && IsDigit(content[i]); ++n, ++i) {
      value = value * 10 + (content[i] - '0');
    }
    // 0 and 65536 to 99999 are dropped.
    if (value >= 1 && value <= 65535) out.push_back(value);
  }
  return out;
}

}  // namespace

bool IsAcceptableDirectDomain(std::string_view domain) {
  if (domain.empty() || domain.size() > 253) return false;
  for (const char c : domain) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && !IsDigit(c) && std::string_view("*-.:_").find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

ConfigMeta ExtractConfigMeta(std::string& config) {
  namespace p = patterns;
  ConfigMeta meta;

  // The block's offset is looked up only after this removal, so it points into the shortened text.
  const std::size_t blocked = FindLiteral(config, "\"__norvane_blocked_apps\"");
  if (blocked != std::string::npos) {
    meta.blockedApps = QuotedStrings(p::kBlockedApps, config);
    RemoveJsonMember(config, blocked);
  }

  const std::size_t block = FindLiteral(config, "\"norvaneMeta\"");
  // Without the block nothing else is read, even when panelHost or the lists appear elsewhere in
  // the text.
  if (block == std::string::npos) return meta;
  // Like the regexes they stand for, these search the whole text, not only the block.
  if (const auto panel = FindFirstMatch(config, p::kPanelHost)) {
    meta.panelHost = std::string(panel->capture);
  }
  meta.bypassSubnets = QuotedStrings(p::kBypassSubnets, config);
  for (std::string& domain : QuotedStrings(p::kDirectDomains, config)) {
    // Domains that fail the filter are dropped; the others keep their order.
    if (IsAcceptableDirectDomain(domain)) meta.directDomains.push_back(std::move(domain));
  }
  if (const auto ports = FindFirstMatch(config, p::kShareProxyPorts)) {
    meta.shareProxyPorts = PortsIn(ports->capture);
  }
  // The removal comes after every search, since the searches read the block's own text.
  RemoveJsonMember(config, block);
  return meta;
}

void RemoveJsonMember(std::string& text, std::size_t key_offset) {
  // Checked first: the comma and space walk below reads the bytes before the key.
  if (key_offset >= text.size()) return;

  // Whitespace and at most one comma before the key become part of the removed span.
  std::size_t start = key_offset;
  while (start > 0 && IsJsonSpace(text[start - 1])) --start;
  const bool comma_before = start > 0 && text[start - 1] == ',';
  if (comma_before) --start;

  // The search starts at the key, so a value that is not bracketed makes the removal run on to the
  // next bracketed value.
  const std::size_t open_at = text.find_first_of("[{", key_offset);
  if (open_at == std::string::npos) return;
  const char open = text[open_at];
  const char close = open == '{' ? '}' : ']';
  // Only the opening kind counts; the other bracket kind and quoting are ignored.
  std::size_t depth = 0;
  std::size_t close_at = std::string::npos;
  for (std::size_t i = open_at; i < text.size(); ++i) {
    if (text[i] == open) {
      ++depth;
    } else if (text[i] == close && --depth == 0) {
      close_at = i;
      break;
    }
  }
  if (close_at == std::string::npos) return;

  std::size_t end = close_at + 1;
  while (end < text.size() && IsJsonSpace(text[end])) ++end;
  // A trailing comma is taken only when none was taken before, so exactly one separator goes: a
  // first member loses the comma after it, the others the comma before.
  if (!comma_before && end < text.size() && text[end] == ',') ++end;
  text.erase(start, end - start);
}

std::string EmbedBlockedAppsMeta(const std::string& config, const MethodValue* arguments) {
  const MethodMap* map = arguments ? arguments->AsMap() : nullptr;
  if (map == nullptr) return config;
  const MethodValue* entry = FindByTextKey(*map, "blocked_apps");
  const MethodList* list = entry ? entry->AsList() : nullptr;
  if (list == nullptr || list->empty()) return config;

  std::string items;
  bool any = false;
  for (const MethodValue& element : *list) {
    const std::string* text = element.AsText();
    // Non-text elements, empty texts and paths whose last component is empty, such as "dir/", are
    // skipped.
    if (text == nullptr || text->empty()) continue;
    const std::string name = BasenameExe(*text);
    if (name.empty()) continue;
    if (any) items += ',';
    any = true;
    items += '"';
    // Quotes and backslashes are escaped so the inserted member stays a valid JSON string.
    for (const char c : name) {
      if (c == '"' || c == '\\') items += '\\';
      items += c;
    }
    items += '"';
  }
  if (!any) return config;

  // The member is inserted right after the first "{" of the text.
  const std::size_t brace = config.find('{');
  if (brace == std::string::npos) return config;
  std::string result;
  result.reserve(config.size() + items.size() + 32);
  result.append(config, 0, brace + 1);
  result.append("\"__norvane_blocked_apps\":[").append(items).append("],");
  result.append(config, brace + 1, std::string::npos);
  return result;
}

}  // namespace norvane::config
