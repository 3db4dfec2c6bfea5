/*
 * Reads a configuration's JSON with RapidJSON's iterative SAX reader into a ConfigStructure. It
 * records the inbounds (tag, protocol, listen, port, auth) with the byte spans of their port
 * values, the outbounds with one server each, the offset just inside the inbounds array and the
 * offset of the root's closing brace. Comments are first blanked in a same-length copy, so
 * recorded offsets hold for the caller's text. Summarize then picks the server host and the local
 * SOCKS inbound. OwnSocksInsertion uses the offsets to place a SOCKS inbound into the text.
 */
#include "engine/config/config_structure.h"

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <array>
#include <utility>

namespace norvane::config {
namespace {

// The core's reader drops comments before its JSON decoder sees the text: "#" and
// "//" to the line end, "/* */" blocks, outside double- and single-quoted strings;
// a backslash outside a string hides the next byte. The copy has each comment byte
// blanked (line ends kept), so every offset stays that of the original text.
// Nothing when the text has no comment.
std::optional<std::string> WithoutComments(std::string_view text) {
  // kEscape and the two string escape states swallow one byte after a backslash; kSlash waits to
  // see whether a "/" opens a comment; kBlockStar has just seen a "*" inside a block comment.
  enum class State { kContent, kEscape, kDouble, kDoubleEscape, kSingle, kSingleEscape, kSlash, kLine, kBlock, kBlockStar };
  std::optional<std::string> out;
  // The copy is made at the first blanked byte, so a text without comments is never copied.
  const auto blank = [&](std::size_t i) {
    if (!out) out.emplace(text);
    if ((*out)[i] != '\n') (*out)[i] = ' ';
  };
  State state = State::kContent;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (state) {
      case State::kContent:
        if (c == '"') {
          state = State::kDouble;
        } else if (c == '\'') {
          state = State::kSingle;
        } else if (c == '\\') {
          // E.g. \" outside a string keeps that quote from opening a string.
          state = State::kEscape;
        } else if (c == '#') {
          blank(i);
          state = State::kLine;
        } else if (c == '/') {
          state = State::kSlash;
        }
        break;
      case State::kEscape: state = State::kContent; break;
      case State::kDouble:
        if (c == '"') state = State::kContent;
        if (c == '\\') state = State::kDoubleEscape;
        break;
      case State::kDoubleEscape: state = State::kDouble; break;
      case State::kSingle:
        if (c == '\'') state = State::kContent;
        if (c == '\\') state = State::kSingleEscape;
        break;
      case State::kSingleEscape: state = State::kSingle; break;
      case State::kSlash:
        // Any other byte goes on as content with the slash, without a second look.
        state = State::kContent;
        if (c == '/' || c == '*') {
          blank(i - 1);
          blank(i);
          state = c == '/' ? State::kLine : State::kBlock;
        }
        break;
      case State::kLine:
        if (c == '\n') {
          state = State::kContent;
        } else {
          blank(i);
        }
        break;
      case State::kBlock:
        blank(i);
        if (c == '*') state = State::kBlockStar;
        break;
      case State::kBlockStar:
        blank(i);
        if (c == '/') state = State::kContent;
        if (c != '/' && c != '*' && c != '\n') state = State::kBlock;
        break;
    }
  }
  // Nothing when no byte was blanked, so the caller parses its own text.
  return out;
}

// Matches a JSON key against a lowercase name, folding ASCII capitals of the key only: "Inbounds"
// and "INBOUNDS" both match "inbounds".
bool SameName(std::string_view key, std::string_view name) {
  if (key.size() != name.size()) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != name[i]) return false;
  }
  return true;
}

// ASCII-only lowercasing, so a protocol written "SOCKS" compares equal to "socks".
std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A port as the core reads it: a JSON integer, or a text holding one, a range
// "a-b" or a list "a,b-c" (the first port then). Nothing when out of 1..65535.
std::optional<std::uint16_t> PortOf(std::string_view text) {
  // "1080", "1080-1090" and "1080,2000" give 1080; "0", "", "-1", "1.5" and "80x" give nothing;
  // "70000" is rejected at its fifth digit, before the 32-bit value can wrap.
  std::uint32_t value = 0;
  std::size_t i = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + static_cast<std::uint32_t>(text[i] - '0');
    if (value > 65535) return std::nullopt;
  }
  if (i == 0 || value == 0) return std::nullopt;
  if (i < text.size() && text[i] != '-' && text[i] != ',') return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// Where a container lies in the tree; kOther marks a container that is not read, and every
