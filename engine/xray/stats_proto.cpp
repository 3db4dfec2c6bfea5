/*
 * Encodes the statistics query request and decodes its response straight from protobuf wire bytes.
 * Reader walks a string_view with one cursor, and each read checks the bytes left before
 * advancing, returning false instead of reading past the end. DecodeQueryStatsResponse reads the
 * outer tags, hands each field-1 body to DecodeStat with its own Reader, and skips other fields by
 * wire type. Errors come back through Fail, which fills the optional reason and returns false.
 */
#include "engine/xray/stats_proto.h"

#include <utility>

namespace norvane::xray {
namespace {

// Protobuf wire type numbers, the low three bits of each tag; Skip handles only these four.
constexpr int kVarint = 0;
constexpr int kFixed64 = 1;
constexpr int kLengthDelimited = 2;
constexpr int kFixed32 = 5;

class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  bool AtEnd() const { return pos_ == data_.size(); }

  // At most 10 bytes; the tenth may carry only the 64th bit.
  bool Varint(std::uint64_t& value) {
    value = 0;
    for (int i = 0; i < 10; ++i) {
      if (pos_ == data_.size()) return false;
      const auto byte = static_cast<std::uint8_t>(data_[pos_++]);
      // On the tenth byte only the values 0 and 1 pass: 9×7 = 63 bits are already filled, so one
      // value bit is left, and a set continuation bit would make an eleven-byte varint.
      if (i == 9 && byte > 1) return false;
      value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
      if ((byte & 0x80) == 0) return true;
    }
    return false;
  }

  bool Bytes(std::string_view& out) {
    std::uint64_t length = 0;
    // Comparing against the bytes left, rather than adding to pos_, keeps a huge 64-bit length
    // from wrapping; pos_ never exceeds the size, so the subtraction cannot underflow.
    if (!Varint(length) || length > data_.size() - pos_) return false;
    out = data_.substr(pos_, static_cast<std::size_t>(length));
    pos_ += static_cast<std::size_t>(length);
    return true;
  }

  bool Skip(int wire_type) {
    std::uint64_t ignored = 0;
    std::string_view bytes;
    switch (wire_type) {
      case kVarint:
        return Varint(ignored);
      case kFixed64:
        return Advance(8);
      case kLengthDelimited:
        return Bytes(bytes);
      case kFixed32:
        return Advance(4);
      default:  // groups are gone from proto3; anything else is not protobuf
        return false;
    }
  }

  // Field number and wire type; field 0 does not exist.
  bool Tag(std::uint64_t& field, int& wire_type) {
    std::uint64_t key = 0;
    if (!Varint(key)) return false;
    // Key 0x0A splits into field 1 and wire type 2; key 0x0B gives wire type 3, which Skip
    // refuses.
    field = key >> 3;
    wire_type = static_cast<int>(key & 7);
    return field != 0;
  }

 private:
  bool Advance(std::size_t n) {
    if (n > data_.size() - pos_) return false;
    pos_ += n;
    return true;
  }

  std::string_view data_;
  std::size_t pos_ = 0;
};

bool Fail(std::string* error, const char* reason) {
  if (error != nullptr) *error = reason;
  return false;
}

bool DecodeStat(std::string_view message, StatCounter& stat, std::string* error) {
  Reader reader(message);
  while (!reader.AtEnd()) {
    std::uint64_t field = 0;
    int wire = 0;
    if (!reader.Tag(field, wire)) return Fail(error, "malformed counter");
    if (field == 1 && wire == kLengthDelimited) {
      std::string_view name;
      if (!reader.Bytes(name)) return Fail(error, "malformed counter name");
      if (name.size() > kMaxCounterNameBytes) return Fail(error, "counter name over 1024 bytes");
      // A repeated name field replaces the earlier one, so the last occurrence wins.
      stat.name.assign(name);
    } else if (field == 2 && wire == kVarint) {
      std::uint64_t value = 0;
      if (!reader.Varint(value)) return Fail(error, "malformed counter value");
      // Values of 2^63 and above turn negative in this cast and are refused next; -5 sent as a
      // ten-byte varint decodes back to -5.
      stat.value = static_cast<std::int64_t>(value);
      if (stat.value < 0) return Fail(error, "negative counter value");
    } else if (!reader.Skip(wire)) {
      return Fail(error, "malformed counter field");
    }
  }
  return true;
}

}  // namespace

// Low seven bits first, with 0x80 marking that more follow: 300 becomes 0xAC 0x02.
void AppendVarint(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

std::string EncodeQueryStatsRequest(std::string_view pattern, bool reset) {
  std::string out;
  if (!pattern.empty()) {
    // Tag byte 0x0A is field 1 with wire type 2; the 0x10 below is field 2 as a varint, followed
    // by the value 1.
    out.push_back(static_cast<char>(1 << 3 | kLengthDelimited));
    AppendVarint(out, pattern.size());
    out.append(pattern);
  }
  if (reset) {
    out.push_back(static_cast<char>(2 << 3 | kVarint));
    out.push_back(1);
  }
  return out;
}

bool DecodeQueryStatsResponse(std::string_view message, std::vector<StatCounter>& counters, std::string* error) {
  counters.clear();
  // The size cap runs before any parsing, and counters is cleared first, so every failure leaves
  // it empty.
  if (message.size() > kMaxStatsMessageBytes) return Fail(error, "answer over 4 MiB");
  Reader reader(message);
  std::vector<StatCounter> decoded;
  while (!reader.AtEnd()) {
    std::uint64_t field = 0;
    int wire = 0;
    if (!reader.Tag(field, wire)) return Fail(error, "malformed answer");
    if (field == 1 && wire == kLengthDelimited) {
      std::string_view stat;
      if (!reader.Bytes(stat)) return Fail(error, "malformed answer");
      // Checked before the new counter is decoded, so the 100001st entry fails at once.
      if (decoded.size() == kMaxCounters) return Fail(error, "more than 100000 counters");
      StatCounter counter;
      if (!DecodeStat(stat, counter, error)) return false;
      decoded.push_back(std::move(counter));
    } else if (!reader.Skip(wire)) {
      return Fail(error, "malformed answer");
    }
  }
  // Results reach the caller's vector only after the whole message has parsed.
  counters = std::move(decoded);
  return true;
}

}  // namespace norvane::xray
