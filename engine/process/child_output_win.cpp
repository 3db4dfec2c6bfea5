/*
 * Reads a child's output pipe in chunks of up to 4096 bytes on the forwarder's thread and passes
 * each one, converted by the child_output_text rules, to the sink. Xray chunks go to standard
 * error as one write each; trimmed tun2socks chunks go to standard error as a line and to the
 * tunnel log.
 */
#include "engine/process/child_output.h"

#include <vector>

#include "engine/process/child_output_text.h"

namespace norvane::process {
namespace {

constexpr DWORD kChunk = 4096;

template <typename OnChunk>
void Pump(const win32::UniqueHandle& read_end, OnChunk on_chunk) {
  // A null read end forwards nothing.
  if (!read_end) return;
  // One spare byte lets a full 4096-byte read still be NUL-terminated.
  std::vector<char> buffer(kChunk + 1);
  DWORD got = 0;
  // Ends when a read fails, as on a closed pipe, or returns no bytes; the handle closes with the
  // forwarder's parameter afterwards.
  while (::ReadFile(read_end.Get(), buffer.data(), kChunk, &got, nullptr) && got > 0) {
    buffer[got] = '\0';
    on_chunk(buffer.data(), static_cast<std::size_t>(got));
  }
}

}  // namespace

// Each chunk is one write, so text of concurrent forwarders does not interleave.
void ForwardXrayOutput(win32::UniqueHandle read_end, std::string stream_name,
                       std::shared_ptr<log::Sink> sink) {
  Pump(read_end, [&](const char* data, std::size_t size) {
    sink->WriteError("[Xray " + stream_name + "] " + ChunkText(data, size));
  });
}

void ForwardTun2SocksOutput(win32::UniqueHandle read_end, std::string stream_name,
                            std::shared_ptr<log::Sink> sink) {
  Pump(read_end, [&](const char* data, std::size_t size) {
    const std::string text = Tun2SocksChunkText(data, size);
    // A chunk of only line breaks, or one starting with NUL, writes nothing to either sink.
    if (text.empty()) return;
    sink->WriteErrorLine("[Tun2Socks " + stream_name + "] " + text);
    sink->WriteTunnelLine("[tun2socks " + stream_name + "] " + text);
  });
}

}  // namespace norvane::process
