/*
 * Implements the framing and reply texts of the tunnel pipe protocol on top of any ByteStream.
 * ReadExact and WriteAll turn a stream's partial transfers into whole ones, and ReadFrame,
 * WriteFrame and WriteRequest build the length-prefixed wire format from them, with each command
 * and length word going through EncodeUint32 and DecodeUint32. Replies are lines of
 * whitespace-separated key=value words after "OK". The Format functions write them, and
 * ParseOkWords walks them for ParseStatusResponse and ParseProgressResponse; progress values are
 * percent-encoded so that any byte survives the split on whitespace. No state is kept between
 * calls.
 */
#include "ipc/protocol.h"

#include <algorithm>
#include <limits>

namespace norvane::ipc {
namespace {

// Reads grow the body in steps this size, so a peer that announces a large
// frame and sends little makes us hold only what it really sent.
constexpr std::size_t kReadStep = 1 << 20;

// Clamps a size_t count to what one ByteStream call can take, so a count above 4 GiB goes out over
// several calls.
constexpr std::uint32_t ChunkSize(std::size_t remaining) {
  return static_cast<std::uint32_t>(
      std::min<std::size_t>(remaining, std::numeric_limits<std::uint32_t>::max()));
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Base-10 signed 64-bit from the start of the text: optional sign, digits, the
// rest ignored. The service never sends anything else, so the choice for the
// odd cases is ours: no digits read as 0 and values out of range saturate.
std::int64_t ParseLeadingInt64(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // The negative limit is one larger because INT64_MIN has no positive counterpart in int64, so
  // the magnitude is gathered in uint64.
  const std::uint64_t limit = negative
      ? static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1
      : static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::uint64_t value = 0;
  bool saturated = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const unsigned digit = static_cast<unsigned>(text[i] - '0');
    // Checks before multiplying that value * 10 + digit stays within the limit, and once past it
    // keeps consuming digits without using them. With the positive limit 9223372036854775807 and
    // value 922337203685477580, digit 7 is taken because (limit - 7) / 10 equals the value, but
    // digit 8 saturates.
    if (saturated || value > (limit - digit) / 10) {
      saturated = true;
      continue;
    }
    value = value * 10 + digit;
  }
  if (saturated) value = limit;
  if (!negative) return static_cast<std::int64_t>(value);
  // Negating in unsigned arithmetic lets a magnitude of 2^63 come out as INT64_MIN without a
  // signed overflow.
  return value == 0 ? 0 : static_cast<std::int64_t>(0 - value);
}

}  // namespace

const char* CommandName(std::uint32_t command) {
  switch (command) {
    case 1: return "ping";
    case 2: return "start";
    case 3: return "stop";
    case 4: return "status";
    case 5: return "progress";
    default: return "unknown";
  }
}

std::uint32_t DecodeUint32(const unsigned char b[4]) {
  return static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
         (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
}

void EncodeUint32(std::uint32_t value, unsigned char b[4]) {
  for (int i = 0; i < 4; ++i) b[i] = static_cast<unsigned char>(value >> (8 * i));
}

bool ReadExact(ByteStream& stream, void* buffer, std::size_t n) {
  auto* out = static_cast<unsigned char*>(buffer);
  while (n > 0) {
    std::uint32_t got = 0;
    // A zero-byte read counts as the end of the stream, so a closed peer ends the loop instead of
    // keeping it spinning.
    if (!stream.Read(out, ChunkSize(n), &got) || got == 0) return false;
    // Clamped to what was asked, so a stream reporting more cannot move the pointer past the
    // buffer or wrap n below zero.
    got = std::min<std::uint32_t>(got, ChunkSize(n));
    out += got;
    n -= got;
  }
  return true;
}

bool WriteAll(ByteStream& stream, const void* data, std::size_t n) {
  auto* in = static_cast<const unsigned char*>(data);
  while (n > 0) {
    std::uint32_t wrote = 0;
    if (!stream.Write(in, ChunkSize(n), &wrote)) return false;
    wrote = std::min<std::uint32_t>(wrote, ChunkSize(n));
    in += wrote;
    n -= wrote;
  }
  return true;
}

bool ReadFrame(ByteStream& stream, std::string* body, std::uint32_t limit) {
  unsigned char header[4];
  if (!ReadExact(stream, header, sizeof header)) return false;
  const std::uint32_t length = DecodeUint32(header);
  // The check comes before any allocation or body read, so a refused frame leaves its body bytes
  // in the stream and `*body` untouched.
  if (length > limit) return false;
  std::string text;
  std::size_t filled = 0;
  while (filled < length) {
    // The buffer grows in kReadStep slices, each filled before the next is added: a frame
    // announcing 16 MiB whose peer sends 10 bytes fails after a 1 MiB resize, not a 16 MiB one.
    const std::size_t step = std::min<std::size_t>(length - filled, kReadStep);
    text.resize(filled + step);
    if (!ReadExact(stream, text.data() + filled, step)) return false;
    filled += step;
  }
  // `*body` is written only on success, and a null `body` reads and drops the frame.
  if (body) *body = std::move(text);
  return true;
}

bool WriteFrame(ByteStream& stream, std::string_view body) {
  unsigned char header[4];
  const auto length = static_cast<std::uint32_t>(body.size());
  EncodeUint32(length, header);
  if (!WriteAll(stream, header, sizeof header)) return false;
  return length == 0 || WriteAll(stream, body.data(), length);
}

bool WriteRequest(ByteStream& stream, std::uint32_t command, std::string_view payload) {
  unsigned char header[4];
  EncodeUint32(command, header);
  return WriteAll(stream, header, sizeof header) && WriteFrame(stream, payload);
}

StartRequest DecodeStartPayload(std::string_view payload) {
  StartRequest request;
  // Only the first byte picks the mode and the second is skipped unread, so "1X{}" decodes like
  // "1\n{}", and a payload shorter than three bytes carries no configuration.
  request.proxy_mode = !payload.empty() && payload[0] == '1';
  if (payload.size() >= 3) request.config.assign(payload.substr(2));
  return request;
}

std::string EncodeStartPayload(bool proxy_mode, std::string_view config) {
  std::string payload;
  payload.reserve(config.size() + 2);
  payload.push_back(static_cast<char>('0' | (proxy_mode ? 1 : 0)));
  payload.push_back('\n');
  payload.append(config);
  return payload;
}

std::string ConfigTooLargeError(std::size_t size) {
  if (size <= kMaxConfigBytes) return {};
  constexpr std::uint64_t kMiB = 1048576;
  // Tenths of a MiB, as text: "16.0".
  const auto tenths = [](std::uint64_t value) {
    return std::to_string(value / 10) + "." + std::to_string(value % 10);
  };
  // The size is rounded up to tenths and the limit down: for 16777215 bytes, (167772150 + 1048575)
  // / 1048576 = 160 gives "16.0", while 16777214 * 10 / 1048576 = 159 gives "15.9".
  const std::uint64_t size_tenths = (static_cast<std::uint64_t>(size) * 10 + kMiB - 1) / kMiB;
  const std::uint64_t limit_tenths = static_cast<std::uint64_t>(kMaxConfigBytes) * 10 / kMiB;
  return "The configuration is " + tenths(size_tenths) + " MiB; the largest the tunnel service accepts is " +
         tenths(limit_tenths) + " MiB.";
}

std::string FormatStatusLine(bool running, bool tunnel, std::int64_t up, std::int64_t down) {
  std::string line = "OK running=";
  line += running ? '1' : '0';
  line += " tunnel=";
  line += tunnel ? '1' : '0';
  line += " up=" + std::to_string(up);
  line += " down=" + std::to_string(down);
  return line;
}

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

std::string PercentEncode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Only bytes 0x21 to 0x7E other than '%' pass through, so the output holds no whitespace and a
    // space becomes "%20". '=' is kept, since a reader splits a word at its first '='.
    if (byte > 0x20 && byte < 0x7F && c != '%') {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A "%" not followed by two hex digits stays as it is.
std::string PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // i + 2 < size makes sure both hex digits exist, so a trailing "%4" is copied as written.
    if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

std::string FormatProgressLine(std::string_view stage, std::string_view failure) {
  std::string line = "OK stage=" + PercentEncode(stage);
  if (!failure.empty()) line += " failure=" + PercentEncode(failure);
  return line;
}

bool IsRejection(std::string_view reply, std::string* error) {
  if (reply.substr(0, 4) != "ERR:") return false;
  if (error) error->assign(reply.substr(4));
  return true;
}

bool IsOkReply(std::string_view reply) { return reply.substr(0, 2) == "OK"; }

namespace {

// The words after "OK": each "key=value" token to `take`, others skipped.
template <typename Take>
bool ParseOkWords(std::string_view reply, std::string* error, Take take) {
  if (!IsOkReply(reply)) {
    if (error) error->assign(reply);
    return false;
  }
  // Nothing has to separate "OK" from the first word, so "OKrunning=1" still sets running.
  std::string_view rest = reply.substr(2);
  std::size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && IsSpace(rest[i])) ++i;
    const std::size_t start = i;
    while (i < rest.size() && !IsSpace(rest[i])) ++i;
    const std::string_view token = rest.substr(start, i - start);
    const std::size_t eq = token.find('=');
    // Words without '=' are skipped, and a word splits at its first '=': "up==5" hands on the
    // value "=5", which parses as 0.
    if (token.empty() || eq == std::string_view::npos) continue;
    take(token.substr(0, eq), token.substr(eq + 1));
  }
  return true;
}

}  // namespace

bool ParseStatusResponse(std::string_view reply, StatusPayload* status, std::string* error) {
  StatusPayload parsed;
  // Values go into a fresh default record that is copied out only on success, so keys the reply
  // lacks come back as defaults and a later duplicate key overrides an earlier one.
  const bool ok = ParseOkWords(reply, error, [&](std::string_view key, std::string_view value) {
    // Only the exact value "1" is true; "true" and "01" read as false.
    if (key == "running") parsed.running = value == "1";
    else if (key == "tunnel") parsed.tunnel = value == "1";
    else if (key == "up") parsed.up = ParseLeadingInt64(value);
    else if (key == "down") parsed.down = ParseLeadingInt64(value);
  });
  if (ok && status) *status = parsed;
  return ok;
}

bool ParseProgressResponse(std::string_view reply, ProgressPayload* progress, std::string* error) {
  ProgressPayload parsed;
  const bool ok = ParseOkWords(reply, error, [&](std::string_view key, std::string_view value) {
    if (key == "stage") parsed.stage = PercentDecode(value);
    else if (key == "failure") parsed.failure = PercentDecode(value);
  });
  if (ok && progress) *progress = parsed;
  return ok;
}

}  // namespace norvane::ipc

namespace norvane::ipc {

// The same running and tunnel words that FormatStatusLine writes, without "OK" and the counters.
std::string StatusState(bool running, bool tunnel) {
  return std::string("running=") + (running ? "1" : "0") + " tunnel=" + (tunnel ? "1" : "0");
}

}  // namespace norvane::ipc
