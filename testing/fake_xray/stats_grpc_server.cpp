/*
 * Plays the core's gRPC statistics service on one accepted socket, with nghttp2 in memory mode.
 * Received bytes are fed into the session. Its callbacks record each request stream's :path and,
 * once the request ends, submit a response. Flush then writes whatever the session queued. A
 * QueryStats request gets one length-prefixed protobuf message plus a grpc-status trailer; any
 * other path gets a headers-only error. The per-stream map is filled on request headers and
 * emptied when nghttp2 closes the stream.
 */
#include "testing/fake_xray/stats_grpc_server.h"

#include <nghttp2/nghttp2.h>
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

namespace norvane::fake_xray {
namespace {

constexpr char kPath[] = "/xray.app.stats.command.StatsService/QueryStats";

// Empty when the variable is unset, empty, or 4096 characters or longer. On a too-small buffer the
// call returns the size it needs, which fails the bound check.
std::string Env(const char* name) {
  char value[4096];
  const DWORD length = ::GetEnvironmentVariableA(name, value, sizeof value);
  return length > 0 && length < sizeof value ? std::string(value, length) : std::string();
}

// Protobuf base-128 varint, low seven bits first, with the high bit set on every byte but the
// last: 300 gives 0xAC 0x02.
void Varint(std::string& out, std::uint64_t v) {
  for (; v >= 0x80; v >>= 7) out.push_back(static_cast<char>((v & 0x7F) | 0x80));
  out.push_back(static_cast<char>(v));
}

// QueryStatsResponse: repeated Stat stat = 1; Stat: string name = 1, int64 value = 2
// (a zero value is left out, as proto3 encoders do).
std::string EncodeResponse(const std::vector<std::pair<std::string, std::uint64_t>>& counters) {
  std::string message;
  for (const auto& [name, value] : counters) {
    std::string stat;
    if (!name.empty()) {
      // Tag 0x0A is field 1 as length-delimited; 0x10 below is field 2 as varint. An empty name is
      // left out like a zero value.
      stat.push_back(0x0A);
      Varint(stat, name.size());
      stat += name;
    }
    if (value != 0) {
      stat.push_back(0x10);
      Varint(stat, value);
    }
    message.push_back(0x0A);
    Varint(message, stat.size());
    message += stat;
  }
  // gRPC framing is a zero compression flag, then the message length as four big-endian bytes: a
  // 300-byte message starts 00 00 00 01 2C.
  std::string framed(5, '\0');
  const auto size = static_cast<std::uint32_t>(message.size());
  for (int i = 0; i < 4; ++i) framed[1 + i] = static_cast<char>(size >> (24 - 8 * i));
  return framed + message;
}

// With NORVANE_FAKE_XRAY_STATS set, the file's pairs replace the snapshot entirely, and an
// unreadable file gives no counters. Tokens are read two at a time, so line breaks do not matter.
std::vector<std::pair<std::string, std::uint64_t>> Counters(const CounterSnapshot& snapshot) {
  const std::string file = Env("NORVANE_FAKE_XRAY_STATS");
  if (file.empty()) return snapshot();
  std::vector<std::pair<std::string, std::uint64_t>> out;
  std::ifstream in(file);
  std::string name, value;
  while (in >> name >> value) {
    char* end = nullptr;
    const unsigned long long number = std::strtoull(value.c_str(), &end, 10);
    // strtoull would accept a leading minus and negate the value, so that case is refused; the
    // number must also run to the token's end.
    if (!value.empty() && value[0] != '-' && end != nullptr && *end == '\0') out.emplace_back(name, number);
  }
  return out;
}

struct Stream {
  std::string path;
  std::string body;
  std::size_t sent = 0;
};

struct Server {
  SOCKET socket;
  const CounterSnapshot& snapshot;
  nghttp2_session* session = nullptr;
  std::map<std::int32_t, Stream> streams;

  static Server& Of(void* user) { return *static_cast<Server*>(user); }

  // Only a request header block makes a fresh entry; trailers on the same stream leave the
  // recorded path in place.
  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      Of(user).streams[frame->hd.stream_id] = Stream{};
    }
    return 0;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t name_len,
                      const std::uint8_t* value, std::size_t value_len, std::uint8_t, void* user) {
    auto it = Of(user).streams.find(frame->hd.stream_id);
    if (it != Of(user).streams.end() && std::string_view(reinterpret_cast<const char*>(name), name_len) == ":path") {
      it->second.path.assign(reinterpret_cast<const char*>(value), value_len);
    }
    return 0;
  }

