#pragma once
// The tunnel pipe protocol: one request (command, length-prefixed payload) and at
// most one length-prefixed reply per connection. Integers are 32-bit little-endian.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ipc/byte_stream.h"

namespace norvane::ipc {

// Largest request payload or reply text a reader accepts (16 MiB, inclusive).
inline constexpr std::uint32_t kMaxFrameBytes = 16777216;

enum class Command : std::uint32_t {
  kPing = 1,
  kStart = 2,
  kStop = 3,
  kStatus = 4,
  // Added after the first four: a service from before it answers
  // "ERR:Unknown command.", which a client takes as "no progress to tell".
  kProgress = 5,
};

// "ping", "start", "stop", "status", "progress" or "unknown".
const char* CommandName(std::uint32_t command);

struct StatusPayload {
  bool running = false;
  bool tunnel = false;
  std::int64_t up = 0;
  std::int64_t down = 0;
};

// A connect's course, for clients that show it: the stage ("starting", "core",
// "adapter", "routes", "ready", "failed", "stopped" or "idle") and, once failed,
// the first reason. Its own command, so that the status line keeps its bytes.
struct ProgressPayload {
  std::string stage;
  std::string failure;
};

// Reads exactly n bytes; a failed or empty read is a failure.
bool ReadExact(ByteStream& stream, void* buffer, std::size_t n);
// Writes all n bytes, offering each time what is still unwritten.
bool WriteAll(ByteStream& stream, const void* data, std::size_t n);

// Reads a 4-byte length and that many bytes. A length above `limit` fails without
// reading the body.
bool ReadFrame(ByteStream& stream, std::string* body, std::uint32_t limit = kMaxFrameBytes);
// Writes the low 32 bits of the size, then the body when it is not empty.
bool WriteFrame(ByteStream& stream, std::string_view body);
// Writes a whole request: command, payload length, payload.
bool WriteRequest(ByteStream& stream, std::uint32_t command, std::string_view payload);

std::uint32_t DecodeUint32(const unsigned char bytes[4]);
void EncodeUint32(std::uint32_t value, unsigned char bytes[4]);

// Start payload: mode byte ('1' proxy, anything else VPN), one ignored separator
// byte, then the configuration.
struct StartRequest {
  bool proxy_mode = false;
  std::string config;
};
StartRequest DecodeStartPayload(std::string_view payload);
std::string EncodeStartPayload(bool proxy_mode, std::string_view config);

// The largest configuration a start request can carry: the frame less the mode
// and separator bytes.
inline constexpr std::size_t kMaxConfigBytes = kMaxFrameBytes - 2;
// Empty when a configuration of `size` bytes fits a start request, else the text
// that says so: "The configuration is 16.0 MiB; the largest the tunnel service
// accepts is 15.9 MiB." (the size rounded up, the limit down, so the two differ).
std::string ConfigTooLargeError(std::size_t size);

// "OK running=R tunnel=T up=U down=D".
std::string FormatStatusLine(bool running, bool tunnel, std::int64_t up, std::int64_t down);
// "OK stage=S", followed by " failure=F" when `failure` is not empty; both
// percent-encoded (every byte outside "!".."~", and "%"), so that the reply is
// words of the same key=value form as the status line.
std::string FormatProgressLine(std::string_view stage, std::string_view failure);
// "running=R tunnel=T": the part of a status that the quiet status lines report.
std::string StatusState(bool running, bool tunnel);

// A reply beginning with "ERR:" is a rejection; its text follows the prefix.
bool IsRejection(std::string_view reply, std::string* error = nullptr);
// Ping, start and stop succeed on a reply that begins with "OK".
bool IsOkReply(std::string_view reply);

// Parses a status reply. On a reply that does not begin with "OK" the whole reply
// becomes `*error` and the parse fails; otherwise `*status` (when given) is filled.
bool ParseStatusResponse(std::string_view reply, StatusPayload* status, std::string* error);
// Parses a progress reply the same way: keys "stage" and "failure", decoded.
bool ParseProgressResponse(std::string_view reply, ProgressPayload* progress, std::string* error);

}  // namespace norvane::ipc
