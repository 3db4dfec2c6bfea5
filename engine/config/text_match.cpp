#include "engine/config/text_match.h"

#include <bit>
#include <cstddef>
#include <string_view>

// SSE2 is part of every x86-64 processor: GCC and Clang say so with __SSE2__,
// Microsoft's compiler with _M_X64.
#if defined(__SSE2__) || defined(_M_X64)
#define NORVANE_TEXT_MATCH_SSE2 1
#include <emmintrin.h>
#endif

namespace norvane::config {
namespace {

constexpr std::size_t kNone = std::string_view::npos;

char Fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool LiteralAt(std::string_view text, std::size_t pos, std::string_view literal,
               bool ignore_case) {
  if (text.size() - pos < literal.size()) return false;
  if (!ignore_case) return text.compare(pos, literal.size(), literal) == 0;
  for (std::size_t i = 0; i < literal.size(); ++i) {
    if (Fold(text[pos + i]) != Fold(literal[i])) return false;
  }
  return true;
}

// "Where is the next `byte` at or after x", remembering the last answer: ascending
// questions then cost one scan of the text in total, which keeps an unclosed value
// ("[" with no "]" anywhere after it) from being rescanned for every candidate.
class NextByte {
 public:
  NextByte(std::string_view text, char byte) : text_(text), byte_(byte) {}

  std::size_t From(std::size_t x) {
    if (!(known_ && x >= asked_ && x <= found_)) {
      asked_ = x;
      found_ = text_.find(byte_, x);
      known_ = true;
    }
    return found_;
  }

 private:
  std::string_view text_;
  char byte_;
  bool known_ = false;
  std::size_t asked_ = 0;
  std::size_t found_ = kNone;
};

struct StepScanners {
  explicit StepScanners(std::string_view text) : quote(text, '"'), bracket(text, ']') {}
  NextByte quote;
  NextByte bracket;
};

struct Capture {
  bool set = false;
  std::string_view text;
};

std::size_t SkipSpaces(std::string_view text, std::size_t pos) {
  while (pos < text.size() && IsRegexSpace(text[pos])) ++pos;
  return pos;
}

// Matches the steps at pos; returns the end of the match or kNone. Every step
// matches in at most one way, so the first success is the only one.
std::size_t MatchSteps(std::string_view text, std::size_t pos, std::span<const MatchStep> steps,
                       bool ignore_case, StepScanners& scan, Capture& capture) {
  for (const MatchStep& step : steps) {
    switch (step.kind) {
      case MatchStep::Kind::kLiteral:
        if (!LiteralAt(text, pos, step.text, ignore_case)) return kNone;
        pos += step.text.size();
        break;
      case MatchStep::Kind::kColon:
        pos = SkipSpaces(text, pos);
        if (pos >= text.size() || text[pos] != ':') return kNone;
        pos = SkipSpaces(text, pos + 1);
        break;
      case MatchStep::Kind::kOneOf: {
        if (pos >= text.size() || text[pos] != '"') return kNone;
        const std::size_t start = pos + 1;
        std::size_t next = kNone;
        std::string_view rest = step.text;
        // Alternatives in order; the closing quote decides, as backtracking would.
        while (next == kNone) {
          const std::size_t bar = rest.find('|');
          const std::string_view alternative = rest.substr(0, bar);
          const std::size_t close = start + alternative.size();
          if (LiteralAt(text, start, alternative, ignore_case) && close < text.size() &&
              text[close] == '"') {
            next = close + 1;
          } else if (bar == std::string_view::npos) {
            return kNone;
          } else {
            rest.remove_prefix(bar + 1);
          }
        }
        pos = next;
        break;
      }
      case MatchStep::Kind::kQuoted: {
        if (pos >= text.size() || text[pos] != '"') return kNone;
        const std::size_t close = scan.quote.From(pos + 1);
        if (close == kNone || close == pos + 1) return kNone;
        capture = {true, text.substr(pos + 1, close - pos - 1)};
        pos = close + 1;
        break;
      }
      case MatchStep::Kind::kDigits: {
        std::size_t end = pos;
        while (end < text.size() && IsDigit(text[end])) ++end;
        if (end == pos) return kNone;
        capture = {true, text.substr(pos, end - pos)};
        pos = end;
        break;
      }
      case MatchStep::Kind::kBracketed: {
        if (pos >= text.size() || text[pos] != '[') return kNone;
        const std::size_t close = scan.bracket.From(pos + 1);
        if (close == kNone) return kNone;
        capture = {true, text.substr(pos + 1, close - pos - 1)};
        pos = close + 1;
        break;
      }
    }
  }
  return pos;
}

char FirstByte(const MatchStep& step) {
  switch (step.kind) {
    case MatchStep::Kind::kLiteral:
      return step.text.empty() ? '\0' : step.text.front();
    case MatchStep::Kind::kBracketed:
      return '[';
    default:
      return '"';
  }
}

// Candidate starts of a step sequence: LiteralFinder for a leading literal, else the
// positions of its first byte.
class StartFinder {
 public:
  StartFinder(std::span<const MatchStep> steps, bool ignore_case)
      : literal_(steps.empty() || steps.front().kind != MatchStep::Kind::kLiteral
                     ? std::string_view()
                     : steps.front().text,
                 ignore_case),
        use_literal_(!steps.empty() && steps.front().kind == MatchStep::Kind::kLiteral &&
                     !steps.front().text.empty()),
        first_(steps.empty() ? '\0' : FirstByte(steps.front())) {}

