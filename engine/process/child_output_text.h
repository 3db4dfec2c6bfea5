#pragma once
// How one chunk read from a child's output pipe becomes text. Portable so the
// rules are tested natively.

#include <cstddef>
#include <string>

namespace norvane::process {

// The chunk taken as a NUL-terminated text: everything before the first NUL.
std::string ChunkText(const char* data, std::size_t size);

// The tun2socks form: as ChunkText, then every trailing CR and LF removed (line
// breaks inside the chunk stay). Empty means "write nothing".
std::string Tun2SocksChunkText(const char* data, std::size_t size);

}  // namespace norvane::process
