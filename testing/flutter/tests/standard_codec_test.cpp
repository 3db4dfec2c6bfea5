// The standard codec against its published binary form: expected bytes are
// written out by hand from that description, not produced by the encoder.

#include <flutter/method_result_functions.h>
#include <flutter/standard_message_codec.h>
#include <flutter/standard_method_codec.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using flutter::EncodableList;
using flutter::EncodableMap;
using flutter::EncodableValue;
using Bytes = std::vector<uint8_t>;

const flutter::StandardMessageCodec& MessageCodec() {
  return flutter::StandardMessageCodec::GetInstance();
}
const flutter::StandardMethodCodec& MethodCodec() {
  return flutter::StandardMethodCodec::GetInstance();
}

// Dereferences the encoder's result and returns a copy of its bytes.
Bytes Encode(const EncodableValue& value) { return *MessageCodec().EncodeMessage(value); }

struct ValueCase {
  const char* name;
  EncodableValue value;
  Bytes bytes;
};

// Each case must encode to exactly its bytes and decode back to an equal value. For float64, the
// type byte is followed by seven zero bytes, so the eight value bytes start at offset 8.
TEST(StandardMessageCodec, EveryKindHasItsPublishedFormAndComesBack) {
  const std::vector<ValueCase> cases = {
      {"null", EncodableValue(), {0}},
      {"true", EncodableValue(true), {1}},
      {"false", EncodableValue(false), {2}},
      {"int32", EncodableValue(-2), {3, 0xfe, 0xff, 0xff, 0xff}},
      {"int64", EncodableValue(int64_t{1} << 40), {4, 0, 0, 0, 0, 0, 1, 0, 0}},
      // The double is aligned to 8 from the start of the message.
      {"float64", EncodableValue(1.5), {6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xf8, 0x3f}},
      {"utf-8 string", EncodableValue("h\xc3\xa9"), {7, 3, 'h', 0xc3, 0xa9}},
      {"empty string", EncodableValue(""), {7, 0}},
      {"uint8 list", EncodableValue(std::vector<uint8_t>{1, 2}), {8, 2, 1, 2}},
      {"int32 list", EncodableValue(std::vector<int32_t>{1}), {9, 1, 0, 0, 1, 0, 0, 0}},
      {"int64 list",
       EncodableValue(std::vector<int64_t>{-1}),
       {10, 1, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
      {"float64 list",
       EncodableValue(std::vector<double>{0.5}),
       {11, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xe0, 0x3f}},
      {"float32 list", EncodableValue(std::vector<float>{1.0f}), {14, 1, 0, 0, 0, 0, 0x80, 0x3f}},
      {"list", EncodableValue(EncodableList{EncodableValue(1), EncodableValue("a")}),
       {12, 2, 3, 1, 0, 0, 0, 7, 1, 'a'}},
      {"map", EncodableValue(EncodableMap{{EncodableValue("k"), EncodableValue()}}),
       {13, 1, 7, 1, 'k', 0}},
      // Alignment counts from the start of the whole message, not of the list.
      {"double inside a list",
       EncodableValue(EncodableList{EncodableValue(true), EncodableValue(2.0)}),
       {12, 2, 1, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x40}},
      {"map with keys of several kinds",
       EncodableValue(EncodableMap{{EncodableValue(1), EncodableValue(true)},
                                   {EncodableValue(EncodableList{EncodableValue(false)}),
                                    EncodableValue(false)}}),
       {13, 2, 3, 1, 0, 0, 0, 1, 12, 1, 2, 2}},
  };
  // An ASSERT inside the loop ends the whole test, so the first undecodable case hides every case
  // after it.
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Encode(c.value), c.bytes);
    std::unique_ptr<EncodableValue> decoded = MessageCodec().DecodeMessage(c.bytes);
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(*decoded, c.value);
  }
}

