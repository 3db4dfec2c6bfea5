#include "engine/xray/grpc_stats_client.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>

namespace norvane::xray {
namespace {

using std::chrono::steady_clock;

// A gRPC message: flag byte (compressed or not), 4-byte big-endian length, bytes.
constexpr std::size_t kGrpcPrefix = 5;
// Headers and trailers together; the core sends a handful of short ones.
constexpr std::size_t kMaxHeaderBytes = 16 * 1024;

std::string Framed(const std::string& message) {
  std::string out(kGrpcPrefix, '\0');
  const auto size = static_cast<std::uint32_t>(message.size());
  out[1] = static_cast<char>(size >> 24);
  out[2] = static_cast<char>(size >> 16);
  out[3] = static_cast<char>(size >> 8);
  out[4] = static_cast<char>(size);
  return out + message;
}

// The one message of a unary answer, or false with the reason.
bool Unframe(std::string_view body, std::string_view& message, std::string* error) {
  auto fail = [error](const char* reason) {
    if (error != nullptr) *error = reason;
    return false;
  };
  if (body.size() < kGrpcPrefix) return fail(body.empty() ? "no answer message" : "truncated answer");
  if (body[0] != 0) return fail("compressed answer (none was offered)");
  const std::uint32_t size = static_cast<std::uint32_t>(static_cast<std::uint8_t>(body[1])) << 24 |
                             static_cast<std::uint32_t>(static_cast<std::uint8_t>(body[2])) << 16 |
                             static_cast<std::uint32_t>(static_cast<std::uint8_t>(body[3])) << 8 |
                             static_cast<std::uint32_t>(static_cast<std::uint8_t>(body[4]));
  if (size > kMaxStatsMessageBytes) return fail("answer over 4 MiB");
  if (body.size() - kGrpcPrefix != size) return fail("answer length does not match its frame");
  message = body.substr(kGrpcPrefix);
  return true;
}

std::string TimeoutHeader(std::chrono::milliseconds left) {
  // At most 8 digits; the unit "m" is milliseconds.
  return std::to_string(std::clamp<long long>(left.count(), 1, 99999999)) + "m";
}

}  // namespace

// One HTTP/2 client session on one stream, and the state of the call under way.
struct GrpcStatsClient::Connection {
  std::unique_ptr<ByteStream> stream;
  nghttp2_session* session = nullptr;
  bool goaway = false;

  // The call under way.
  std::int32_t stream_id = -1;
  std::string request;
  std::size_t request_sent = 0;
  bool closed = false;
  std::uint32_t close_code = 0;
  std::string http_status;
  std::string content_type;
  std::string grpc_status;
  std::string grpc_message;
  std::size_t header_bytes = 0;
  std::string body;
  bool body_over_limit = false;
  bool headers_over_limit = false;
  bool any_frame = false;

  ~Connection() {
    if (session != nullptr) nghttp2_session_del(session);
  }

  void ResetCall() {
    stream_id = -1;
    request.clear();
    request_sent = 0;
    closed = false;
    close_code = 0;
    http_status.clear();
    content_type.clear();
    grpc_status.clear();
    grpc_message.clear();
    header_bytes = 0;
    body.clear();
    body_over_limit = false;
    headers_over_limit = false;
  }

  static Connection& Of(void* user) { return *static_cast<Connection*>(user); }

  static int OnFrame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    Connection& c = Of(user);
    c.any_frame = true;
    if (frame->hd.type == NGHTTP2_GOAWAY) c.goaway = true;
    return 0;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t name_len,
                      const std::uint8_t* value, std::size_t value_len, std::uint8_t, void* user) {
    Connection& c = Of(user);
    if (frame->hd.stream_id != c.stream_id) return 0;
    c.header_bytes += name_len + value_len;
    if (c.header_bytes > kMaxHeaderBytes) {
      c.headers_over_limit = true;
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    const std::string_view key(reinterpret_cast<const char*>(name), name_len);
    const std::string text(reinterpret_cast<const char*>(value), value_len);
    if (key == ":status") c.http_status = text;
    else if (key == "content-type") c.content_type = text;
    else if (key == "grpc-status") c.grpc_status = text;
    else if (key == "grpc-message") c.grpc_message = text.substr(0, 200);
    return 0;
  }

  static int OnData(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data, std::size_t len,
                    void* user) {
    Connection& c = Of(user);
    if (stream_id != c.stream_id) return 0;
    if (c.body.size() + len > kMaxStatsMessageBytes + kGrpcPrefix) {
      c.body_over_limit = true;
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    c.body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int OnClose(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code, void* user) {
    Connection& c = Of(user);
    if (stream_id == c.stream_id) {
      c.closed = true;
      c.close_code = error_code;
    }
    return 0;
  }

  static ssize_t ReadBody(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                          std::uint32_t* flags, nghttp2_data_source*, void* user) {
    Connection& c = Of(user);
    const std::size_t n = std::min(length, c.request.size() - c.request_sent);
    std::memcpy(buf, c.request.data() + c.request_sent, n);
    c.request_sent += n;
    if (c.request_sent == c.request.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  bool Open() {
    nghttp2_session_callbacks* callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, OnFrame);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, OnHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, OnData);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, OnClose);
    const int rv = nghttp2_session_client_new(&session, callbacks, this);
    nghttp2_session_callbacks_del(callbacks);
    if (rv != 0) return false;
    // No pushes; a window that takes a large answer without waiting for updates.
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 20},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kMaxHeaderBytes},
    };
    return nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, std::size(settings)) == 0 &&
           nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0, 1 << 20) == 0;
  }

  // Hands nghttp2's pending output to the stream.
  bool Flush(Deadline deadline) {
    for (;;) {
      const std::uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session, &data);
      if (n < 0) return false;
      if (n == 0) return true;
      if (!stream->SendAll(std::string_view(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n)),
                           deadline)) {
        return false;
      }
    }
  }
};

