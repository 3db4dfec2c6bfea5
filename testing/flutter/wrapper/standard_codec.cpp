// The standard codec's binary form, from its published description: a type
// byte, then the value; little-endian numbers; floating-point scalars and
// typed lists aligned to their element size from the start of the message.

#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "flutter/standard_message_codec.h"
#include "flutter/standard_method_codec.h"
#include "byte_buffer_streams.h"

namespace flutter {
namespace {

// Type bytes of the wire form, which the other end reads with the same numbering, so they must not
// change. A byte that matches no value here falls out of ReadValueOfType's switch and takes the
// unknown-type path.
enum class Type : uint8_t {
  kNull = 0,
  kTrue = 1,
  kFalse = 2,
  kInt32 = 3,
  kInt64 = 4,
  kLargeInt = 5,  // hexadecimal text; never written here
  kFloat64 = 6,
  kString = 7,
  kUInt8List = 8,
  kInt32List = 9,
  kInt64List = 10,
  kFloat64List = 11,
  kList = 12,
  kMap = 13,
  kFloat32List = 14,
};

void WriteType(Type type, ByteStreamWriter* stream) { stream->WriteByte(static_cast<uint8_t>(type)); }

// Only the codecs' own reader knows how much is left and whether it ran out;
// a serializer used with another reader gets no such checks.
ByteBufferStreamReader* BufferReader(ByteStreamReader* stream) {
  return dynamic_cast<ByteBufferStreamReader*>(stream);
}

// A reader of another class never counts as failed, so loops over such a reader run their full
// count.
bool Failed(ByteStreamReader* stream) {
  const ByteBufferStreamReader* reader = BufferReader(stream);
  return reader != nullptr && reader->failed();
}

// A size that claims more bytes than the message still holds marks the
// stream failed, so a corrupt size cannot make us allocate gigabytes.
bool Fits(ByteStreamReader* stream, size_t count, size_t element_size) {
  ByteBufferStreamReader* reader = BufferReader(stream);
  if (reader == nullptr) return true;
  // Dividing Remaining() avoids overflowing count * element_size. With 20 bytes left and 8-byte
  // elements, at most 2 fit, so a count of 3 fails. An element size of 0 skips the check.
  if (element_size != 0 && count > reader->Remaining() / element_size) {
    reader->MarkFailed();
    return false;
  }
  return true;
}

template <typename T>
std::vector<T> ReadTypedList(ByteStreamReader* stream, size_t size) {
  // An oversized count returns an empty list and leaves the stream failed, and the message decoder
  // then rejects the whole message.
  if (!Fits(stream, size, sizeof(T))) return {};
  // Padding comes after the size and before the elements, in the same order write_list uses;
  // one-byte elements need none.
  if constexpr (sizeof(T) > 1) stream->ReadAlignment(sizeof(T));
  std::vector<T> values(size);
  // The bytes are copied straight into the element storage with no byte swapping, so elements
  // arrive in host byte order.
  if (size > 0) stream->ReadBytes(reinterpret_cast<uint8_t*>(values.data()), size * sizeof(T));
  return values;
}

}  // namespace

StandardCodecSerializer::StandardCodecSerializer() = default;
StandardCodecSerializer::~StandardCodecSerializer() = default;

const StandardCodecSerializer& StandardCodecSerializer::GetInstance() {
  // The serializer is allocated once and never freed, so the reference stays valid until the
  // process exits; C++ initializes a function-local static once, even with concurrent first calls.
  static const StandardCodecSerializer* const instance = new StandardCodecSerializer;
  return *instance;
}

EncodableValue StandardCodecSerializer::ReadValue(ByteStreamReader* stream) const {
  const uint8_t type = stream->ReadByte();
  // A type byte read past the end leaves the stream failed, and decoding stops here before that
  // byte is interpreted.
  if (Failed(stream)) return EncodableValue();
  return ReadValueOfType(type, stream);
}

EncodableValue StandardCodecSerializer::ReadValueOfType(uint8_t type,
                                                        ByteStreamReader* stream) const {
  // The cast accepts any byte because Type's underlying type is uint8_t; an unlisted byte matches
  // no case and leaves the switch.
  switch (static_cast<Type>(type)) {
    case Type::kNull:
      return EncodableValue();
    case Type::kTrue:
      return EncodableValue(true);
    case Type::kFalse:
      return EncodableValue(false);
    case Type::kInt32:
      // Int32 and Int64 are read with no alignment, unlike Float64.
      return EncodableValue(stream->ReadInt32());
    case Type::kInt64:
      return EncodableValue(stream->ReadInt64());
    case Type::kFloat64:
      // Padding is counted from the start of the message. For a double at the top level, the type
      // byte is at offset 0, seven padding bytes follow, and the value sits at offsets 8 to 15.
      stream->ReadAlignment(8);
      return EncodableValue(stream->ReadDouble());
    // A large integer decodes to its text, just like a string, so the two cannot be told apart
    // afterwards.
    case Type::kLargeInt:
    case Type::kString: {
      const size_t size = ReadSize(stream);
      // The size is checked before the string is allocated, so a claimed length of 0xffffffff in a
      // short message fails instead of allocating.
      if (!Fits(stream, size, 1)) return EncodableValue();
      std::string text(size, '\0');
      if (size > 0) stream->ReadBytes(reinterpret_cast<uint8_t*>(text.data()), size);
      return EncodableValue(std::move(text));
    }
    case Type::kUInt8List:
      // ReadSize runs first as the argument; ReadTypedList then checks the count, aligns and reads
      // the elements.
      return EncodableValue(ReadTypedList<uint8_t>(stream, ReadSize(stream)));
    case Type::kInt32List:
      return EncodableValue(ReadTypedList<int32_t>(stream, ReadSize(stream)));
    case Type::kInt64List:
      return EncodableValue(ReadTypedList<int64_t>(stream, ReadSize(stream)));
    case Type::kFloat64List:
      return EncodableValue(ReadTypedList<double>(stream, ReadSize(stream)));
    case Type::kFloat32List:
      return EncodableValue(ReadTypedList<float>(stream, ReadSize(stream)));
    case Type::kList: {
      const size_t size = ReadSize(stream);
      // Every element takes at least its type byte.
      if (!Fits(stream, size, 1)) return EncodableValue();
      EncodableList list;
      // Fits above bounds size by the bytes left, so this reservation cannot exceed the message
      // length.
      list.reserve(size);
      // The loop stops at the first failure, so a truncated list keeps only the elements read so
      // far; the caller sees failed() and drops the whole message.
      for (size_t i = 0; i < size && !Failed(stream); ++i) list.push_back(ReadValue(stream));
      return EncodableValue(std::move(list));
    }
    case Type::kMap: {
      const size_t size = ReadSize(stream);
      // Each entry needs at least two type bytes, one for the key and one for the value. With 7
      // bytes left, at most 3 entries pass.
      if (!Fits(stream, size, 2)) return EncodableValue();
      EncodableMap map;
      for (size_t i = 0; i < size && !Failed(stream); ++i) {
        EncodableValue key = ReadValue(stream);
        EncodableValue value = ReadValue(stream);
        // A repeated key overwrites the earlier entry, so the last occurrence wins.
        map[std::move(key)] = std::move(value);
      }
      return EncodableValue(std::move(map));
    }
  }
  // Marking the stream failed makes an unknown type reject the whole message instead of decoding
  // as null. A subclass handles its own types by overriding ReadValueOfType.
  if (ByteBufferStreamReader* reader = BufferReader(stream)) reader->MarkFailed();
  std::cerr << "Unknown type " << static_cast<int>(type) << " in a standard codec message"
            << std::endl;
  return EncodableValue();
}

size_t StandardCodecSerializer::ReadSize(ByteStreamReader* stream) const {
  const uint8_t first = stream->ReadByte();
  // Sizes 0 to 253 are the byte itself. A size of 300 arrives as 254 followed by the two bytes
  // 0x2c 0x01.
  if (first < 254) return first;
  if (first == 254) {
    uint16_t size = 0;
    // The raw bytes go straight into the integer, so the size is read in host byte order.
    stream->ReadBytes(reinterpret_cast<uint8_t*>(&size), sizeof size);
    return size;
  }
  uint32_t size = 0;
  stream->ReadBytes(reinterpret_cast<uint8_t*>(&size), sizeof size);
  return size;
}

void StandardCodecSerializer::WriteSize(size_t size, ByteStreamWriter* stream) const {
  // This mirrors ReadSize. A size of 254 needs the two-byte form because a lone 254 is the marker
  // byte.
  if (size < 254) {
    stream->WriteByte(static_cast<uint8_t>(size));
  } else if (size <= 0xffff) {
    stream->WriteByte(254);
    const uint16_t value = static_cast<uint16_t>(size);
    stream->WriteBytes(reinterpret_cast<const uint8_t*>(&value), sizeof value);
  } else {
    stream->WriteByte(255);
    const uint32_t value = static_cast<uint32_t>(size);
    stream->WriteBytes(reinterpret_cast<const uint8_t*>(&value), sizeof value);
  }
}

void StandardCodecSerializer::WriteValue(const EncodableValue& value,
                                         ByteStreamWriter* stream) const {
  // write_list writes the type, the element count (not the byte count), padding, then the raw
  // elements. Three doubles write size 3, padding, and 24 bytes.
  const auto write_list = [this, stream](Type type, const auto& values) {
    using Element = typename std::decay_t<decltype(values)>::value_type;
    WriteType(type, stream);
    WriteSize(values.size(), stream);
    if constexpr (sizeof(Element) > 1) stream->WriteAlignment(sizeof(Element));
    if (!values.empty()) {
      stream->WriteBytes(reinterpret_cast<const uint8_t*>(values.data()),
                         values.size() * sizeof(Element));
    }
  };
  // Binding to the base variant lets std::visit dispatch on the alternative actually held.
  const EncodableValue::super& variant = value;
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          WriteType(Type::kNull, stream);
        } else if constexpr (std::is_same_v<T, bool>) {
          WriteType(v ? Type::kTrue : Type::kFalse, stream);
        } else if constexpr (std::is_same_v<T, int32_t>) {
          WriteType(Type::kInt32, stream);
          stream->WriteInt32(v);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          WriteType(Type::kInt64, stream);
          stream->WriteInt64(v);
        } else if constexpr (std::is_same_v<T, double>) {
          WriteType(Type::kFloat64, stream);
          // Padding goes after the type byte, the same order in which the kFloat64 reader skips
          // it.
          stream->WriteAlignment(8);
          stream->WriteDouble(v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          WriteType(Type::kString, stream);
          WriteSize(v.size(), stream);
          // The size counts the string's bytes, not its characters.
          stream->WriteBytes(reinterpret_cast<const uint8_t*>(v.data()), v.size());
        } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
          write_list(Type::kUInt8List, v);
        } else if constexpr (std::is_same_v<T, std::vector<int32_t>>) {
          write_list(Type::kInt32List, v);
        } else if constexpr (std::is_same_v<T, std::vector<int64_t>>) {
          write_list(Type::kInt64List, v);
        } else if constexpr (std::is_same_v<T, std::vector<double>>) {
          write_list(Type::kFloat64List, v);
        } else if constexpr (std::is_same_v<T, std::vector<float>>) {
          write_list(Type::kFloat32List, v);
        } else if constexpr (std::is_same_v<T, EncodableList>) {
          WriteType(Type::kList, stream);
          WriteSize(v.size(), stream);
          // Elements go through WriteValue, which is virtual, so a subclass also sees nested
          // custom values.
          for (const EncodableValue& element : v) WriteValue(element, stream);
        } else if constexpr (std::is_same_v<T, EncodableMap>) {
          WriteType(Type::kMap, stream);
          WriteSize(v.size(), stream);
          // Entries are written in the map's iteration order, each key before its value, matching
          // the reader's key-then-value pairs.
          for (const auto& [key, element] : v) {
            WriteValue(key, stream);
            WriteValue(element, stream);
          }
        } else {
          // A custom value needs a serializer that knows its type; write null
          // so the message stays readable.
          std::cerr << "A custom value reached the standard serializer; it was written as null"
                    << std::endl;
          WriteType(Type::kNull, stream);
        }
      },
      variant);
}

