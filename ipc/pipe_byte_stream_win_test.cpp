// The protocol routines over a real named pipe, as the service and client use it.
#include "ipc/pipe_byte_stream_win.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <thread>

#include "engine/win32/scoped_handle.h"
#include "ipc/protocol.h"

namespace norvane::ipc {
namespace {

using win32::UniqueHandle;

// Every test creates its own pipe under this one name, and each PipePair's handles close when its
// test ends.
constexpr wchar_t kPipeName[] = L"\\\\.\\pipe\\NorvaneProtocolTest";

// One connected server/client pair of a byte-mode pipe with the service's buffers.
struct PipePair {
  PipePair() {
    // Pipe mode 0 gives a byte-type, blocking pipe, and the client opens without
    // FILE_FLAG_OVERLAPPED, so both ends suit PipeByteStream's plain blocking calls.
    server.Reset(::CreateNamedPipeW(kPipeName, PIPE_ACCESS_DUPLEX, 0, PIPE_UNLIMITED_INSTANCES,
                                    1048576, 1048576, 0, nullptr));
    EXPECT_TRUE(server);
    client.Reset(::CreateFileW(kPipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                               OPEN_EXISTING, 0, nullptr));
    EXPECT_TRUE(client);
    // The client has already connected, in which case ConnectNamedPipe returns FALSE with
    // ERROR_PIPE_CONNECTED, so that result also counts as connected.
    BOOL connected = ::ConnectNamedPipe(server.Get(), nullptr);
    EXPECT_TRUE(connected || ::GetLastError() == ERROR_PIPE_CONNECTED);
  }
  UniqueHandle server;
  UniqueHandle client;
};

TEST(PipeByteStream, RequestAndReplyRoundTrip) {
  PipePair p;
  PipeByteStream server(p.server.Get());
  PipeByteStream client(p.client.Get());
  const std::string config = "{\"outbounds\":[]}";
  // Command 2 is start; the server side then reads the command word and the payload frame
  // separately, as the service does.
  ASSERT_TRUE(WriteRequest(client, 2, EncodeStartPayload(false, config)));

  unsigned char command[4];
  std::string payload;
  ASSERT_TRUE(ReadExact(server, command, 4));
  ASSERT_TRUE(ReadFrame(server, &payload));
  EXPECT_EQ(DecodeUint32(command), 2u);
  EXPECT_EQ(DecodeStartPayload(payload).config, config);

  ASSERT_TRUE(WriteFrame(server, "OK running=1 tunnel=0 up=1024 down=4096"));
  std::string reply;
  ASSERT_TRUE(ReadFrame(client, &reply));
  StatusPayload status;
  ASSERT_TRUE(ParseStatusResponse(reply, &status, nullptr));
  EXPECT_TRUE(status.running);
  EXPECT_EQ(status.down, 4096);
}

TEST(PipeByteStream, FrameOfExactlyTheLimitCrossesThePipe) {
  PipePair p;
  PipeByteStream server(p.server.Get());
  PipeByteStream client(p.client.Get());
  const std::string body(kMaxFrameBytes, 'z');
  // The 16 MiB body is far larger than the 1 MiB pipe buffers, so a blocking write on this thread
  // would stall before the read began; the writer runs beside the reader instead.
  std::thread writer([&] { EXPECT_TRUE(WriteFrame(client, body)); });
  std::string got;
  EXPECT_TRUE(ReadFrame(server, &got));
  writer.join();
  EXPECT_EQ(got.size(), body.size());
  EXPECT_EQ(got.back(), 'z');
}

TEST(PipeByteStream, OversizedLengthIsRefusedBeforeTheBody) {
  PipePair p;
  PipeByteStream server(p.server.Get());
  PipeByteStream client(p.client.Get());
  unsigned char header[4];
  EncodeUint32(kMaxFrameBytes + 1, header);
  ASSERT_TRUE(WriteAll(client, header, 4));
  ASSERT_TRUE(WriteAll(client, "body", 4));
  std::string got;
  EXPECT_FALSE(ReadFrame(server, &got));
  // The body is still in the pipe: the reader stopped at the length.
  char rest[4];
  ASSERT_TRUE(ReadExact(server, rest, 4));
  EXPECT_EQ(std::string(rest, 4), "body");
}

TEST(PipeByteStream, PeerClosingMidFrameFailsTheRead) {
  PipePair p;
  PipeByteStream server(p.server.Get());
  {
    PipeByteStream client(p.client.Get());
    unsigned char header[4];
    // Ten bytes are announced and only three sent, so the body read runs into the closed pipe.
    EncodeUint32(10, header);
    ASSERT_TRUE(WriteAll(client, header, 4));
    ASSERT_TRUE(WriteAll(client, "abc", 3));
  }
  // The stream does not own its handle; closing the client end here is what ends the connection,
  // so the server's next read fails instead of blocking.
  p.client.Reset();
  std::string got;
  EXPECT_FALSE(ReadFrame(server, &got));
}

}  // namespace
}  // namespace norvane::ipc