// container nested in a kOther one is kOther too.
enum class Role : std::uint8_t {
  kOther,
  kRoot,
  kInbounds,
  kInbound,
  kInboundSettings,
  kOutbounds,
  kOutbound,
  kOutboundSettings,
  kVnext,
  kServers,
  kPeers,
  kServerEntry,
};

// The member names the reader looks for; every other key reads as kOther.
enum class Member : std::uint8_t {
  kOther, kInbounds, kOutbounds, kTag, kProtocol, kPort, kListen, kSettings, kAuth, kVnext, kServers, kPeers,
  kAddress, kEndpoint,
};

struct NamedKey {
  std::string_view name;
  Member key;
};

// Searched in turn with SameName for each key of a frame that is read.
constexpr NamedKey kKeys[] = {
    {"inbounds", Member::kInbounds}, {"outbounds", Member::kOutbounds}, {"tag", Member::kTag},
    {"protocol", Member::kProtocol}, {"port", Member::kPort},           {"listen", Member::kListen},
    {"settings", Member::kSettings}, {"auth", Member::kAuth},           {"vnext", Member::kVnext},
    {"servers", Member::kServers},   {"peers", Member::kPeers},         {"address", Member::kAddress},
    {"endpoint", Member::kEndpoint},
};

// One stack entry per open object or array.
struct Frame {
  Role role = Role::kOther;
  Member key = Member::kOther;    // the member being read (objects)
  std::size_t count = 0;    // elements read so far (arrays)
  Role list = Role::kOther; // for a server entry: the list it is the first of
};

// An outbound's server in each place it can be named; the first present wins.
enum Slot { kVnextSlot, kServersSlot, kFlatSlot, kPeersSlot, kSlots };

// The iterative parser calls StartObject/StartArray and EndObject/EndArray with the
// stream still on the bracket, and a scalar's handler after the scalar.
class StructureReader : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, StructureReader> {
 public:
  // Holds references: the stream supplies offsets during the parse, and results go straight into
  // out.
  StructureReader(const rapidjson::MemoryStream& stream, ConfigStructure& out) : stream_(stream), out_(out) {}

  bool depth_exceeded() const { return depth_exceeded_; }
  bool root_not_object() const { return root_not_object_; }

  // Fills each outbound's server from its slots in vnext, servers, flat address, peers order.
  // slots_ is grown and cleared together with out_.outbounds, so index i of each belongs to the
  // same outbound.
  void Finish() {
    for (std::size_t i = 0; i < out_.outbounds.size(); ++i) {
      for (const std::string& server : slots_[i]) {
        if (!server.empty()) {
          out_.outbounds[i].server = server;
          break;
        }
      }
    }
  }

  // Null and booleans count as values without text, so a tag, listen or port given as null or true
  // reads as empty or absent.
  bool Null() { return Scalar(false, false, {}); }
  bool Bool(bool) { return Scalar(false, false, {}); }
  // With kParseNumbersAsStringsFlag every number arrives as its written text.
  bool RawNumber(const char* text, rapidjson::SizeType length, bool) {
    return Scalar(true, false, std::string_view(text, length));
  }
  bool String(const char* text, rapidjson::SizeType length, bool) {
    return Scalar(false, true, std::string_view(text, length));
  }
  // The key is reset first so that an unknown member never acts under the previous member's name;
  // in a kOther frame no name is looked up.
  bool Key(const char* text, rapidjson::SizeType length, bool) {
    Frame& frame = stack_.back();
    frame.key = Member::kOther;
    if (frame.role == Role::kOther) return true;  // nothing below is read
    const std::string_view name(text, length);
    for (const NamedKey& k : kKeys) {
      if (SameName(name, k.name)) {
        frame.key = k.key;
        break;
      }
    }
    return true;
  }
  bool StartObject() { return Open(true); }
  bool StartArray() { return Open(false); }
  bool EndObject(rapidjson::SizeType members) {
    // Only the root frame is alone on the stack; its closing brace's offset is where a new
    // inbounds member goes.
    if (stack_.size() == 1) {
      out_.root_close = stream_.Tell();
      out_.root_empty = members == 0;
    }
    return Close();
  }
  bool EndArray(rapidjson::SizeType elements) {
    // The array's own frame is still on top here, so elements counts the inbounds array.
    if (stack_.back().role == Role::kInbounds) out_.inbounds_empty = elements == 0;
    return Close();
  }