GrpcStatsClient::GrpcStatsClient(StreamConnector& connector, std::string host, std::uint16_t port,
                                 std::string service)
    : connector_(connector), host_(std::move(host)), port_(port), path_("/" + service + "/QueryStats") {}

GrpcStatsClient::~GrpcStatsClient() = default;

bool GrpcStatsClient::Connected() const { return connection_ != nullptr; }

void GrpcStatsClient::Close() { connection_.reset(); }

bool GrpcStatsClient::QueryStats(std::string_view pattern, bool reset, std::chrono::milliseconds timeout,
                                 std::vector<StatCounter>& counters, std::string* error) {
  const Deadline deadline = steady_clock::now() + timeout;
  const std::string body = Framed(EncodeQueryStatsRequest(pattern, reset));
  std::string answer;
  Outcome outcome = Call(body, deadline, connection_ != nullptr, answer, error);
  if (outcome == Outcome::kRetry) outcome = Call(body, deadline, false, answer, error);
  if (outcome != Outcome::kDone) {
    Close();
    return false;
  }
  std::string_view message;
  if (!Unframe(answer, message, error) || !DecodeQueryStatsResponse(message, counters, error)) {
    Close();
    return false;
  }
  return true;
}

GrpcStatsClient::Outcome GrpcStatsClient::Call(const std::string& body, Deadline deadline, bool reused,
                                               std::string& answer, std::string* error) {
  auto fail = [&](std::string reason) {
    if (error != nullptr) *error = std::move(reason);
    return Outcome::kFailed;
  };
  if (!connection_) {
    std::string why;
    auto stream = connector_.Connect(host_, port_, deadline, &why);
    if (!stream) return fail("cannot connect to " + host_ + ":" + std::to_string(port_) + " (" + why + ")");
    auto connection = std::make_unique<Connection>();
    connection->stream = std::move(stream);
    if (!connection->Open()) return fail("HTTP/2 session could not be created");
    connection_ = std::move(connection);
    ++connections_opened_;
  }
  Connection& c = *connection_;
  c.ResetCall();
  c.any_frame = false;
  c.request = body;

  const std::string authority = host_ + ":" + std::to_string(port_);
  const std::string timeout =
      TimeoutHeader(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now()));
  auto nv = [](const char* name, const std::string& value) {
    return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name)),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), std::strlen(name),
                      value.size(), NGHTTP2_NV_FLAG_NONE};
  };
  const std::string post = "POST", scheme = "http", grpc = "application/grpc", trailers = "trailers",
                    agent = "norvane-stats/1";
  const nghttp2_nv headers[] = {nv(":method", post),          nv(":scheme", scheme), nv(":path", path_),
                                nv(":authority", authority),  nv("content-type", grpc), nv("te", trailers),
                                nv("grpc-timeout", timeout),  nv("user-agent", agent)};
  nghttp2_data_provider provider{};
  provider.read_callback = Connection::ReadBody;
  c.stream_id = nghttp2_submit_request(c.session, nullptr, headers, std::size(headers), &provider, nullptr);
  if (c.stream_id < 0) {
    // A kept connection the core has said goodbye on.
    if (reused) {
      connection_.reset();
      return Outcome::kRetry;
    }
    return fail(std::string("HTTP/2 request refused: ") + nghttp2_strerror(c.stream_id));
  }

  char buffer[16 * 1024];
  while (!c.closed) {
    if (!c.Flush(deadline)) {
      if (reused && !c.any_frame) {
        connection_.reset();
        return Outcome::kRetry;
      }
      return fail("connection to the core broken while sending");
    }
    if (c.closed) break;
    const long got = c.stream->Receive(buffer, sizeof buffer, deadline);
    if (got == ByteStream::kReceiveTimedOut) return fail("no answer within the deadline");
    if (got <= 0) {
      if (reused && !c.any_frame) {
        connection_.reset();
        return Outcome::kRetry;
      }
      return fail(got == 0 ? "the core closed the connection mid-call" : "connection to the core broken");
    }
    const ssize_t used =
        nghttp2_session_mem_recv(c.session, reinterpret_cast<const std::uint8_t*>(buffer), static_cast<size_t>(got));
    if (c.body_over_limit) return fail("answer over 4 MiB");
    if (c.headers_over_limit) return fail("answer headers over 16 KiB");
    if (used < 0) return fail(std::string("HTTP/2 error: ") + nghttp2_strerror(static_cast<int>(used)));
  }
  // Whatever the core still wants to say (a SETTINGS ack, window updates) goes out
  // later with the next call; a goodbye means the next call needs a new connection.
  const bool keep = !c.goaway && nghttp2_session_want_read(c.session) != 0;

  if (c.close_code == NGHTTP2_REFUSED_STREAM && reused) {
    connection_.reset();
    return Outcome::kRetry;
  }
  if (c.close_code != NGHTTP2_NO_ERROR) {
    return fail("stream reset by the core (HTTP/2 error " + std::to_string(c.close_code) + ")");
  }
  if (c.http_status != "200") return fail("HTTP status " + (c.http_status.empty() ? "none" : c.http_status));
  if (c.content_type.rfind("application/grpc", 0) != 0) return fail("not a gRPC answer");
  if (c.grpc_status.empty()) return fail("answer without gRPC status");
  if (c.grpc_status != "0") {
    return fail("gRPC status " + c.grpc_status + (c.grpc_message.empty() ? "" : " (" + c.grpc_message + ")"));
  }
  answer = std::move(c.body);
  if (!keep) connection_.reset();
  return Outcome::kDone;
}

}  // namespace norvane::xray