  static ssize_t ReadBody(nghttp2_session* session, std::int32_t stream_id, std::uint8_t* buf, std::size_t length,
                          std::uint32_t* flags, nghttp2_data_source*, void* user) {
    auto it = Of(user).streams.find(stream_id);
    if (it == Of(user).streams.end()) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    Stream& s = it->second;
    const std::size_t n = std::min(length, s.body.size() - s.sent);
    std::memcpy(buf, s.body.data() + s.sent, n);
    s.sent += n;
    // On the last chunk the data ends but the stream stays open; the submitted trailer then
    // carries END_STREAM with grpc-status 0.
    if (s.sent == s.body.size()) {
      // The status goes in trailers after the message.
      *flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
      static const char kStatus[] = "grpc-status", kOk[] = "0";
      nghttp2_nv trailer{reinterpret_cast<std::uint8_t*>(const_cast<char*>(kStatus)),
                         reinterpret_cast<std::uint8_t*>(const_cast<char*>(kOk)), 11, 1, NGHTTP2_NV_FLAG_NONE};
      nghttp2_submit_trailer(session, stream_id, &trailer, 1);
    }
    return static_cast<ssize_t>(n);
  }

  static int OnFrame(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    const bool request_done = (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
                              (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    // A response goes out only once the request is complete. The request message is never parsed,
    // so pattern and reset have no effect.
    if (!request_done) return 0;
    Server& server = Of(user);
    auto it = server.streams.find(frame->hd.stream_id);
    if (it == server.streams.end()) return 0;
    auto nv = [](const char* name, const char* value) {
      return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name)),
                        reinterpret_cast<std::uint8_t*>(const_cast<char*>(value)), std::strlen(name),
                        std::strlen(value), NGHTTP2_NV_FLAG_NONE};
    };
    if (it->second.path != kPath) {
      // Without a data provider these headers end the stream, giving a trailers-only reply with
      // status 12.
      const nghttp2_nv headers[] = {nv(":status", "200"), nv("content-type", "application/grpc"),
                                    nv("grpc-status", "12"), nv("grpc-message", "unknown service")};
      nghttp2_submit_response(session, frame->hd.stream_id, headers, 4, nullptr);
      return 0;
    }
    // Read on every request; unset or non-numeric gives 0 and no wait. The sleep holds this whole
    // connection, other streams included.
    const long delay = std::strtol(Env("NORVANE_FAKE_XRAY_STATS_DELAY_MS").c_str(), nullptr, 10);
    if (delay > 0) ::Sleep(static_cast<DWORD>(delay));
    it->second.body = EncodeResponse(Counters(server.snapshot));
    const nghttp2_nv headers[] = {nv(":status", "200"), nv("content-type", "application/grpc")};
    nghttp2_data_provider provider{};
    provider.read_callback = ReadBody;
    nghttp2_submit_response(session, frame->hd.stream_id, headers, 2, &provider);
    return 0;
  }

  static int OnClose(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user) {
    Of(user).streams.erase(stream_id);
    return 0;
  }

  // Drains everything the session has queued, looping over short sends. A send error or nghttp2
  // error reports failure, which ends the serving loop.
  bool Flush() {
    for (;;) {
      const std::uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session, &data);
      if (n < 0) return false;
      if (n == 0) return true;
      for (ssize_t off = 0; off < n;) {
        const int sent = ::send(socket, reinterpret_cast<const char*>(data) + off, static_cast<int>(n - off), 0);
        if (sent <= 0) return false;
        off += sent;
      }
    }
  }

  bool Feed(const char* data, std::size_t size) {
    return nghttp2_session_mem_recv(session, reinterpret_cast<const std::uint8_t*>(data), size) >= 0;
  }
};

}  // namespace

bool IsHttp2Preface(std::string_view first_line) { return first_line.rfind("PRI * HTTP/2.0", 0) == 0; }

void ServeStatsGrpc(SOCKET client, const std::string& already_read, const CounterSnapshot& counters) {
  // Returns without reading or answering; closing the socket is left to the caller.
  if (Env("NORVANE_FAKE_XRAY_NO_GRPC") == "1") return;
  // A kept connection idles between queries: no receive time-out.
  DWORD forever = 0;
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&forever), sizeof forever);
  Server server{client, counters, nullptr, {}};
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return;
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, Server::OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, Server::OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, Server::OnFrame);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, Server::OnClose);
  const int rv = nghttp2_session_server_new(&server.session, callbacks, &server);
  nghttp2_session_callbacks_del(callbacks);
  if (rv != 0) return;
  // Queued before any bytes are fed, so the server's SETTINGS frame is among the first bytes Flush
  // writes.
  const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 16}};
  nghttp2_submit_settings(server.session, NGHTTP2_FLAG_NONE, settings, 1);
  // Bytes read before the handoff, such as the client preface, go in first; otherwise the session
  // would reject what follows as a bad preface.
  bool ok = server.Feed(already_read.data(), already_read.size()) && server.Flush();
  char buffer[16384];
  // Runs until the peer closes, recv fails, a feed or flush fails, or nghttp2 wants neither to
  // read nor to write.
  while (ok && (nghttp2_session_want_read(server.session) || nghttp2_session_want_write(server.session))) {
    const int got = ::recv(client, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    ok = server.Feed(buffer, static_cast<std::size_t>(got)) && server.Flush();
  }
  nghttp2_session_del(server.session);
}

}  // namespace norvane::fake_xray
