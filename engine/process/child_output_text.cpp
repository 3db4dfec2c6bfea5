/*
 * Turns a raw pipe chunk into text: cut at the first NUL and, for tun2socks, stripped of trailing
 * CR and LF.
 */
#include "engine/process/child_output_text.h"

#include <cstring>

namespace norvane::process {

std::string ChunkText(const char* data, std::size_t size) {
  const void* nul = std::memchr(data, '\0', size);
  const std::size_t length = nul != nullptr ? static_cast<const char*>(nul) - data : size;
  return std::string(data, length);
}

std::string Tun2SocksChunkText(const char* data, std::size_t size) {
  std::string text = ChunkText(data, size);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
  return text;
}

}  // namespace norvane::process