 private:
  // Returning false aborts the parse; depth_exceeded_ lets ReadConfigStructure name the depth
  // rather than the parse error the abort produces.
  bool Open(bool object) {
    if (stack_.size() >= kMaxStructureDepth) {
      depth_exceeded_ = true;
      return false;
    }
    Frame frame;
    frame.role = ContainerRole(object);
    // A server entry remembers whether its list is vnext, servers or peers, which decides the key
    // that names its server.
    if (frame.role == Role::kServerEntry) frame.list = stack_.back().role;
    stack_.push_back(frame);
    return true;
  }

  bool Close() {
    stack_.pop_back();
    // The closed container counts as one value of its parent; this is what keeps later elements of
    // a server list from becoming server entries.
    Done();
    return true;
  }

  // A value of the current member or element has been read.
  void Done() {
    if (!stack_.empty()) ++stack_.back().count;
  }

  // The role of a container that starts now, with what entering it means.
  Role ContainerRole(bool object) {
    // The first container is the root; an array root is flagged and not read.
    if (stack_.empty()) {
      if (object) return Role::kRoot;
      root_not_object_ = true;
      return Role::kOther;
    }
    const Frame& parent = stack_.back();
    switch (parent.role) {
      case Role::kRoot:
        if (parent.key == Member::kInbounds) {
          // The last member of a name wins: an earlier array is forgotten.
          out_.inbounds.clear();
          out_.inbound_ports.clear();
          // The stream is on "[", so Tell() + 1 is just past it, where an inserted inbound becomes
          // the first element; an object value leaves no offset.
          out_.inbounds_open = object ? kNoOffset : stream_.Tell() + 1;
          out_.inbounds_empty = true;
          return object ? Role::kOther : Role::kInbounds;
        }
        if (parent.key == Member::kOutbounds) {
          out_.outbounds.clear();
          slots_.clear();
          return object ? Role::kOther : Role::kOutbounds;
        }
        return Role::kOther;
      case Role::kInbounds:
        if (!object) return Role::kOther;
        // Only object elements become inbounds; arrays nested in the list are skipped.
        out_.inbounds.emplace_back();
        return Role::kInbound;
      case Role::kInbound:
        if (parent.key != Member::kSettings || !object) return Role::kOther;
        // A later settings object replaces the auth of an earlier one.
        out_.inbounds.back().auth.reset();
        return Role::kInboundSettings;
      case Role::kOutbounds:
        if (!object) return Role::kOther;
        out_.outbounds.emplace_back();
        slots_.emplace_back();
        return Role::kOutbound;
      case Role::kOutbound:
        if (parent.key != Member::kSettings || !object) return Role::kOther;
        // Likewise a later settings object starts the outbound's server slots afresh.
        slots_.back() = {};
        return Role::kOutboundSettings;
      case Role::kOutboundSettings:
        if (object) return Role::kOther;
        // Each list clears only its own slot, so a repeated vnext replaces the earlier vnext
        // address but keeps servers and peers.
        if (parent.key == Member::kVnext) return slots_.back()[kVnextSlot].clear(), Role::kVnext;
        if (parent.key == Member::kServers) return slots_.back()[kServersSlot].clear(), Role::kServers;
        if (parent.key == Member::kPeers) return slots_.back()[kPeersSlot].clear(), Role::kPeers;
        return Role::kOther;
      case Role::kVnext:
      case Role::kServers:
      case Role::kPeers:
        // Only the first element of a list is a server entry, and only when it is an object: in
        // ["x", {...}] the object is the second element and is ignored.
        return object && parent.count == 0 ? Role::kServerEntry : Role::kOther;
      default:
        return Role::kOther;
    }
  }

