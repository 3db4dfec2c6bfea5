/*
 * Checks the platform-free tunnel log pieces: the stamped line layout, LF expansion inside a
 * message, arbitrary bytes passing through, and the strict rotation threshold.
 */
#include "engine/log/tunnel_log_line.h"

#include <gtest/gtest.h>

namespace norvane::log {
namespace {

// Builds a broken-down time from calendar values by undoing the 1900 year and zero-based month
// offsets that the formatter adds back.
std::tm Time(int y, int mo, int d, int h, int mi, int s) {
  std::tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  return t;
}

TEST(TunnelLogLine, StampSpaceMessageAndCrLf) {
  EXPECT_EQ(FormatTunnelLogLine(Time(2024, 3, 9, 7, 5, 1), "IPC ping"),
            "2024-03-09 07:05:01 IPC ping\r\n");
}

TEST(TunnelLogLine, EveryLineFeedInsideAMessageBecomesCrLf) {
  // Continuation lines carry no stamp; a CR already before an LF is kept as text
  // mode would keep it.
  EXPECT_EQ(FormatTunnelLogLine(Time(2026, 12, 31, 23, 59, 59), "a\nb\r\nc"),
            "2026-12-31 23:59:59 a\r\nb\r\r\nc\r\n");
}

TEST(TunnelLogLine, MessageBytesPassThroughUnchanged) {
  // An embedded NUL and high bytes; the message is taken by size, so the NUL does not cut it.
  const std::string bytes("\x00\xff\xc3\xa9", 4);
  EXPECT_EQ(FormatTunnelLogLine(Time(2025, 1, 2, 3, 4, 5), bytes),
            "2025-01-02 03:04:05 " + bytes + "\r\n");
}

TEST(TunnelLogLine, RotatesOnlyStrictlyAboveFiveMebibytes) {
  EXPECT_FALSE(TunnelLogNeedsRotation(0));
  // 5242880 is exactly the limit and is still appended to; one byte more rotates.
  EXPECT_FALSE(TunnelLogNeedsRotation(5242880));
  EXPECT_TRUE(TunnelLogNeedsRotation(5242881));
  EXPECT_TRUE(TunnelLogNeedsRotation(1ull << 40));
}

}  // namespace
}  // namespace norvane::log
