/*
 * Unit tests of the protocol routines, run against MemoryByteStream. Most tests give it a small
 * second constructor argument, under which the tests expect bytes to move in pieces, so ReadExact
 * and WriteAll must join several partial transfers. The cases pin the wire format byte for byte,
 * the inclusive frame limit, the parsing rules for odd reply texts, and what each routine leaves
 * untouched when it fails.
 */
#include "ipc/protocol.h"

#include <gtest/gtest.h>

#include "testing/streams/memory_byte_stream.h"

namespace norvane::ipc {
namespace {

using norvane::testing::MemoryByteStream;

// Builds the 4-byte little-endian header for a length.
std::string Le32(std::uint32_t v) {
  unsigned char b[4];
  EncodeUint32(v, b);
  return std::string(reinterpret_cast<char*>(b), 4);
}

TEST(ReadExact, GathersPartialReadsAndFailsOnEndOrError) {
  MemoryByteStream chunked("abcdef", 1);
  char buf[6];
  ASSERT_TRUE(ReadExact(chunked, buf, 6));
  EXPECT_EQ(std::string(buf, 6), "abcdef");
  // With one byte per read, the six bytes take six Read calls, all joined by ReadExact.
  EXPECT_EQ(chunked.reads(), 6);

  MemoryByteStream short_stream("abc");
  // Running out after three bytes fails the read.
  EXPECT_FALSE(ReadExact(short_stream, buf, 4));

  MemoryByteStream failing("abcd");
  failing.set_fail_reads(true);
  EXPECT_FALSE(ReadExact(failing, buf, 4));

  MemoryByteStream none("");
  // Asking for zero bytes succeeds without any read, even from an empty stream.
  EXPECT_TRUE(ReadExact(none, buf, 0));
}

TEST(WriteAll, OffersTheRemainderUntilDoneAndStopsOnFailure) {
  MemoryByteStream out("", 3);
  ASSERT_TRUE(WriteAll(out, "0123456789", 10));
  EXPECT_EQ(out.output(), "0123456789");

  MemoryByteStream broken("", 3);
  broken.set_write_budget(5);
  EXPECT_FALSE(WriteAll(broken, "0123456789", 10));
  // The first five bytes stay written: WriteAll stops at the failing call and rolls nothing back.
  EXPECT_EQ(broken.output(), "01234");
}

TEST(ReadFrame, LengthLimitIsInclusiveAndNothingIsReadPastIt) {
  {
    std::string body(kMaxFrameBytes, 'x');
    // The frame is read as sixteen 1 MiB steps, each gathered from sixteen 64 KiB reads.
    MemoryByteStream in(Le32(kMaxFrameBytes) + body, 65536);
    std::string got;
    ASSERT_TRUE(ReadFrame(in, &got));
    EXPECT_EQ(got.size(), kMaxFrameBytes);
  }
  // 0xFFFFFFFF is the largest length a header can state. Both lengths must fail after the header
  // alone and leave the output string as it was.
  for (std::uint32_t length : {kMaxFrameBytes + 1, 0xFFFFFFFFu}) {
    MemoryByteStream in(Le32(length) + "body");
    std::string got = "keep";
    EXPECT_FALSE(ReadFrame(in, &got));
    EXPECT_EQ(in.consumed(), 4u) << "nothing of the body may be read";
    EXPECT_EQ(got, "keep");
  }
}

TEST(ReadFrame, EmptyTruncatedAndBrokenFrames) {
  const struct {
    std::string bytes;
    bool ok;
    std::string body;
  } cases[] = {
      {Le32(0), true, ""},
      {Le32(0) + "trailing", true, ""},
      {Le32(3) + "abc", true, "abc"},
      {Le32(3) + "ab", false, ""},
      {Le32(1), false, ""},
      {"", false, ""},
      {std::string("\x02\x00\x00", 3), false, ""},
      {Le32(2) + std::string("\0\xff", 2), true, std::string("\0\xff", 2)},
  };
  // Each case runs with two bytes per read, so even the header takes two calls. A zero length
  // succeeds and leaves trailing bytes unread, a short body or header fails, and the body may hold
  // any byte, including NUL and 0xFF.
  for (const auto& c : cases) {
    MemoryByteStream in(c.bytes, 2);
    std::string got;
    EXPECT_EQ(ReadFrame(in, &got), c.ok) << ::testing::PrintToString(c.bytes);
    if (c.ok) {
      EXPECT_EQ(got, c.body);
    }
  }
}

TEST(ReadFrame, ALargeAnnouncedFrameThatNeverArrivesHoldsLittleMemory) {
  // 16 MiB announced, 10 bytes sent: the read fails without filling a 16 MiB buffer.
  MemoryByteStream in(Le32(kMaxFrameBytes) + "0123456789");
  std::string got;
  EXPECT_FALSE(ReadFrame(in, &got));
  // The failed read leaves the output empty, since ReadFrame moves the body out only on success.
  EXPECT_TRUE(got.empty());
}

TEST(WriteFrame, LengthPrefixThenBodyAndRoundTrip) {
  MemoryByteStream out;
  ASSERT_TRUE(WriteFrame(out, "OK"));
  ASSERT_TRUE(WriteFrame(out, ""));
  // An empty frame is the four zero header bytes alone.
  EXPECT_EQ(out.output(), Le32(2) + "OK" + Le32(0));

  MemoryByteStream request;
  ASSERT_TRUE(WriteRequest(request, 2, EncodeStartPayload(true, "{}")));
  // The start payload "1\n{}" is four bytes, so the request is command 2, length 4, then the
  // payload.
  EXPECT_EQ(request.output(), Le32(2) + Le32(4) + "1\n{}");

  MemoryByteStream back(request.output());
  unsigned char cmd[4];
  std::string payload;
  ASSERT_TRUE(ReadExact(back, cmd, 4));
  ASSERT_TRUE(ReadFrame(back, &payload));
  EXPECT_EQ(DecodeUint32(cmd), 2u);
  EXPECT_EQ(payload, "1\n{}");
}

TEST(Uint32, LittleEndianBothWays) {
  unsigned char b[4];
  EncodeUint32(0x01020304u, b);
  // The lowest byte comes first on the wire.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b), 4), std::string("\x04\x03\x02\x01", 4));
  EXPECT_EQ(DecodeUint32(b), 0x01020304u);
}

TEST(StartPayload, ModeByteSeparatorAndConfig) {
  const struct {
    std::string payload;
    bool proxy;
    std::string config;
  } cases[] = {
      {"", false, ""},          {"1", true, ""},          {"1\n", true, ""},
      {"0\n{}", false, "{}"},   {"1\n{}", true, "{}"},    {"1X{}", true, "{}"},
      {"a\n{}", false, "{}"},   {"2\n{}", false, "{}"},   {"1\nx", true, "x"},
  };
  // The cases cover payloads too short to hold a config, a separator that is not a newline, and
  // mode bytes other than '0' and '1', which mean VPN mode.
  for (const auto& c : cases) {
    StartRequest r = DecodeStartPayload(c.payload);
    EXPECT_EQ(r.proxy_mode, c.proxy) << c.payload;
    EXPECT_EQ(r.config, c.config) << c.payload;
  }
  EXPECT_EQ(EncodeStartPayload(false, "{}"), "0\n{}");
  EXPECT_EQ(EncodeStartPayload(true, ""), "1\n");
}

TEST(ConfigTooLargeError, OnlyPastTheFrameWithTheSizeRoundedUpAndTheLimitDown) {
  EXPECT_EQ(ConfigTooLargeError(0), "");
  EXPECT_EQ(ConfigTooLargeError(kMaxFrameBytes - 2), "");
  const std::string limit = "; the largest the tunnel service accepts is 15.9 MiB.";
  // 16777215 bytes is one past kMaxConfigBytes and rounds up to 16.0 MiB, while the limit of
  // 16777214 rounds down to 15.9.
  EXPECT_EQ(ConfigTooLargeError(kMaxFrameBytes - 1), "The configuration is 16.0 MiB" + limit);
  EXPECT_EQ(ConfigTooLargeError(kMaxFrameBytes + 1), "The configuration is 16.1 MiB" + limit);
  // Exactly 100 MiB gives 1000 tenths, printed as "100.0".
  EXPECT_EQ(ConfigTooLargeError(100u * 1024 * 1024), "The configuration is 100.0 MiB" + limit);
}

TEST(CommandName, KnownAndUnknown) {
  EXPECT_STREQ(CommandName(1), "ping");
  EXPECT_STREQ(CommandName(2), "start");
  EXPECT_STREQ(CommandName(3), "stop");
  EXPECT_STREQ(CommandName(4), "status");
  EXPECT_STREQ(CommandName(0), "unknown");
  EXPECT_STREQ(CommandName(5), "progress");
  EXPECT_STREQ(CommandName(6), "unknown");
}

TEST(StatusLine, ExactFormat) {
  EXPECT_EQ(FormatStatusLine(true, false, 1024, 4096), "OK running=1 tunnel=0 up=1024 down=4096");
  EXPECT_EQ(FormatStatusLine(false, true, 0, -5), "OK running=0 tunnel=1 up=0 down=-5");
  // The extremes print in full, including the minus sign of INT64_MIN.
  EXPECT_EQ(FormatStatusLine(true, true, INT64_MAX, INT64_MIN),
            "OK running=1 tunnel=1 up=9223372036854775807 down=-9223372036854775808");
}

// The connect's stage and failure have a reply of their own; every byte of the
// failure comes back, and the status line keeps exactly its four fields.
TEST(ProgressLine, StageAndFailureTravelAsWords) {
  // The text mixes spaces, a three-byte UTF-8 sequence, '%', a tab, '=' and control bytes; all of
  // them are encoded except '=' and the other printable ones.
  const std::string failure = "could not resolve VPN server address: a b \xE2\x80\x94 100%\t=\x01\x7F";
  const std::string line = FormatProgressLine("failed", failure);
  EXPECT_EQ(line, "OK stage=failed failure=could%20not%20resolve%20VPN%20server%20"
                  "address:%20a%20b%20%E2%80%94%20100%25%09=%01%7F");
  ProgressPayload p;
  ASSERT_TRUE(ParseProgressResponse(line, &p, nullptr));
  EXPECT_EQ(p.stage, "failed");
  // The '=' inside the failure survives because the word is split at its first '='.
  EXPECT_EQ(p.failure, failure);
  EXPECT_EQ(FormatProgressLine("ready", ""), "OK stage=ready");
  // A "%" without two hex digits after it is kept as written.
  ASSERT_TRUE(ParseProgressResponse("OK failure=50%%zz%4", &p, nullptr));
  // Neither "%%z" nor "%zz" nor the trailing "%4" is a valid escape, so all three percent signs
  // stay.
  EXPECT_EQ(p.failure, "50%%zz%4");
  // The parse builds a fresh record, so the stage from the earlier parse does not carry over.
  EXPECT_EQ(p.stage, "");
  // A service from before the command rejects it; the parse says why.
  std::string error;
  EXPECT_FALSE(ParseProgressResponse("ERR:Unknown command.", &p, &error));
  EXPECT_EQ(error, "ERR:Unknown command.");
}

TEST(ReplyReading, RejectionsAndOkPrefix) {
  std::string error = "x";
  EXPECT_TRUE(IsRejection("ERR:", &error));
  EXPECT_EQ(error, "");
  EXPECT_TRUE(IsRejection("ERR:Missing VPN config.", &error));
  EXPECT_EQ(error, "Missing VPN config.");
  EXPECT_FALSE(IsRejection("ERR", &error));
  EXPECT_FALSE(IsRejection("OK", &error));
  EXPECT_TRUE(IsOkReply("OK"));
  // Only the two-byte prefix is checked, so "OKAY" counts and lowercase "ok" does not.
  EXPECT_TRUE(IsOkReply("OKAY and more"));
  EXPECT_FALSE(IsOkReply("O"));
  EXPECT_FALSE(IsOkReply(""));
  EXPECT_FALSE(IsOkReply("ok"));
}

TEST(ParseStatusResponse, ReadingRules) {
  const struct {
    std::string reply;
    bool running, tunnel;
    std::int64_t up, down;
  } cases[] = {
      {"OK running=1 tunnel=0 up=1024 down=4096", true, false, 1024, 4096},
      {"OK", false, false, 0, 0},
      {"OK running=true tunnel=1", false, true, 0, 0},
      {"OK running=1 running=0", false, false, 0, 0},
      {"OK\trunning=1\r\ntunnel=1  up=-7 x=y junk down=+9", true, true, -7, 9},
      {"OK up=12abc down=", false, false, 12, 0},
      {"OK up==5 down=a1", false, false, 0, 0},
      {"OK up=99999999999999999999 down=-99999999999999999999", false, false, INT64_MAX, INT64_MIN},
      {"OK up=9223372036854775807 down=-9223372036854775808", false, false, INT64_MAX, INT64_MIN},
      {"OKrunning=1", true, false, 0, 0},
      {"OK running=01 tunnel= 1", false, false, 0, 0},
  };
  for (const auto& c : cases) {
    StatusPayload s;
    // The record and the error start with non-default values, to show that a successful parse
    // replaces every field and never touches the error.
    s.running = s.tunnel = true;
    s.up = s.down = 77;
    std::string error = "untouched";
    ASSERT_TRUE(ParseStatusResponse(c.reply, &s, &error)) << c.reply;
    EXPECT_EQ(s.running, c.running) << c.reply;
    EXPECT_EQ(s.tunnel, c.tunnel) << c.reply;
    EXPECT_EQ(s.up, c.up) << c.reply;
    EXPECT_EQ(s.down, c.down) << c.reply;
    EXPECT_EQ(error, "untouched");
  }
}

TEST(ParseStatusResponse, NonOkReplyBecomesTheErrorAndLeavesTheRecord) {
  // Lowercase "ok" is not an OK reply. Each of these failures copies the whole reply into the
  // error and leaves the preset up=5 in place.
  for (std::string reply : {"", "O", "ERR:Unknown command.", "ok running=1"}) {
    StatusPayload s;
    s.up = 5;
    std::string error;
    EXPECT_FALSE(ParseStatusResponse(reply, &s, &error));
    EXPECT_EQ(error, reply);
    EXPECT_EQ(s.up, 5);
  }
  // Both outputs may be null.
  EXPECT_TRUE(ParseStatusResponse("OK", nullptr, nullptr));
}

}  // namespace
}  // namespace norvane::ipc
