#pragma once
// A small, non-recursive matcher for the few regular-expression shapes used to read
// values out of configuration text. std::regex recurses once per character of a
// lazy gap and overflows the stack on configurations of a few hundred KB; the pipe
// accepts 16 MiB. This matcher returns the same first match and capture as the
// ECMAScript form of each pattern, in time linear in the text.
//
// A pattern is a head, optionally followed by a lazy gap of any bytes and a tail:
//   head [\s\S]{0,max_gap}? tail     (or [\s\S]*? when the gap is unbounded)
// Head and tail are sequences of steps, each of which can match in at most one way
// at a given position, so the whole search needs no backtracking: the first match
// is the leftmost head whose nearest tail lies within the gap.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace norvane::config {

struct MatchStep {
  enum class Kind {
    kLiteral,    // the bytes of text
    kColon,      // \s*:\s*
    kOneOf,      // "(?:a|b|c)" with text "a|b|c": first alternative wins
    kQuoted,     // "([^"]+)"     captures the content
    kDigits,     // (\d+)         captures the digits
    kBracketed,  // \[([^\]]*)\]  captures the content
  };
  Kind kind;
  std::string_view text;
};

constexpr MatchStep Literal(std::string_view text) { return {MatchStep::Kind::kLiteral, text}; }
constexpr MatchStep Colon() { return {MatchStep::Kind::kColon, {}}; }
constexpr MatchStep OneOf(std::string_view alternatives) {
  return {MatchStep::Kind::kOneOf, alternatives};
}
constexpr MatchStep Quoted() { return {MatchStep::Kind::kQuoted, {}}; }
constexpr MatchStep Digits() { return {MatchStep::Kind::kDigits, {}}; }
constexpr MatchStep Bracketed() { return {MatchStep::Kind::kBracketed, {}}; }

inline constexpr std::size_t kUnboundedGap = static_cast<std::size_t>(-1);

// The head must begin with a literal, a quoted or a bracketed step whose first byte
// is not a letter (so case folding never applies to it). At most one step of the
// whole pattern captures.
struct MatchPattern {
  std::span<const MatchStep> head;
  std::span<const MatchStep> tail;  // empty: the pattern is the head alone
  std::size_t max_gap = kUnboundedGap;
  bool ignore_case = false;  // ASCII letters only, as std::regex::icase in the C locale
};

struct TextMatch {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string_view capture;  // empty when the pattern captures nothing
};

// Search for a short literal. Sixteen positions at a time are tested for the
// literal's first and last byte before the rest is compared, so the dense quotes of
// a configuration do not each cost a separate call; linear for short literals.
class LiteralFinder {
 public:
  LiteralFinder(std::string_view literal, bool ignore_case) : literal_(literal), ignore_case_(ignore_case) {}
  // Offset of the first occurrence at or after `from`, or npos.
  std::size_t Find(std::string_view text, std::size_t from) const;

 private:
  std::string_view literal_;
  bool ignore_case_;
};

// Case-sensitive convenience form of LiteralFinder.
std::size_t FindLiteral(std::string_view text, std::string_view literal, std::size_t from = 0);

// The first (leftmost) match that starts at or after `from`.
std::optional<TextMatch> FindFirstMatch(std::string_view text, const MatchPattern& pattern,
                                        std::size_t from = 0);

// \s of std::regex in the C locale: space, \t, \n, \v, \f, \r.
constexpr bool IsRegexSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace norvane::config