// ----- StandardMessageCodec -----

namespace {

// Each Codec type gets its own instantiation with its own map and mutex, so message codecs and
// method codecs are cached separately.
template <typename Codec>
const Codec& InstanceFor(const StandardCodecSerializer* serializer,
                         Codec* (*make)(const StandardCodecSerializer*)) {
  // The lock around the shared map makes concurrent first calls for one serializer create only one
  // codec.
  static std::mutex mutex;
  // The map and every codec in it are never freed, so the returned references stay valid for the
  // life of the process.
  static auto* const instances = new std::map<const StandardCodecSerializer*, Codec*>;
  // Null and the standard serializer map to the same key, so both calls return the same codec.
  if (serializer == nullptr) serializer = &StandardCodecSerializer::GetInstance();
  std::lock_guard<std::mutex> lock(mutex);
  // operator[] inserts a null entry on first use, and the next line fills it.
  Codec*& codec = (*instances)[serializer];
  if (codec == nullptr) codec = make(serializer);
  return *codec;
}

}  // namespace

StandardMessageCodec::StandardMessageCodec(const StandardCodecSerializer* serializer)
    : serializer_(serializer) {}
StandardMessageCodec::~StandardMessageCodec() = default;

const StandardMessageCodec& StandardMessageCodec::GetInstance(
    const StandardCodecSerializer* serializer) {
  // The lambda captures nothing, so it converts to the plain function pointer that InstanceFor
  // expects.
  return InstanceFor<StandardMessageCodec>(serializer, [](const StandardCodecSerializer* s) {
    return new StandardMessageCodec(s);
  });
}