  // number and text tell a JSON number or string from null and booleans; value is the written text
  // of either.
  bool Scalar(bool number, bool text, std::string_view value) {
    // A scalar with no open container is the whole root, e.g. a text of just 5.
    if (stack_.empty()) {
      root_not_object_ = true;
      return true;
    }
    const Frame& parent = stack_.back();
    switch (parent.role) {
      case Role::kRoot:
        // null (or anything but an array) leaves the core with none.
        if (parent.key == Member::kInbounds) {
          out_.inbounds.clear();
          out_.inbound_ports.clear();
          out_.inbounds_open = kNoOffset;
        } else if (parent.key == Member::kOutbounds) {
          out_.outbounds.clear();
          slots_.clear();
        }
        break;
      case Role::kInbound: InboundScalar(parent.key, number, text, value); break;
      case Role::kInboundSettings:
        // A string auth is kept as written; any other scalar means no auth.
        if (parent.key == Member::kAuth) {
          InboundEntry& inbound = out_.inbounds.back();
          if (text) {
            inbound.auth = std::string(value);
          } else {
            inbound.auth.reset();
          }
        }
        break;
      case Role::kOutbound:
        if (parent.key == Member::kTag) out_.outbounds.back().tag = text ? std::string(value) : std::string();
        if (parent.key == Member::kProtocol) out_.outbounds.back().protocol = text ? Lower(value) : std::string();
        break;
      case Role::kOutboundSettings:
        // A flat settings.address fills the third slot, after vnext and servers.
        if (parent.key == Member::kAddress) slots_.back()[kFlatSlot] = text ? std::string(value) : std::string();
        break;
      case Role::kServerEntry: {
        const bool peers = parent.list == Role::kPeers;
        // A peer names its server by endpoint, vnext and servers entries by address.
        if (parent.key == (peers ? Member::kEndpoint : Member::kAddress)) {
          const Slot slot = peers ? kPeersSlot : parent.list == Role::kVnext ? kVnextSlot : kServersSlot;
          slots_.back()[slot] = text ? std::string(value) : std::string();
        }
        break;
      }
      default: break;
    }
    Done();
    return true;
  }

  // Tags, protocols and listen addresses given as non-strings read as empty or absent.
  void InboundScalar(Member key, bool number, bool text, std::string_view value) {
    InboundEntry& inbound = out_.inbounds.back();
    switch (key) {
      case Member::kTag: inbound.tag = text ? std::string(value) : std::string(); break;
      case Member::kProtocol: inbound.protocol = text ? Lower(value) : std::string(); break;
      case Member::kListen:
        if (text) {
          inbound.listen = std::string(value);
        } else {
          inbound.listen.reset();
        }
        break;
      case Member::kPort: {
        // A null or boolean port reads as no port.
        inbound.port = number || text ? PortOf(value) : std::nullopt;
        // A number ends where the stream stands, and its text is exactly what was
        // written; so does a text of digits only, when written without escapes.
        const std::size_t end = stream_.Tell() - (text ? 1 : 0);
        const bool digits = !value.empty() && value.find_first_not_of("0123456789") == std::string_view::npos;
        if (number || (digits && end >= value.size() &&
                       std::string_view(stream_.begin_ + end - value.size(), value.size()) == value)) {
          // Spans are kept in text order across all inbounds, e.g. "port": 1080 yields the offset
          // of the 1 and length 4. A number that PortOf rejects is recorded as well.
          out_.inbound_ports.push_back({end - value.size(), value.size()});
        }
        break;
      }
      default: break;
    }
  }

  const rapidjson::MemoryStream& stream_;
  ConfigStructure& out_;
  std::vector<Frame> stack_;
  std::vector<std::array<std::string, kSlots>> slots_;
  bool depth_exceeded_ = false;
  bool root_not_object_ = false;
};

bool ReachableAtLoopback(const std::optional<std::string>& listen, ListenRules rules) {
  if (!listen) return true;
  const std::string& a = *listen;
  if (a.empty() || a == "0.0.0.0" || a == "::" || a == "[::]" || a == "127.0.0.1") return true;
  return rules == ListenRules::kVpnRewrite && a == "[::1]";
}

