/*
 * Copies a child process's pipe to standard error in fixed-size reads, and for tun2socks also to
 * the tunnel log, prefixing each chunk with the child's and the stream's name. Both forwarders
 * share one read loop and differ only in the callback that formats each chunk.
 */
#include "engine/child_output.h"

#include <cstdio>
#include <vector>

#include "engine/child_output_text.h"
#include "engine/tunnel_log.h"
#include "engine/win32/unique_handle.h"

namespace norvane {
namespace {

constexpr DWORD kChunk = 4096;

void WriteStderr(const std::string& text) {
  // One write per chunk so lines of concurrent forwarders do not interleave.
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

template <typename OnChunk>
void Pump(HANDLE read_end, OnChunk on_chunk) {
  if (read_end == nullptr || read_end == INVALID_HANDLE_VALUE) return;
  win32::UniqueHandle owned(read_end);
  // One byte beyond kChunk holds the terminator written after each read, so a chunk can also be
  // read as a C string.
  std::vector<char> buffer(kChunk + 1);
  DWORD got = 0;
  // The loop ends when ReadFile fails, as it does with a broken pipe once the write end is closed,
  // or when it reports zero bytes.
  while (::ReadFile(owned.Get(), buffer.data(), kChunk, &got, nullptr) && got > 0) {
    buffer[got] = '\0';
    on_chunk(buffer.data(), static_cast<std::size_t>(got));
  }
}

}  // namespace

void ForwardXrayOutput(HANDLE read_end, std::string stream_name) {
  Pump(read_end, [&](const char* data, std::size_t size) {
    WriteStderr("[Xray " + stream_name + "] " + ChunkText(data, size));
  });
}

void ForwardTun2SocksOutput(HANDLE read_end, std::string stream_name) {
  Pump(read_end, [&](const char* data, std::size_t size) {
    const std::string text = Tun2SocksChunkText(data, size);
    // Chunks that trim to nothing write no line at all.
    if (text.empty()) return;
    WriteStderr("[Tun2Socks " + stream_name + "] " + text + "\n");
    WriteTunnelLog("[tun2socks " + stream_name + "] " + text);
  });
}

}  // namespace norvane
