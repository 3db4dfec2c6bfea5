// Random bytes as a request stream and as a status reply: no crash, no read past
// what the frame allows, no allocation of an announced-but-absent body.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ipc/protocol.h"
#include "testing/streams/memory_byte_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);

  norvane::testing::MemoryByteStream stream(bytes, 7);
  unsigned char command[4];
  std::string payload;
  if (norvane::ipc::ReadExact(stream, command, 4)) norvane::ipc::ReadFrame(stream, &payload);
  if (payload.size() > size) __builtin_trap();
  norvane::ipc::DecodeStartPayload(payload);

  norvane::ipc::StatusPayload status;
  std::string error;
  norvane::ipc::ParseStatusResponse(bytes, &status, &error);
  norvane::ipc::IsRejection(bytes, &error);
  return 0;
}
