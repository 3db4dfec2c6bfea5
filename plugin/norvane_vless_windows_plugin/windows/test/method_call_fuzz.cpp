// Method calls from the Dart side with arbitrary arguments, decoded by the
// standard codec, through the plugin's handler against instant fakes: the
// first byte picks the method (every one of the channel's, and names it does
// not know), the rest is the arguments. Whatever their shapes and value types,
// every call is answered and nothing crashes.

#include <flutter/standard_message_codec.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "core_fakes.h"
#include "engine/log/sink.h"

namespace {

using namespace norvane::plugin;
using namespace norvane::plugin::testing;

struct Harness {
  Harness() {
    norvane::log::Install(std::make_shared<norvane::log::NullSink>());
    backends.elevated = true;  // starts go through to the (fake) engine
    poster.next_outcome = UiMessagePoster::Outcome::kNoTarget;  // replies inline
    core = std::make_unique<TandrilPluginCore>(backends, poster);
    core->SetUiCallbackMessage(FakeUiThread::kMessage);
  }
  FakeBackends backends;
  FakeUiThread poster;
  std::unique_ptr<TandrilPluginCore> core;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char* const kMethods[] = {
      "requestPermission", "initializeVless",   "startVless",
      "stopVless",         "restartVless",      "getVpnTunnelState",
      "getServerDelay",    "getConnectedServerDelay", "getCoreVersion",
      "isProcessElevated", "requestElevationRestart", "StartVless"};
  static Harness* harness = new Harness;  // kept for the whole run
  if (size == 0) return 0;
  const char* method = kMethods[data[0] % (sizeof kMethods / sizeof kMethods[0])];
  std::unique_ptr<flutter::EncodableValue> arguments;
  if (size > 1) {
    arguments = flutter::StandardMessageCodec::GetInstance().DecodeMessage(data + 1, size - 1);
    if (!arguments) return 0;
  }
  flutter::MethodCall<> call(method, std::move(arguments));
  auto box = std::make_shared<ReplyBox>();
  harness->core->HandleMethodCall(call, std::make_unique<FakeResult>(box));
  // Workers answer from their own thread here; every call gets its one answer.
  const std::optional<Reply> reply = box->Wait(std::chrono::seconds(30));
  if (!reply || reply->kind == Reply::Kind::kDropped) std::abort();
  return 0;
}