std::unique_ptr<EncodableValue> StandardMessageCodec::DecodeMessageInternal(
    const uint8_t* binary_message, const size_t message_size) const {
  // An empty message is a null value.
  if (message_size == 0) return std::make_unique<EncodableValue>();
  ByteBufferStreamReader reader(binary_message, message_size);
  auto value = std::make_unique<EncodableValue>(serializer_->ReadValue(&reader));
  // A valid message is exactly one value. Trailing bytes, such as a second value after the first,
  // or a failed read make the decoder return null.
  if (reader.failed() || !reader.AtEnd()) return nullptr;
  return value;
}

std::unique_ptr<std::vector<uint8_t>> StandardMessageCodec::EncodeMessageInternal(
    const EncodableValue& message) const {
  auto bytes = std::make_unique<std::vector<uint8_t>>();
  ByteBufferStreamWriter writer(bytes.get());
  serializer_->WriteValue(message, &writer);
  return bytes;
}

// ----- StandardMethodCodec -----

StandardMethodCodec::StandardMethodCodec(const StandardCodecSerializer* serializer)
    : serializer_(serializer) {}
StandardMethodCodec::~StandardMethodCodec() = default;

const StandardMethodCodec& StandardMethodCodec::GetInstance(
    const StandardCodecSerializer* serializer) {
  return InstanceFor<StandardMethodCodec>(serializer, [](const StandardCodecSerializer* s) {
    return new StandardMethodCodec(s);
  });
}

