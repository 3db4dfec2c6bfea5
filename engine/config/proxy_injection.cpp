#include "engine/config/proxy_injection.h"

#include <algorithm>

#include "engine/config/config_search.h"
#include "engine/config/config_structure.h"
#include "engine/config/text_match.h"

namespace norvane::config {
namespace {

constexpr std::size_t kNone = std::string_view::npos;

// "port"\s*:\s*(\d+)
constexpr MatchStep kPortSteps[] = {Literal("\"port\""), Colon(), Digits()};
constexpr MatchPattern kPort{kPortSteps, {}};
// "listen"\s*:\s*"127\.0\.0\.1\s*:\s*(\d+)  (the port of a loopback listen address)
constexpr MatchStep kLoopbackListenSteps[] = {Literal("\"listen\""), Colon(), Literal("\"127.0.0.1"),
                                              Colon(), Digits()};
constexpr MatchPattern kLoopbackListen{kLoopbackListenSteps, {}};
// "api"\s*:\s*
constexpr MatchStep kApiKeySteps[] = {Literal("\"api\""), Colon()};
constexpr MatchPattern kApiKey{kApiKeySteps, {}};
// "log"\s*:\s*\{
constexpr MatchStep kLogOpenSteps[] = {Literal("\"log\""), Colon(), Literal("{")};
constexpr MatchPattern kLogOpen{kLogOpenSteps, {}};
// "api"\s*:\s*\{ , case-insensitive; the member's body runs to the first "}".
constexpr MatchStep kApiOpenSteps[] = {Literal("\"api\""), Colon(), Literal("{")};
constexpr MatchPattern kApiOpen{kApiOpenSteps, {}, kUnboundedGap, true};
// Inside the api member's body.
constexpr MatchStep kListenSteps[] = {Literal("\"listen\""), Colon(), Quoted()};
constexpr MatchPattern kListen{kListenSteps, {}};
constexpr MatchStep kAddressSteps[] = {Literal("\"address\""), Colon(), Quoted()};
constexpr MatchPattern kAddress{kAddressSteps, {}};

bool IsJsonSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

std::size_t OffsetIn(std::string_view text, std::string_view part) {
  return static_cast<std::size_t>(part.data() - text.data());
}

// The port a local port moves to, or nothing when it stays.
std::optional<std::uint16_t> MovedPort(std::string_view digits, LocalPorts& ports, PortMoves moves) {
  const std::optional<std::uint16_t> port = PortFromDigits(digits);
  if (!port) return std::nullopt;  // outside 1..65535: nothing this machine could bind
  if (moves == PortMoves::kBusyOnly && ports.IsFree(*port)) return std::nullopt;
  const std::uint16_t replacement = ports.FindFree();
  if (replacement == 0) return std::nullopt;  // no free port found: left as it is
  return replacement;
}

// Replaces the captured digits of every match of `pattern` that `wanted` accepts
// (given the match's start) and that MovedPort moves.
template <typename Wanted>
bool MovePorts(std::string& text, const MatchPattern& pattern, LocalPorts& ports, PortMoves moves,
               Wanted wanted) {
  std::string out;
  std::size_t copied = 0;
  std::size_t from = 0;
  bool changed = false;
  while (const auto match = FindFirstMatch(text, pattern, from)) {
    from = match->end;  // after the digits, written or not
    if (!wanted(match->begin)) continue;
    const std::optional<std::uint16_t> moved = MovedPort(match->capture, ports, moves);
    if (!moved) continue;
    const std::size_t digits = OffsetIn(text, match->capture);
    out.append(text, copied, digits - copied).append(std::to_string(*moved));
    copied = digits + match->capture.size();
    changed = true;
  }
  if (!changed) return false;
  out.append(text, copied, std::string::npos);
  text = std::move(out);
  return true;
}

// Replaces each number of `spans` (in text order) that MovedPort moves.
bool MoveNumbers(std::string& text, const std::vector<NumberSpan>& spans, LocalPorts& ports, PortMoves moves) {
  std::string out;
  std::size_t copied = 0;
  bool changed = false;
  for (const NumberSpan& span : spans) {
    const std::string_view digits = std::string_view(text).substr(span.offset, span.length);
    const std::optional<std::uint16_t> moved = MovedPort(digits, ports, moves);
    if (!moved) continue;
    out.append(text, copied, span.offset - copied).append(std::to_string(*moved));
    copied = span.offset + span.length;
    changed = true;
  }
  if (!changed) return false;
  out.append(text, copied, std::string::npos);
  text = std::move(out);
  return true;
}

bool InsertAfterFirstBrace(std::string& text, std::string_view member) {
  const std::size_t brace = text.find('{');
  if (brace == kNone) return false;
  text.insert(brace + 1, member);
  return true;
}

// Where the api member goes after the "log" member: the first character after the
// member's closing brace that is not white space. Nothing when there is no "log"
// object or its braces do not balance before the end.
std::optional<std::size_t> AfterLogMember(std::string_view text) {
  const auto log = FindFirstMatch(text, kLogOpen);
  if (!log) return std::nullopt;
  int depth = 1;
  bool in_string = false;
  for (std::size_t i = log->end; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\') {
      ++i;  // the escaped character does not count
    } else if (c == '"') {
      in_string = !in_string;
    } else if (!in_string && c == '{') {
      ++depth;
    } else if (!in_string && c == '}' && --depth == 0) {
      std::size_t point = i + 1;
      while (point < text.size() && IsJsonSpace(text[point])) ++point;
      return point;
    }
  }
  return std::nullopt;
}

std::string ApiMember(std::uint16_t port) {
  std::string member;
  member.append(proxy_text::kApiOpen).append(proxy_text::kApiTag);
  member.append(proxy_text::kApiListenHead).append(std::to_string(port)).append(proxy_text::kApiListenTail);
  member.append(proxy_text::kApiServices).append(proxy_text::kApiClose);
  return member;
}

}  // namespace