// A size below 254 takes one byte. From 254 to 0xffff it takes the marker 254 plus two
// little-endian bytes, so 254 becomes {254, 254, 0}. Above that it takes the marker 255 plus four
// bytes, so 0x10000 becomes {255, 0, 0, 1, 0}.
TEST(StandardMessageCodec, SizesGrowFromOneToThreeToFiveBytes) {
  struct SizeCase {
    size_t length;
    Bytes header;  // type byte and size
  };
  const std::vector<SizeCase> cases = {
      {253, {7, 253}},
      {254, {7, 254, 254, 0}},
      {0xffff, {7, 254, 0xff, 0xff}},
      {0x10000, {7, 255, 0, 0, 1, 0}},
  };
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(c.length);
    const EncodableValue text(std::string(c.length, 'x'));
    const Bytes bytes = Encode(text);
    // The total length is checked first so the header slice below stays inside the buffer.
    ASSERT_EQ(bytes.size(), c.header.size() + c.length);
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + c.header.size()), c.header);
    std::unique_ptr<EncodableValue> decoded = MessageCodec().DecodeMessage(bytes);
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(*decoded, text);
  }
}

// Each broken input must give nullptr: truncated data, an unknown type byte, sizes larger than the
// message, or extra bytes after a complete value. Only the null result is checked here.
TEST(StandardMessageCodec, BrokenMessagesDecodeToNothing) {
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"int32 cut short", {3, 1}},
      {"unknown type", {15}},
      {"string longer than the message", {7, 5, 'a'}},
      {"list claiming four billion elements", {12, 255, 0xff, 0xff, 0xff, 0xff, 0}},
      {"int64 list claiming more than is there", {10, 254, 0xff, 0xff, 0, 0, 0, 0, 0, 0}},
      {"map missing its value", {13, 1, 0}},
      {"bytes after the value", {0, 0}},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(MessageCodec().DecodeMessage(bytes), nullptr);
  }
  // An empty message is the null value.
  std::unique_ptr<EncodableValue> empty = MessageCodec().DecodeMessage(nullptr, 0);
  ASSERT_NE(empty, nullptr);
  EXPECT_TRUE(empty->IsNull());
}

// The name is encoded as a string value, followed by the arguments value. Here the arguments are a
// map of one entry whose value is the int32 1.
TEST(StandardMethodCodec, CallIsTheNameThenTheArguments) {
  EncodableMap arguments{{EncodableValue("x"), EncodableValue(1)}};
  flutter::MethodCall<> call("m", std::make_unique<EncodableValue>(arguments));
  const Bytes bytes = *MethodCodec().EncodeMethodCall(call);
  EXPECT_EQ(bytes, (Bytes{7, 1, 'm', 13, 1, 7, 1, 'x', 3, 1, 0, 0, 0}));

  std::unique_ptr<flutter::MethodCall<>> decoded = MethodCodec().DecodeMethodCall(bytes);
  ASSERT_NE(decoded, nullptr);
  EXPECT_EQ(decoded->method_name(), "m");
  ASSERT_NE(decoded->arguments(), nullptr);
  EXPECT_EQ(*decoded->arguments(), EncodableValue(arguments));

  // A call without arguments carries a null value, which handlers see as such.
  std::unique_ptr<flutter::MethodCall<>> bare = MethodCodec().DecodeMethodCall(Bytes{7, 1, 'm', 0});
  ASSERT_NE(bare, nullptr);
  ASSERT_NE(bare->arguments(), nullptr);
  EXPECT_TRUE(bare->arguments()->IsNull());

  EXPECT_EQ(MethodCodec().DecodeMethodCall(Bytes{3, 1, 0, 0, 0, 0}), nullptr) << "name not text";
  EXPECT_EQ(MethodCodec().DecodeMethodCall(Bytes{7, 1, 'm'}), nullptr) << "arguments missing";
}

