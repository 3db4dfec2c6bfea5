/*
 * Table test of both chunk rules; each case gives a raw chunk with its expected plain and
 * tun2socks results.
 */
#include "engine/process/child_output_text.h"

#include <gtest/gtest.h>

#include <string>

namespace norvane::process {
namespace {

struct ChunkCase {
  std::string chunk;
  std::string plain;      // ChunkText
  std::string tun2socks;  // Tun2SocksChunkText
};

TEST(ChildOutputText, ChunkRules) {
  const ChunkCase cases[] = {
      {"\r\n", "\r\n", ""},
      {"", "", ""},
      {"line\r\n", "line\r\n", "line"},
      {"one\r\ntwo\n\n\r", "one\r\ntwo\n\n\r", "one\r\ntwo"},
      {"\r\nlead", "\r\nlead", "\r\nlead"},
      {std::string("abc\0def\n", 8), "abc", "abc"},
      {std::string("\0tail", 5), "", ""},
      {std::string("ok\r\n\0more", 9), "ok\r\n", "ok"},
      {"no break", "no break", "no break"},
  };
  for (const ChunkCase& c : cases) {
    EXPECT_EQ(ChunkText(c.chunk.data(), c.chunk.size()), c.plain) << c.chunk;
    EXPECT_EQ(Tun2SocksChunkText(c.chunk.data(), c.chunk.size()), c.tun2socks) << c.chunk;
  }
}

TEST(ChildOutputText, FullChunkWithoutNulIsTakenWhole) {
  // A full 4096-byte read without a NUL is kept whole; no byte is given up to a terminator.
  const std::string chunk(4096, 'x');
  EXPECT_EQ(ChunkText(chunk.data(), chunk.size()).size(), 4096u);
}

}  // namespace
}  // namespace norvane::process
