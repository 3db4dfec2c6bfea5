// Arbitrary bytes through every decoder of the standard codec: nothing may
// crash or allocate without bound, and whatever decodes must encode to bytes
// that decode again.

#include <flutter/method_result_functions.h>
#include <flutter/standard_message_codec.h>
#include <flutter/standard_method_codec.h>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto& messages = flutter::StandardMessageCodec::GetInstance();
  const auto& methods = flutter::StandardMethodCodec::GetInstance();

  if (std::unique_ptr<flutter::EncodableValue> value = messages.DecodeMessage(data, size)) {
    if (!messages.DecodeMessage(*messages.EncodeMessage(*value))) std::abort();
  }
  if (std::unique_ptr<flutter::MethodCall<>> call = methods.DecodeMethodCall(data, size)) {
    if (!methods.DecodeMethodCall(*methods.EncodeMethodCall(*call))) std::abort();
  }
  flutter::MethodResultFunctions<> ignore(nullptr, nullptr, nullptr);
  methods.DecodeAndProcessResponseEnvelope(data, size, &ignore);
  return 0;
}