std::unique_ptr<MethodCall<EncodableValue>> StandardMethodCodec::DecodeMethodCallInternal(
    const uint8_t* message, size_t message_size) const {
  // Unlike the message codec, an empty call has no special case; reading the name fails and the
  // call is rejected.
  ByteBufferStreamReader reader(message, message_size);
  EncodableValue name = serializer_->ReadValue(&reader);
  // The arguments are always present in the call, possibly as a null value.
  auto arguments = std::make_unique<EncodableValue>(serializer_->ReadValue(&reader));
  // The first value must be a string; a name of any other type rejects the call.
  const auto* method = std::get_if<std::string>(&name);
  // Failure is checked only after both reads; a failed name read also leaves the stream failed, so
  // it is caught here.
  if (method == nullptr || reader.failed() || !reader.AtEnd()) return nullptr;
  return std::make_unique<MethodCall<EncodableValue>>(*method, std::move(arguments));
}

std::unique_ptr<std::vector<uint8_t>> StandardMethodCodec::EncodeMethodCallInternal(
    const MethodCall<EncodableValue>& method_call) const {
  auto bytes = std::make_unique<std::vector<uint8_t>>();
  ByteBufferStreamWriter writer(bytes.get());
  serializer_->WriteValue(EncodableValue(method_call.method_name()), &writer);
  // A call without arguments writes null, so the decoder always finds two values.
  serializer_->WriteValue(method_call.arguments() ? *method_call.arguments() : EncodableValue(),
                          &writer);
  return bytes;
}

