// Random bytes as a whole pipe request against a controller with fake modes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "service/dispatch_command.h"
#include "testing/fakes/fake_mode_services.h"
#include "testing/host/host_tunnel_log.h"
#include "testing/streams/memory_byte_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static norvane::testing::Fixture f;
  norvane::testing::MemoryByteStream stream(
      std::string(reinterpret_cast<const char*>(data), size), 5);
  norvane::service::ServeRequest(stream, f.controller);
  f.calls.log.clear();
  norvane::testing::TakeHostTunnelLog();
  return 0;
}