  std::size_t Find(std::string_view text, std::size_t from) const {
    return use_literal_ ? literal_.Find(text, from) : text.find(first_, from);
  }

 private:
  LiteralFinder literal_;
  bool use_literal_;
  char first_;
};

}  // namespace

std::size_t LiteralFinder::Find(std::string_view text, std::size_t from) const {
  const std::size_t m = literal_.size();
  if (from > text.size()) return kNone;
  if (m == 0) return from;
  if (text.size() - from < m) return kNone;
  const std::size_t last_start = text.size() - m;  // the last offset that fits
  std::size_t pos = from;
#if defined(NORVANE_TEXT_MATCH_SSE2)
  const char first = literal_.front();
  const char last = literal_.back();
  auto splat_either_case = [&](char c, __m128i& a, __m128i& b) {
    a = _mm_set1_epi8(c);
    b = _mm_set1_epi8(ignore_case_ && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A')
                      : ignore_case_ ? Fold(c) : c);
  };
  __m128i first_a, first_b, second_a, second_b, last_a, last_b;
  splat_either_case(first, first_a, first_b);
  splat_either_case(m > 1 ? literal_[1] : first, second_a, second_b);
  splat_either_case(last, last_a, last_b);
  // Blocks of 16 candidate offsets whose last byte still lies inside the text.
  while (pos <= last_start && last_start - pos >= 15) {
    const char* base = text.data() + pos;
    const __m128i head = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base));
    const __m128i tail = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + m - 1));
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + (m > 1 ? 1 : 0)));
    const __m128i head_eq = _mm_or_si128(_mm_cmpeq_epi8(head, first_a), _mm_cmpeq_epi8(head, first_b));
    const __m128i tail_eq = _mm_or_si128(_mm_cmpeq_epi8(tail, last_a), _mm_cmpeq_epi8(tail, last_b));
    const __m128i next_eq = _mm_or_si128(_mm_cmpeq_epi8(next, second_a), _mm_cmpeq_epi8(next, second_b));
    unsigned mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_and_si128(head_eq, tail_eq), next_eq)));
    while (mask != 0) {
      const std::size_t at = pos + static_cast<std::size_t>(std::countr_zero(mask));
      if (LiteralAt(text, at, literal_, ignore_case_)) return at;
      mask &= mask - 1;
    }
    pos += 16;
  }
#endif
  for (; pos <= last_start; ++pos) {
    if (LiteralAt(text, pos, literal_, ignore_case_)) return pos;
  }
  return kNone;
}

std::size_t FindLiteral(std::string_view text, std::string_view literal, std::size_t from) {
  return LiteralFinder(literal, false).Find(text, from);
}

std::optional<TextMatch> FindFirstMatch(std::string_view text, const MatchPattern& pattern,
                                        std::size_t from) {
  if (pattern.head.empty() || from > text.size()) return std::nullopt;
  const StartFinder head_start(pattern.head, pattern.ignore_case);
  const StartFinder tail_start(pattern.tail, pattern.ignore_case);
  StepScanners head_scan(text);
  StepScanners tail_scan(text);

  // Nearest tail at or after x, remembered like NextByte: head ends only grow, so
  // every tail candidate is examined once per search.
  bool tail_known = false;
  std::size_t tail_asked = 0;
  std::size_t tail_found = kNone;
  auto nearest_tail = [&](std::size_t x) {
    if (tail_known && x >= tail_asked && x <= tail_found) return tail_found;
    tail_known = true;
    tail_asked = x;
    for (std::size_t t = tail_start.Find(text, x); t != kNone; t = tail_start.Find(text, t + 1)) {
      Capture ignored;
      if (MatchSteps(text, t, pattern.tail, pattern.ignore_case, tail_scan, ignored) != kNone) {
        tail_found = t;
        return t;
      }
    }
    tail_found = kNone;
    return kNone;
  };

  for (std::size_t s = head_start.Find(text, from); s != kNone; s = head_start.Find(text, s + 1)) {
    Capture head_capture;
    const std::size_t head_end =
        MatchSteps(text, s, pattern.head, pattern.ignore_case, head_scan, head_capture);
    if (head_end == kNone) continue;
    if (pattern.tail.empty()) return TextMatch{s, head_end, head_capture.text};

    const std::size_t t = nearest_tail(head_end);
    if (t == kNone) continue;  // later heads are answered from the memory above
    if (pattern.max_gap != kUnboundedGap && t - head_end > pattern.max_gap) continue;
    Capture tail_capture;
    const std::size_t end =
        MatchSteps(text, t, pattern.tail, pattern.ignore_case, tail_scan, tail_capture);
    return TextMatch{s, end, head_capture.set ? head_capture.text : tail_capture.text};
  }
  return std::nullopt;
}

}  // namespace norvane::config
