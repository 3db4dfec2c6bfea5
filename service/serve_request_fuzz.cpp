// Random bytes as a whole pipe request against a controller with fake modes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/log/sink.h"
#include "service/dispatch_command.h"
#include "testing/fakes/fake_mode_services.h"
#include "testing/streams/memory_byte_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static norvane::testing::Fixture f;
  static norvane::log::ScopedSink quiet(std::make_shared<norvane::log::NullSink>());
  norvane::testing::MemoryByteStream stream(
      std::string(reinterpret_cast<const char*>(data), size), 5);
  norvane::service::ServeRequest(stream, f.controller);
  f.calls.log.clear();
  return 0;
}