std::unique_ptr<std::vector<uint8_t>> StandardMethodCodec::EncodeSuccessEnvelopeInternal(
    const EncodableValue* result) const {
  auto bytes = std::make_unique<std::vector<uint8_t>>();
  ByteBufferStreamWriter writer(bytes.get());
  writer.WriteByte(0);
  // A missing result is written as null after the success flag.
  serializer_->WriteValue(result ? *result : EncodableValue(), &writer);
  return bytes;
}

std::unique_ptr<std::vector<uint8_t>> StandardMethodCodec::EncodeErrorEnvelopeInternal(
    const std::string& error_code, const std::string& error_message,
    const EncodableValue* error_details) const {
  auto bytes = std::make_unique<std::vector<uint8_t>>();
  ByteBufferStreamWriter writer(bytes.get());
  writer.WriteByte(1);
  serializer_->WriteValue(EncodableValue(error_code), &writer);
  // An empty message is written as null, and the decoder below turns null back into an empty
  // string.
  serializer_->WriteValue(error_message.empty() ? EncodableValue() : EncodableValue(error_message),
                          &writer);
  serializer_->WriteValue(error_details ? *error_details : EncodableValue(), &writer);
  return bytes;
}

bool StandardMethodCodec::DecodeAndProcessResponseEnvelopeInternal(
    const uint8_t* response, size_t response_size, MethodResult<EncodableValue>* result) const {
  if (response_size == 0) {
    result->NotImplemented();
    // An empty reply is a valid envelope, so the result is answered and true is returned.
    return true;
  }
  ByteBufferStreamReader reader(response, response_size);
  const uint8_t flag = reader.ReadByte();
  if (flag == 0) {
    EncodableValue value = serializer_->ReadValue(&reader);
    // The success value must fill the rest of the reply; trailing bytes make the envelope invalid.
    if (reader.failed() || !reader.AtEnd()) return false;
    // A null value calls the value-less Success, so the receiver cannot tell an explicit null from
    // no value.
    if (value.IsNull()) {
      result->Success();
    } else {
      result->Success(value);
    }
    return true;
  }
  // Any flag other than 0 or 1 makes the envelope invalid.
  if (flag != 1) return false;
  EncodableValue code = serializer_->ReadValue(&reader);
  EncodableValue message = serializer_->ReadValue(&reader);
  EncodableValue details = serializer_->ReadValue(&reader);
  // Dart may add a stack trace (text or null) as a fourth value.
  if (!reader.failed() && !reader.AtEnd()) {
    EncodableValue stack_trace = serializer_->ReadValue(&reader);
    // A trace that is neither text nor null rejects the envelope. An accepted trace is only
    // checked and then dropped.
    if (!stack_trace.IsNull() && !std::holds_alternative<std::string>(stack_trace)) return false;
  }
  if (reader.failed() || !reader.AtEnd()) return false;
  const auto* code_text = std::get_if<std::string>(&code);
  const auto* message_text = std::get_if<std::string>(&message);
  // The code must be text. The message may be text or null, and any other type rejects the
  // envelope.
  if (code_text == nullptr || (message_text == nullptr && !message.IsNull())) return false;
  const std::string message_or_empty = message_text ? *message_text : std::string();
  // Null details select the two-argument Error, so the result receives a null details pointer.
  if (details.IsNull()) {
    result->Error(*code_text, message_or_empty);
  } else {
    result->Error(*code_text, message_or_empty, details);
  }
  return true;
}

}  // namespace flutter