// Exact, case-sensitive tags that make an inbound preferred over an earlier usable one.
bool PreferredTag(std::string_view tag) { return tag == "in_proxy" || tag == "socks-in" || tag == "socks"; }

// Why a SOCKS inbound cannot serve the clients on this machine; empty when it can.
std::string Unusable(const InboundEntry& inbound, ListenRules rules) {
  // The checks run in a fixed order: port, then listen, then auth. Each inbound reports only its
  // first failure.
  if (!inbound.port) return "its SOCKS inbound names no usable port";
  const std::string port = std::to_string(*inbound.port);
  if (!ReachableAtLoopback(inbound.listen, rules)) {
    return "its SOCKS inbound on port " + port + " listens on " + *inbound.listen + ", out of reach at 127.0.0.1";
  }
  // Neither tun2socks nor the Windows proxy settings carry SOCKS credentials.
  if (inbound.auth && *inbound.auth != "noauth") return "its SOCKS inbound on port " + port + " asks for a password";
  // An absent auth or "noauth" passes.
  return {};
}

// Protocols with no server of their own, skipped when choosing the server host.
bool CarriesNoServer(std::string_view protocol) {
  return protocol == "freedom" || protocol == "blackhole" || protocol == "dns" || protocol == "loopback";
}

}  // namespace

// Strips a port: "[2001:db8::1]:443" gives "2001:db8::1" and "host:443" gives "host", while
// "2001:db8::1" (two colons) and ":443" (colon first) stay whole.
std::string_view ServerHostOf(std::string_view value) {
  // size > 2 leaves "[]" to the colon rule, as is a "[" with no "]".
  if (value.size() > 2 && value.front() == '[') {
    const std::size_t close = value.find(']');
    if (close != std::string_view::npos) return value.substr(1, close - 1);
  }
  const std::size_t colon = value.find(':');
  if (colon != std::string_view::npos && colon != 0 && value.find(':', colon + 1) == std::string_view::npos) {
    return value.substr(0, colon);
  }
  return value;
}

bool IsLoopbackHost(std::string_view host) { return host == "127.0.0.1" || host == "localhost" || host == "::1"; }

// On any failure the result is reset so that only error is set and parsed stays false; no
// half-read inbounds or offsets survive.
ConfigStructure ReadConfigStructure(std::string_view text) {
  ConfigStructure out;
  // Checked before blanking, so an oversized text is never copied; the message rounds the limit
  // down to whole MiB.
  if (text.size() > kMaxStructureBytes) {
    out.error = "larger than " + std::to_string(kMaxStructureBytes >> 20) + " MiB";
    return out;
  }
  const std::optional<std::string> blanked = WithoutComments(text);
  const std::string_view json = blanked ? std::string_view(*blanked) : text;

  rapidjson::MemoryStream stream(json.data(), json.size());
  StructureReader handler(stream, out);
  rapidjson::Reader reader;
  // Iterative: the parser's own nesting costs no stack; the handler bounds the depth.
  constexpr unsigned kFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag;
  const rapidjson::ParseResult result = reader.Parse<kFlags>(stream, handler);
  // Checked first, because the handler's abort also makes result an error.
  if (handler.depth_exceeded()) {
    out.error = "nested deeper than " + std::to_string(kMaxStructureDepth) + " levels";
  } else if (result.IsError()) {
    // RapidJSON's sentences end with a full stop; ours go on with the offset.
    std::string what = rapidjson::GetParseError_En(result.Code());
    if (!what.empty() && what.back() == '.') what.pop_back();
    out.error = what + " at offset " + std::to_string(result.Offset());
  } else if (stream.Tell() != json.size()) {
    // A NUL byte ends the stream's text early; the core reads on and fails there.
    out.error = "a NUL byte at offset " + std::to_string(stream.Tell());
  } else if (handler.root_not_object()) {
    out.error = "the root value is not an object";
  }
  // Fields filled before the failure are discarded with the whole struct.
  if (!out.error.empty()) {
    const std::string error = std::move(out.error);
    out = ConfigStructure{};
    out.error = error;
    return out;
  }
  // Runs only after a full parse, so servers are chosen from complete slots.
  handler.Finish();
  out.parsed = true;
  return out;
}

