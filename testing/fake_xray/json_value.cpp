/*
 * Builds a JsonValue tree from text that has already passed IsWellFormedJson. This lets Reader
 * skip bounds checks and validation and read positions blindly. ParseJson runs the check first,
 * and then Reader's recursive descent. Recursion stops at kMaxJsonDepth. Objects keep their member
 * names and values in parallel vectors in document order. Find searches them case-insensitively,
 * and the last match wins.
 */
#include "testing/fake_xray/json_value.h"

#include <cctype>
#include <cstdint>

#include "testing/fake_xray/json_check.h"

namespace norvane::fake_xray {
namespace {

class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  // Called only on text that passed the well-formedness check.
  bool Value(JsonValue& out, int depth) {
    // The root has depth 0, so a value nested inside 128 containers is refused. That failure
    // rejects the whole document.
    if (depth >= kMaxJsonDepth) return false;
    Space();
    const char c = s_[pos_];
    if (c == '{') return Object(out, depth);
    if (c == '[') return Array(out, depth);
    if (c == '"') {
      out.type = JsonValue::Type::kString;
      out.text = String();
      return true;
    }
    if (c == 't' || c == 'f') {
      out.type = JsonValue::Type::kBool;
      out.boolean = c == 't';
      pos_ += out.boolean ? 4 : 5;
      return true;
    }
    // null only advances past the literal. out keeps its default kNull type, because every caller
    // passes a fresh value.
    if (c == 'n') {
      pos_ += 4;
      return true;
    }
    out.type = JsonValue::Type::kNumber;
    const std::size_t start = pos_;
    while (pos_ < s_.size() && std::string_view("+-.0123456789eE").find(s_[pos_]) != std::string_view::npos) ++pos_;
    out.text = std::string(s_.substr(start, pos_ - start));
    return true;
  }

 private:
  void Space() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }

  bool Object(JsonValue& out, int depth) {
    out.type = JsonValue::Type::kObject;
    ++pos_;
    Space();
    if (s_[pos_] == '}') return ++pos_, true;
    for (;;) {
      Space();
      std::string key = String();
      Space();
      // The checker guarantees that the next character is the colon.
      ++pos_;  // ':'
      JsonValue value;
      if (!Value(value, depth + 1)) return false;
      out.keys.push_back(std::move(key));
      out.items.push_back(std::move(value));
      Space();
      // Consumes either ',' or '}'. Any character other than '}' can only be a comma here.
      if (s_[pos_++] == '}') return true;
    }
  }

  bool Array(JsonValue& out, int depth) {
    out.type = JsonValue::Type::kArray;
    ++pos_;
    Space();
    if (s_[pos_] == ']') return ++pos_, true;
    for (;;) {
      JsonValue value;
      if (!Value(value, depth + 1)) return false;
      out.items.push_back(std::move(value));
      Space();
      if (s_[pos_++] == ']') return true;
    }
  }

  static void Utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | cp >> 6);
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | cp >> 12);
      out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  std::string String() {
    std::string out;
    ++pos_;  // opening quote
    while (s_[pos_] != '"') {
      const char c = s_[pos_++];
      if (c != '\\') {
        out += c;
        continue;
      }
      const char e = s_[pos_++];
      switch (e) {
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          // Surrogate pairs are kept as two code units: names and addresses are ASCII.
          Utf8(out, static_cast<std::uint32_t>(std::stoul(std::string(s_.substr(pos_, 4)), nullptr, 16)));
          pos_ += 4;
          break;
        }
        // Only '"', '\\' and '/' are left after the checker, and each one stands for itself.
        default: out += e;  // '"', '\\', '/'
      }
    }
    ++pos_;
    return out;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace

const JsonValue* JsonValue::Find(std::string_view key) const {
  if (type != Type::kObject) return nullptr;
  // As the core's decoder: any letter case, and a later member of the name wins.
  const JsonValue* found = nullptr;
  // Every key is scanned, not stopped at the first match, so a later duplicate replaces an earlier
  // one.
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i].size() != key.size()) continue;
    bool same = true;
    for (std::size_t j = 0; j < key.size() && same; ++j) {
      same = std::tolower(static_cast<unsigned char>(keys[i][j])) == std::tolower(static_cast<unsigned char>(key[j]));
    }
    if (same) found = &items[i];
  }
  return found;
}

const JsonValue* JsonValue::At(std::size_t index) const {
  return type == Type::kArray && index < items.size() ? &items[index] : nullptr;
}

std::string JsonValue::Scalar() const {
  return type == Type::kString || type == Type::kNumber ? text : std::string();
}

std::optional<JsonValue> ParseJson(std::string_view text) {
  if (!IsWellFormedJson(text)) return std::nullopt;
  JsonValue root;
  // With the text already checked, the reader fails only when the depth limit is reached.
  if (!Reader(text).Value(root, 0)) return std::nullopt;
  return root;
}

}  // namespace norvane::fake_xray