std::vector<std::size_t> InboundMemberKeys(std::string_view text, std::string_view key) {
  // Only the first three levels matter (root object, "inbounds" array, inbound
  // object); deeper ones are counted, not stored, so any nesting costs no memory.
  struct Frame {
    bool object = false;
    bool inbounds_array = false;
    bool inbound_object = false;
    std::string_view key;  // the member whose value is being read (objects)
  };
  constexpr std::size_t kKept = 3;
  Frame frames[kKept];
  std::size_t depth = 0;
  bool expect_key = false;
  std::vector<std::size_t> found;
  auto top = [&]() -> Frame* { return depth >= 1 && depth <= kKept ? &frames[depth - 1] : nullptr; };

  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      std::size_t j = i + 1;
      while (j < text.size() && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
      if (j >= text.size()) break;  // unterminated string: nothing more to learn
      Frame* frame = top();
      if (expect_key && frame != nullptr && frame->object) {
        frame->key = text.substr(i + 1, j - i - 1);
        if (frame->inbound_object && frame->key == key) found.push_back(i);
      }
      expect_key = false;
      i = j;
    } else if (c == '{' || c == '[') {
      const Frame* parent = top();
      ++depth;
      if (Frame* frame = top()) {
        *frame = Frame{};
        frame->object = c == '{';
        frame->inbounds_array = c == '[' && depth == 2 && parent != nullptr && parent->object &&
                                parent->key == "inbounds";
        frame->inbound_object = c == '{' && parent != nullptr && parent->inbounds_array;
      }
      expect_key = c == '{';
    } else if (c == '}' || c == ']') {
      if (depth > 0) --depth;
      expect_key = false;
    } else if (c == ',') {
      const Frame* frame = top();
      expect_key = depth > kKept || (frame != nullptr && frame->object);
    }
  }
  return found;
}

ProxyPreparation PrepareProxyConfig(std::string_view config, LocalPorts& ports, PortMoves moves) {
  ProxyPreparation result;
  std::string& text = result.text;
  text.assign(config);

  const ConfigStructure structure = ReadConfigStructure(config);
  if (structure.parsed) {
    std::vector<NumberSpan> spans = structure.inbound_ports;
    // Without a SOCKS inbound that the system proxy and the probes can use, one of
    // ours on a free loopback port: the system proxy only ever names a port the core
    // was given.
    if (!Summarize(structure, ListenRules::kAsWritten).socks) {
      const std::uint16_t port = ports.FindFree();
      const std::optional<Insertion> insertion = port != 0 ? OwnSocksInsertion(structure, port) : std::nullopt;
      if (insertion) {
        text.insert(insertion->offset, insertion->text);
        for (NumberSpan& span : spans) {
          if (span.offset >= insertion->offset) span.offset += insertion->text.size();
        }
        result.socks_added = port;
        result.changed = true;
      }
    }
    result.changed |= MoveNumbers(text, spans, ports, moves);
  } else {
    // The ports of the inbounds themselves; the offsets hold for the text as read.
    const std::vector<std::size_t> inbound_ports = InboundMemberKeys(text, "port");
    result.changed |= MovePorts(text, kPort, ports, moves, [&](std::size_t at) {
      return std::binary_search(inbound_ports.begin(), inbound_ports.end(), at);
    });
  }
  // Loopback listen addresses with a port (the api member's, for one).
  result.changed |= MovePorts(text, kLoopbackListen, ports, moves, [](std::size_t) { return true; });

  if (FindLiteral(text, "\"stats\"") == kNone) {
    result.changed |= InsertAfterFirstBrace(text, proxy_text::kStatsMember);
  }
  if (FindLiteral(text, "\"policy\"") == kNone) {
    result.changed |= InsertAfterFirstBrace(text, proxy_text::kPolicyMember);
  }

  if (FindFirstMatch(text, kApiKey)) return result;  // the configuration's own API settings stay

  std::uint16_t api_port = names::kProxyApiPort;
  if (moves == PortMoves::kAll || !ports.IsFree(api_port)) {
    const std::uint16_t free_port = ports.FindFree();
    if (free_port != 0) api_port = free_port;
  }
  const std::string member = ApiMember(api_port);
  if (const auto point = AfterLogMember(text)) {
    text.insert(*point, member);
  } else {
    const std::size_t brace = text.find('{');
    if (brace == kNone) return result;
    // The first member instead: without the leading comma, followed by one.
    text.insert(brace + 1, member.substr(1) + ",");
  }
  result.api_port = api_port;
  return result;
}

std::optional<std::string> DetectApiAddress(std::string_view config) {
  const auto open = FindFirstMatch(config, kApiOpen);
  if (!open) return std::nullopt;
  const std::size_t close = config.find('}', open->end);
  if (close == kNone) return std::nullopt;
  const std::string_view body = config.substr(open->end, close - open->end);

  if (const auto listen = FindFirstMatch(body, kListen)) return std::string(listen->capture);
  const auto address = FindFirstMatch(body, kAddress);
  const auto port = FindFirstMatch(body, kPort);
  if (!address) {
    if (!port) return std::nullopt;
    return std::string("127.0.0.1:").append(port->capture);
  }
  std::string result(address->capture);
  if (port && result.find(':') == std::string::npos) result.append(":").append(port->capture);
  return result;
}

}  // namespace norvane::config