// An unparsed structure gives a summary with its error and nothing else.
ConfigSummary Summarize(const ConfigStructure& structure, ListenRules rules) {
  ConfigSummary summary;
  summary.parsed = structure.parsed;
  summary.parse_error = structure.error;
  if (!structure.parsed) return summary;

  // The outbound that the routing sends everything to ("proxy"), else the first
  // one that names a server; a loopback server is a local chain, not the one to
  // route around.
  const OutboundEntry* chosen = nullptr;
  // Two passes: first only outbounds tagged exactly "proxy", then all of them in order. E.g. a
  // "direct" freedom outbound followed by an untagged vless one at "b.example:443" gives b.example
  // from the second pass.
  for (const bool tagged_only : {true, false}) {
    for (const OutboundEntry& outbound : structure.outbounds) {
      if (tagged_only && outbound.tag != "proxy") continue;
      if (CarriesNoServer(outbound.protocol) || outbound.server.empty()) continue;
      const std::string_view host = ServerHostOf(outbound.server);
      if (host.empty() || IsLoopbackHost(host)) continue;
      chosen = &outbound;
      break;
    }
    if (chosen != nullptr) break;
  }
  if (chosen != nullptr) {
    summary.server_host = std::string(ServerHostOf(chosen->server));
    summary.server_tag = chosen->tag;
  }

  const InboundEntry* first_usable = nullptr;
  const InboundEntry* tagged_usable = nullptr;
  std::string first_reason;
  // Only inbounds whose lowercased protocol is "socks" are considered; of the unusable ones only
  // the first reason is kept.
  for (const InboundEntry& inbound : structure.inbounds) {
    if (inbound.protocol != "socks") continue;
    const std::string reason = Unusable(inbound, rules);
    if (!reason.empty()) {
      if (first_reason.empty()) first_reason = reason;
      continue;
    }
    if (first_usable == nullptr) first_usable = &inbound;
    if (tagged_usable == nullptr && PreferredTag(inbound.tag)) tagged_usable = &inbound;
  }
  // A preferred tag beats order: with usable inbounds tagged "a" then "socks", the second is
  // chosen and marked preferred. The port dereference holds because Unusable rejects an inbound
  // without one.
  if (const InboundEntry* socks = tagged_usable != nullptr ? tagged_usable : first_usable) {
    summary.socks = LocalSocksInbound{socks->tag, socks->listen.value_or(std::string()), *socks->port,
                                      socks == tagged_usable};
  } else if (!first_reason.empty()) {
    summary.no_socks_reason = first_reason;
  } else if (structure.inbounds.empty()) {
    summary.no_socks_reason = "it has no inbounds";
  } else {
    summary.no_socks_reason = "it has no SOCKS inbound";
  }
  return summary;
}

ConfigSummary SummarizeConfig(std::string_view text, ListenRules rules) {
  return Summarize(ReadConfigStructure(text), rules);
}

std::string OwnSocksInbound(std::uint16_t port) {
  return std::string("{\"tag\": \"") + kOwnSocksTag + "\", \"port\": " + std::to_string(port) +
         ", \"listen\": \"127.0.0.1\", \"protocol\": \"socks\", \"settings\": {\"auth\": \"noauth\", \"udp\": true}}";
}

// Nothing for an unparsed structure, whose offsets were discarded.
std::optional<Insertion> OwnSocksInsertion(const ConfigStructure& structure, std::uint16_t port) {
  if (!structure.parsed) return std::nullopt;
  // With an inbounds array the new inbound goes first inside it: [] becomes [\n    {...}\n  ], and
  // in a nonempty array a comma separates it from the old first element.
  if (structure.inbounds_open != kNoOffset) {
    return Insertion{structure.inbounds_open,
                     "\n    " + OwnSocksInbound(port) + (structure.inbounds_empty ? "\n  " : ",")};
  }
  // Otherwise a new inbounds member goes before the root's closing brace, with a comma only when
  // the root has members. As the last member of a name wins, it also displaces an inbounds given
  // as null or an object.
  if (structure.root_close == kNoOffset) return std::nullopt;
  return Insertion{structure.root_close, std::string(structure.root_empty ? "\n" : ",\n") + "  \"inbounds\": [" +
                                             OwnSocksInbound(port) + "]\n"};
}

}  // namespace norvane::config