// A success envelope is 0 followed by its value, and a missing value is written as null. An error
// envelope is 1 followed by code, message and details.
TEST(StandardMethodCodec, EnvelopesHaveTheirPublishedForm) {
  const EncodableValue five(5);
  const EncodableValue details(true);
  EXPECT_EQ(*MethodCodec().EncodeSuccessEnvelope(&five), (Bytes{0, 3, 5, 0, 0, 0}));
  EXPECT_EQ(*MethodCodec().EncodeSuccessEnvelope(), (Bytes{0, 0}));
  EXPECT_EQ(*MethodCodec().EncodeErrorEnvelope("E", "msg", &details),
            (Bytes{1, 7, 1, 'E', 7, 3, 'm', 's', 'g', 1}));
  // An empty message travels as null.
  EXPECT_EQ(*MethodCodec().EncodeErrorEnvelope("E"), (Bytes{1, 7, 1, 'E', 0, 0}));
}

// The kind stays "none" when no callback runs, which is how invalid responses are told apart from
// handled ones.
struct Outcome {
  std::string kind = "none";
  EncodableValue value;
  std::string code;
  std::string message;
  EncodableValue details;
};

// Each callback writes into the outcome by reference, and the call runs at most one of them. An
// empty response is passed as nullptr because data() on an empty vector gives no defined pointer.
Outcome Process(const Bytes& response, bool* valid) {
  Outcome outcome;
  flutter::MethodResultFunctions<> result(
      [&](const EncodableValue* value) {
        outcome.kind = "success";
        if (value) outcome.value = *value;
      },
      [&](const std::string& code, const std::string& message, const EncodableValue* details) {
        outcome.kind = "error";
        outcome.code = code;
        outcome.message = message;
        if (details) outcome.details = *details;
      },
      [&] { outcome.kind = "not implemented"; });
  *valid = MethodCodec().DecodeAndProcessResponseEnvelope(response.empty() ? nullptr : response.data(),
                                                          response.size(), &result);
  return outcome;
}

TEST(StandardMethodCodec, ResponsesReachTheMatchingOutcome) {
  struct ResponseCase {
    const char* name;
    Bytes response;
    bool valid;
    std::string kind;
    EncodableValue value;
    std::string code;
    std::string message;
    EncodableValue details;
  };
  // The error case with a fourth element, a stack trace sent by Dart, is accepted. The extra
  // element is dropped, since the error callback has no parameter for it.
  const std::vector<ResponseCase> cases = {
      {"empty: not implemented", {}, true, "not implemented", {}, "", "", {}},
      {"success", {0, 3, 5, 0, 0, 0}, true, "success", EncodableValue(5), "", "", {}},
      {"success without value", {0, 0}, true, "success", {}, "", "", {}},
      {"error with details", {1, 7, 1, 'E', 7, 1, 'm', 1}, true, "error", {}, "E", "m",
       EncodableValue(true)},
      {"error with null message", {1, 7, 1, 'E', 0, 0}, true, "error", {}, "E", "", {}},
      {"error with a stack trace from Dart", {1, 7, 1, 'E', 0, 0, 7, 2, 's', 't'}, true, "error",
       {}, "E", "", {}},
      {"unknown envelope", {2, 0}, false, "none", {}, "", "", {}},
      {"error code not text", {1, 3, 1, 0, 0, 0, 0, 0}, false, "none", {}, "", "", {}},
      {"success cut short", {0}, false, "none", {}, "", "", {}},
      {"success with bytes after it", {0, 0, 0}, false, "none", {}, "", "", {}},
  };
  for (const ResponseCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from the opposite of the expected result means the check below fails if the decoder
    // never sets valid.
    bool valid = !c.valid;
    const Outcome outcome = Process(c.response, &valid);
    EXPECT_EQ(valid, c.valid);
    EXPECT_EQ(outcome.kind, c.kind);
    EXPECT_EQ(outcome.value, c.value);
    EXPECT_EQ(outcome.code, c.code);
    EXPECT_EQ(outcome.message, c.message);
    EXPECT_EQ(outcome.details, c.details);
  }
}

}  // namespace
