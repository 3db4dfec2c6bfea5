/*
 * Checks that a text is exactly one strict JSON value, and strips comments from text outside
 * quoted strings. Checker walks the text once with a single position. Run alternates between
 * expecting a value and, once a value is complete, closing containers or taking a comma. It keeps
 * open containers on an explicit vector, not the call stack. Key, Scalar, String and Number each
 * advance the position and return false at the first violation. DropComments is a separate single
 * pass that keeps the newlines of the comments it removes.
 */
#include "testing/fake_xray/json_check.h"

#include <vector>

namespace norvane::fake_xray {
namespace {

class Checker {
 public:
  explicit Checker(std::string_view text) : s_(text) {}

  bool Run() {
    // After a value inside a container we expect ',' or the closer; the stack holds
    // the open containers ('{' or '[').
    std::vector<char> stack;
    SkipSpace();
    for (;;) {
      // Expecting a value here.
      if (pos_ >= s_.size()) return false;
      const char c = s_[pos_];
      if (c == '{' || c == '[') {
        ++pos_;
        SkipSpace();
        // An empty "{}" or "[]" counts as a finished value, so the closing loop runs at once and
        // nothing is pushed.
        if (pos_ < s_.size() && s_[pos_] == (c == '{' ? '}' : ']')) {
          ++pos_;  // empty container is a complete value
        } else {
          stack.push_back(c);
          // An object's first member needs a key before its value. For example, "{a:1}" fails here
          // because 'a' is not a quote.
          if (c == '{' && !Key()) return false;
          continue;
        }
      } else if (!Scalar()) {
        return false;
      }
      // A value is complete: close containers or move to the next element.
      for (;;) {
        SkipSpace();
        // Once the outermost value closes, only the end of the text is accepted. So "{} {}" and
        // "{\"a\":1}}" are rejected.
        if (stack.empty()) return pos_ == s_.size();
        if (pos_ >= s_.size()) return false;
        const char open = stack.back();
        const char next = s_[pos_++];
        if (next == ',') {
          SkipSpace();
          // After a comma, an object needs another key. In "{\"a\":1,}", Key sees '}' and fails.
          // In "[1,]", the loop goes back to expect a value, and ']' fails in Number.
          if (open == '{' && !Key()) return false;
          break;  // next value
        }
        // A closer must match the innermost opener, so "[}" and "{]" fail.
        if (next != (open == '{' ? '}' : ']')) return false;
        stack.pop_back();
      }
    }
  }

 private:
  void SkipSpace() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      ++pos_;
    }
  }

  // A member name and its colon, leaving the position at the value.
  bool Key() {
    if (pos_ >= s_.size() || s_[pos_] != '"' || !String()) return false;
    SkipSpace();
    if (pos_ >= s_.size() || s_[pos_] != ':') return false;
    ++pos_;
    SkipSpace();
    return true;
  }

  bool Scalar() {
    // Run has already checked that pos_ is inside the text before calling this.
    const char c = s_[pos_];
    if (c == '"') return String();
    if (c == 't') return Literal("true");
    if (c == 'f') return Literal("false");
    if (c == 'n') return Literal("null");
    return Number();
  }

  bool Literal(std::string_view word) {
    // substr clamps at the end, so "tru" compares as a shorter string and fails.
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }
  static bool IsHex(char c) {
    return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }

  bool String() {
    ++pos_;  // opening quote
    while (pos_ < s_.size()) {
      const unsigned char c = static_cast<unsigned char>(s_[pos_++]);
      if (c == '"') return true;
      // Raw control bytes inside a string, such as a tab or NUL, are rejected. They must be
      // escaped.
      if (c < 0x20) return false;
      if (c != '\\') continue;
      if (pos_ >= s_.size()) return false;
      const char e = s_[pos_++];
      if (e == 'u') {
        for (int i = 0; i < 4; ++i, ++pos_) {
          if (pos_ >= s_.size() || !IsHex(s_[pos_])) return false;
        }
      } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
        return false;
      }
    }
    // The text ended before the closing quote.
    return false;
  }

  bool Digits() {
    const std::size_t start = pos_;
    while (pos_ < s_.size() && IsDigit(s_[pos_])) ++pos_;
    return pos_ > start;
  }

  bool Number() {
    if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
    if (pos_ >= s_.size()) return false;
    // A leading zero stands alone. In "01", Number accepts "0" and stops at '1'. Run then fails
    // because the text does not end there.
    if (s_[pos_] == '0') {
      ++pos_;
    } else if (!Digits()) {
      return false;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (!Digits()) return false;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!Digits()) return false;
    }
    return true;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace

bool IsWellFormedJson(std::string_view text) { return Checker(text).Run(); }

std::string DropComments(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"' || c == '\'') {
      // A quoted string, copied whole with its escapes.
      const std::size_t start = i++;
      while (i < text.size() && text[i] != c) i += text[i] == '\\' ? 2 : 1;
      // An unterminated quote is copied up to the end of the text.
      i = i < text.size() ? i + 1 : text.size();
      out.append(text.substr(start, i - start));
    } else if (c == '#' || text.substr(i, 2) == "//") {
      while (i < text.size() && text[i] != '\n') ++i;
    } else if (text.substr(i, 2) == "/*") {
      const std::size_t end = text.find("*/", i + 2);
      // A block comment drops everything but its newlines. An unclosed comment runs to the end of
      // the text.
      for (std::size_t j = i; j < (end == std::string_view::npos ? text.size() : end); ++j) {
        if (text[j] == '\n') out += '\n';  // line numbers stay
      }
      i = end == std::string_view::npos ? text.size() : end + 2;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

}  // namespace norvane::fake_xray
