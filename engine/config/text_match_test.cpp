// The matcher against std::regex, which stays here as the oracle: the same first
// match, the same span and the same capture on generated configurations small enough
// for std::regex's recursion.
#include "engine/config/text_match.h"

#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <string>
#include <vector>

#include "engine/config/config_patterns.h"

namespace norvane::config {
namespace {

namespace p = patterns;

// Puts a backslash before each ECMAScript metacharacter, so a literal step matches its own bytes;
// "[::1]" becomes "\[::1\]", as in the hand-written listen expression. Quotes and colons are not
// special and pass through unchanged.
std::string EscapeLiteral(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// Steps are translated in order, each into the fragment its Kind comment names. A kOneOf step
// wraps its text in quotes and a non-capturing group, so OneOf("a|b") gives "(?:a|b)" between
// quotes.
std::string StepsToEcmaScript(std::span<const MatchStep> steps) {
  std::string out;
  for (const MatchStep& step : steps) {
    switch (step.kind) {
      case MatchStep::Kind::kLiteral: out += EscapeLiteral(step.text); break;
      case MatchStep::Kind::kColon: out += "\\s*:\\s*"; break;
      case MatchStep::Kind::kOneOf: out += "\"(?:" + std::string(step.text) + ")\""; break;
      case MatchStep::Kind::kQuoted: out += "\"([^\"]+)\""; break;
      case MatchStep::Kind::kDigits: out += "(\\d+)"; break;
      case MatchStep::Kind::kBracketed: out += "\\[([^\\]]*)\\]"; break;
    }
  }
  return out;
}

// With an empty tail the head alone is the expression. Otherwise the lazy gap joins head and tail:
// kUnboundedGap gives "[\s\S]*?", and a max_gap of 1000 gives "[\s\S]{0,1000}?".
std::string ToEcmaScript(const MatchPattern& pattern) {
  std::string out = StepsToEcmaScript(pattern.head);
  if (pattern.tail.empty()) return out;
  out += pattern.max_gap == kUnboundedGap ? "[\\s\\S]*?"
                                          : "[\\s\\S]{0," + std::to_string(pattern.max_gap) + "}?";
  return out + StepsToEcmaScript(pattern.tail);
}

struct Named {
  const char* ecmascript;  // the expression the pattern stands for, as written by hand
  MatchPattern pattern;
};

// Built once on first call and shared by every test. The test at 247 checks each entry's
// hand-written expression against ToEcmaScript byte for byte, so the two descriptions cannot drift
// apart.
const std::vector<Named>& ProductionPatterns() {
  static const std::vector<Named> all = {
      {R"re("outbounds"[\s\S]{0,2000}?"address"\s*:\s*"([^"]+)")re", p::kServerAddress[0]},
      {R"re("protocol"\s*:\s*"(?:vless|vmess|trojan|shadowsocks|hysteria)"[\s\S]{0,1000}?"address"\s*:\s*"([^"]+)")re",
       p::kServerAddress[1]},
      {R"re("vnext"[\s\S]{0,1000}?"address"\s*:\s*"([^"]+)")re", p::kServerAddress[2]},
      {R"re("servers"[\s\S]{0,1000}?"address"\s*:\s*"([^"]+)")re", p::kServerAddress[3]},
      {R"re("protocol"\s*:\s*"wireguard"[\s\S]{0,2000}?"endpoint"\s*:\s*"([^"]+)")re",
       p::kServerAddress[4]},
      {R"re("tag"\s*:\s*"(?:in_proxy|socks-in|socks)"[\s\S]*?"port"\s*:\s*(\d+))re", p::kSocksPort[0]},
      {R"re("protocol"\s*:\s*"socks"[\s\S]{0,500}?"port"\s*:\s*(\d+))re", p::kSocksPort[1]},
      {R"re("port"\s*:\s*(\d+)[\s\S]{0,300}?"protocol"\s*:\s*"socks")re", p::kSocksPort[2]},
      {R"re("tag"\s*:\s*"in_proxy"[\s\S]*?"port"\s*:\s*(\d+))re", p::kProxySocksPort[0]},
      {R"re("protocol"\s*:\s*"socks"[\s\S]*?"port"\s*:\s*(\d+))re", p::kProxySocksPort[1]},
      {R"re("inbounds"[\s\S]*?"port"\s*:\s*(\d+))re", p::kProxySocksPort[2]},
      {R"re("__norvane_blocked_apps"\s*:\s*\[([^\]]*)\])re", p::kBlockedApps},
      {R"re("panelHost"\s*:\s*"([^"]+)")re", p::kPanelHost},
      {R"re("bypassSubnets"\s*:\s*\[([^\]]*)\])re", p::kBypassSubnets},
      {R"re("directDomains"\s*:\s*\[([^\]]*)\])re", p::kDirectDomains},
      {R"re("shareProxyPorts"\s*:\s*\[([^\]]*)\])re", p::kShareProxyPorts},
      {R"re("listen"\s*:\s*"\[::1\]")re", p::kListenLoopback},
  };
  return all;
}

// Every production head and tail again, with small gaps so that the gap bound is
// crossed often in short texts, and with case folding switched both ways.
std::vector<MatchPattern> VariantPatterns() {
  // Each production pattern yields itself and a copy with case folding flipped. One with a tail
  // also yields four bounded copies that keep the original ignore_case: six entries with a tail,
  // two without.
  std::vector<MatchPattern> out;
  for (const Named& named : ProductionPatterns()) {
    out.push_back(named.pattern);
    MatchPattern folded = named.pattern;
    folded.ignore_case = !folded.ignore_case;
    out.push_back(folded);
    if (named.pattern.tail.empty()) continue;
    // A gap of 0 requires the tail to start right where the head ends; 1, 4 and 13 put the bound
    // inside the short generated texts.
    for (const std::size_t gap : {std::size_t{0}, std::size_t{1}, std::size_t{4}, std::size_t{13}}) {
      MatchPattern bounded = named.pattern;
      bounded.max_gap = gap;
      out.push_back(bounded);
    }
  }
  return out;
}

class ConfigTextGenerator {
 public:
  explicit ConfigTextGenerator(unsigned seed) : rng_(seed) {}

  // Tokens are drawn uniformly. With a nonzero long_filler, about one token in eight is followed
  // by a run of spaces or of 'y' bytes of long_filler-20 to long_filler+19 bytes; a filler of 300
  // gives 280 to 319.
  std::string Next(std::size_t tokens, std::size_t long_filler) {
    // Besides the real keys, the list holds case variants (ADDRESS, Port, SOCKS) for folding. It
    // also has near misses of the OneOf alternatives (socks-inx, vlessx, in_prox), unbalanced
    // quotes and every \s byte. A NUL and non-ASCII bytes check that nothing stops at them or
    // treats them as letters.
    static const std::vector<std::string> kTokens = {
        "\"outbounds\"", "\"address\"", "\"ADDRESS\"", "\"protocol\"", "\"vless\"", "\"vmess\"",
        "\"trojan\"", "\"shadowsocks\"", "\"hysteria\"", "\"wireguard\"", "\"endpoint\"",
        "\"vnext\"", "\"servers\"", "\"tag\"", "\"in_proxy\"", "\"socks-in\"", "\"socks\"",
        "\"SOCKS\"", "\"port\"", "\"Port\"", "\"inbounds\"", "\"listen\"", "\"[::1]\"",
        "\"__norvane_blocked_apps\"", "\"__NORVANE_Blocked_Apps\"", "\"panelHost\"",
        "\"PANELHOST\"", "\"bypassSubnets\"", "\"directDomains\"", "\"shareProxyPorts\"",
        "\"1.2.3.4:443\"", "\"a\"", "\"\"", "\"", ":", ":", " ", "  ", "\n", "\t", "\r\n", "\v",
        "\f", "[", "]", "{", "}", ",", "1080", "0", "65536", "7", "socks", "x", "in_proxy\"",
        std::string("\0", 1), "\xff", "\xc3\xa9", "\"socks-inx\"", "\"vlessx\"", "\"in_prox\""};
    std::string text;
    for (std::size_t i = 0; i < tokens; ++i) {
      text += kTokens[Below(kTokens.size())];
      if (long_filler != 0 && Below(8) == 0) {
        text.append(long_filler - 20 + Below(40), Below(2) ? ' ' : 'y');
      }
    }
    return text;
  }

  // n must be nonzero, since n - 1 would wrap; every caller passes a positive size.
  std::size_t Below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

 private:
  std::mt19937 rng_;
};

// One pattern with its compiled oracle (compiling a bounded gap is costly, so once).
struct Oracle {
  // Members are initialized in declaration order, and ecmascript is declared before regex. That is
  // why the regex can be compiled from the string just moved in. A folded variant gets icase, so
  // both sides fold the same way.
  Oracle(std::string source, const MatchPattern& p)
      : ecmascript(std::move(source)),
        pattern(p),
        regex(ecmascript, p.ignore_case ? std::regex::ECMAScript | std::regex::icase
                                        : std::regex::ECMAScript) {}
  std::string ecmascript;
  MatchPattern pattern;
  std::regex regex;
};

// std::regex_search returns the leftmost match, which is what FindFirstMatch promises from offset
// 0. Presence, begin, end and capture must all agree.
void ExpectSameAsRegex(const Oracle& oracle, const std::string& text) {
  std::smatch expected;
  const bool found = std::regex_search(text, expected, oracle.regex);
  const auto actual = FindFirstMatch(text, oracle.pattern);
  // The failure message carries the expression and the escaped text, so a mismatch can be
  // reproduced by hand.
  const std::string where = oracle.ecmascript + "\non: " + testing::PrintToString(text);
  ASSERT_EQ(found, actual.has_value()) << where;
  if (!found) return;
  // size() counts the whole match plus groups. The listen pattern has no group, so the expected
  // capture is empty, matching TextMatch's empty capture.
  const std::string expected_capture = expected.size() > 1 ? expected.str(1) : std::string();
  ASSERT_EQ(static_cast<std::size_t>(expected.position(0)), actual->begin) << where;
  ASSERT_EQ(static_cast<std::size_t>(expected.position(0) + expected.length(0)), actual->end)
      << where;
  ASSERT_EQ(expected_capture, std::string(actual->capture)) << where;
}

TEST(TextMatch, PatternsStandForTheirRegularExpressions) {
  for (const Named& named : ProductionPatterns()) {
    EXPECT_EQ(ToEcmaScript(named.pattern), named.ecmascript);
  }
}

TEST(TextMatch, SameFirstMatchAsStdRegexOnShortTexts) {
  std::vector<Oracle> oracles;
  for (const MatchPattern& pattern : VariantPatterns()) oracles.emplace_back(ToEcmaScript(pattern), pattern);
  // A fixed seed keeps the texts the same on every run. Texts of 1 to 40 tokens without filler
  // stay short enough for std::regex.
  ConfigTextGenerator generator(20261216);
  for (int round = 0; round < 300; ++round) {
    const std::string text = generator.Next(1 + generator.Below(40), 0);
    for (const Oracle& oracle : oracles) {
      ExpectSameAsRegex(oracle, text);
      // A failed ASSERT only returns from ExpectSameAsRegex, so this check stops the loop at the
      // first mismatch instead of flooding the log.
      if (HasFatalFailure()) return;
    }
  }
}

TEST(TextMatch, SameFirstMatchAsStdRegexAcrossTheRealGapBounds) {
  // Fillers of about 300, 500, 1000 and 2000 bytes put anchors on both sides of
  // each bound; the texts stay a few KB so std::regex does not run out of stack.
  std::vector<Oracle> oracles;
  // The hand-written expressions are used directly here, with only the real bounds of 300 to 2000
  // bytes.
  for (const Named& named : ProductionPatterns()) oracles.emplace_back(named.ecmascript, named.pattern);
  ConfigTextGenerator generator(7);
  for (const std::size_t filler : {300, 500, 1000, 2000}) {
    for (int round = 0; round < 12; ++round) {
      const std::string text = generator.Next(6 + generator.Below(10), filler);
      for (const Oracle& oracle : oracles) {
        ExpectSameAsRegex(oracle, text);
        if (HasFatalFailure()) return;
      }
    }
  }
}

TEST(TextMatch, SearchesFromAGivenOffset) {
  // The first match spans bytes 0 to 17. After ", " the second starts at 19, where Colon also
  // accepts the space before the colon.
  const std::string text = R"("listen": "[::1]", "listen" :"[::1]")";
  const auto first = FindFirstMatch(text, p::kListenLoopback);
  ASSERT_TRUE(first);
  const auto second = FindFirstMatch(text, p::kListenLoopback, first->end);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->begin, 19u);
  EXPECT_FALSE(FindFirstMatch(text, p::kListenLoopback, second->end));
  // A start beyond the text's end yields no match rather than reading past it.
  EXPECT_FALSE(FindFirstMatch(text, p::kListenLoopback, text.size() + 5));
}

TEST(LiteralFinder, SameAsPlainSearchWithAndWithoutCase) {
  ConfigTextGenerator generator(99);
  const std::string_view literals[] = {"\"port\"", "\"socks-in\"", "\"__norvane_blocked_apps\"",
                                       "aa", "\"", "dokodemo-door", "\"panelHost\""};
  // The start offset ranges up to text.size() + 1, so searches past the end must give npos, as
  // std::string::find does.
  for (int round = 0; round < 300; ++round) {
    const std::string text = generator.Next(1 + generator.Below(30), 0);
    std::string folded = text;
    // Adding 32 lowers only ASCII capitals and leaves other bytes as they are, matching the
    // finder's ASCII-only folding. The folded plain search is the expected answer for the
    // case-insensitive finder.
    for (char& c : folded) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    for (const std::string_view literal : literals) {
      std::string lower(literal);
      for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
      const std::size_t from = generator.Below(text.size() + 2);
      EXPECT_EQ(FindLiteral(text, literal, from), text.find(literal, from));
      // The literals include "aa", whose occurrences can overlap, and a single quote byte. They
      // also include dokodemo-door, which no token contains, so a literal that never occurs is
      // covered too.
      EXPECT_EQ(LiteralFinder(literal, true).Find(text, from), folded.find(lower, from));
    }
  }
}

}  // namespace
}  // namespace norvane::config
