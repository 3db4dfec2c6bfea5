/*
 * Drives DispatchCommand and ServeRequest against a fixture controller, whose fake modes record
 * their calls, and a memory sink that collects tunnel log lines. Request and Reply build the exact
 * bytes a client sends and a server writes, so the stream tests compare whole outputs. The tables
 * cover: each command's reply and log lines; the start payload's mode byte; status and progress
 * replies; the log gates' counting; broken requests; and a payload of the maximum size.
 */
#include "service/dispatch_command.h"

#include <gtest/gtest.h>

#include "engine/log/memory_sink.h"
#include "ipc/protocol.h"
#include "testing/fakes/fake_mode_services.h"
#include "testing/streams/memory_byte_stream.h"

namespace norvane::service {
namespace {

using norvane::testing::Fixture;
using norvane::testing::MemoryByteStream;
using controller::kInvalidConfigError;
using controller::kProxyUnavailableError;
using controller::TunnelController;
using Lines = std::vector<std::string>;

// Encodes with the protocol's own writer, so these tests follow its framing rather than restating
// it.
std::string Request(std::uint32_t command, const std::string& payload) {
  MemoryByteStream s;
  ipc::WriteRequest(s, command, payload);
  return s.output();
}

std::string Reply(const std::string& text) {
  MemoryByteStream s;
  ipc::WriteFrame(s, text);
  return s.output();
}

class DispatchTest : public ::testing::Test {
 protected:
  // Takes the lines logged so far, so each check sees only what the calls before it wrote.
  std::vector<std::string> TakeHostTunnelLog() { return sink_->TakeTunnelLines(); }
  log::ScopedMemorySink sink_;
  Fixture f;
};

TEST_F(DispatchTest, RepliesAndLogLinesOfEveryCommand) {
  // Status, progress and unknown commands log nothing from DispatchCommand itself. A payload of
  // only the mode byte, or the mode byte and newline with no config, is rejected as an invalid
  // config.
  const struct {
    std::uint32_t command;
    std::string payload;
    std::string reply;
    Lines log;
  } cases[] = {
      {1, "", "OK", {"IPC ping"}},
      {2, "", "ERR:Missing VPN config.", {"IPC start (payload bytes=0)", "IPC start failed: missing config"}},
      {2, "1", "ERR:" + std::string(kInvalidConfigError),
       {"IPC start (payload bytes=1)", "IPC start failed: " + std::string(kInvalidConfigError)}},
      {2, "1\n", "ERR:" + std::string(kInvalidConfigError),
       {"IPC start (payload bytes=2)", "IPC start failed: " + std::string(kInvalidConfigError)}},
      {2, "0\n{}", "OK", {"IPC start (payload bytes=4)", "IPC start accepted"}},
      {3, "", "OK", {"IPC stop"}},
      {4, "", "OK running=0 tunnel=0 up=11 down=22", {}},
      {5, "", "OK stage=idle", {}},
      {0, "", "ERR:Unknown command.", {}},
      {6, "ignored", "ERR:Unknown command.", {}},
  };
  for (const auto& c : cases) {
    std::string reply;
    EXPECT_TRUE(DispatchCommand(f.controller, c.command, c.payload, reply));
    EXPECT_EQ(reply, c.reply) << c.command << " " << c.payload;
    EXPECT_EQ(TakeHostTunnelLog(), c.log) << c.command << " " << c.payload;
    // Stopping after each case keeps a started session from leaking into the next case's replies
    // and log.
    f.controller.Stop();
  }
}

TEST_F(DispatchTest, StartModesAndFailureTexts) {
  std::string reply;
  // The first start runs in VPN mode and the second in proxy mode, so the VPN session is stopped
  // before the proxy one starts.
  DispatchCommand(f.controller, 2, "A\n{\"x\":1}", reply);  // any byte but '1' is VPN mode
  DispatchCommand(f.controller, 2, "1\r[]", reply);         // byte 1 is skipped whatever it is
  EXPECT_EQ(f.calls.log,
            (Lines{"vpn.Start {\"x\":1}", "vpn.Stop", "proxy.Start []"}));

  // An error text from the mode is passed through unchanged after ERR:.
  f.vpn->start_error = "xray.exe not found.";
  DispatchCommand(f.controller, 2, "0\n{}", reply);
  EXPECT_EQ(reply, "ERR:xray.exe not found.");

  // A controller constructed with two nulls answers a proxy start with kProxyUnavailableError.
  TunnelController proxy_only(nullptr, nullptr);
  DispatchCommand(proxy_only, 2, "1\n{}", reply);
  EXPECT_EQ(reply, "ERR:" + std::string(kProxyUnavailableError));
}

TEST_F(DispatchTest, StopStopsThenCleansUpAndStatusReflectsTheController) {
  std::string reply;
  DispatchCommand(f.controller, 2, "0\n{}", reply);
  // Status follows the fake: running once started, tunnel only once tunnel_ready is set. Progress
  // names the stage as a word.
  f.vpn->progress = {vpn::ConnectStage::kRoutes, {}};
  DispatchCommand(f.controller, 4, "", reply);
  EXPECT_EQ(reply, "OK running=1 tunnel=0 up=11 down=22");
  DispatchCommand(f.controller, 5, "", reply);
  EXPECT_EQ(reply, "OK stage=routes");
  f.vpn->tunnel_ready = true;
  f.vpn->progress = {vpn::ConnectStage::kReady, {}};
  DispatchCommand(f.controller, 4, "", reply);
  EXPECT_EQ(reply, "OK running=1 tunnel=1 up=11 down=22");
  DispatchCommand(f.controller, 3, "", reply);
  EXPECT_EQ(f.calls.log, (Lines{"vpn.Start {}", "vpn.Stop", "vpn.ForceCleanup"}));
  f.vpn->tunnel_ready = false;
  // A failure's reason travels percent-encoded (spaces and non-ASCII bytes).
  f.vpn->progress = {vpn::ConnectStage::kFailed, "server bypass incomplete \xE2\x80\x94 100% off"};
  DispatchCommand(f.controller, 5, "", reply);
  EXPECT_EQ(reply, "OK stage=failed failure=server%20bypass%20incomplete%20%E2%80%94%20100%25%20off");
}

TEST_F(DispatchTest, ServeRequestReadsDispatchesAndReplies) {
  // One ping logs the received line first, then the command's own line.
  MemoryByteStream s(Request(1, ""), 3);
  EXPECT_EQ(ServeRequest(s, f.controller), ServeOutcome::kReplied);
  EXPECT_EQ(s.output(), Reply("OK"));
  EXPECT_EQ(TakeHostTunnelLog(), (Lines{"IPC server command 1 received", "IPC ping"}));

  MemoryByteStream status(Request(4, ""));
  ServeRequest(status, f.controller);
  // Without a QuietLog, a status request logs only its received line, with no state attached.
  EXPECT_EQ(TakeHostTunnelLog(), (Lines{"IPC server command 4 received"}));

  // The largest command number is still read, logged in decimal and answered as unknown.
  MemoryByteStream unknown(Request(0xFFFFFFFFu, "abc"));
  ServeRequest(unknown, f.controller);
  EXPECT_EQ(unknown.output(), Reply("ERR:Unknown command."));
  EXPECT_EQ(TakeHostTunnelLog(), (Lines{"IPC server command 4294967295 received"}));
}

// The clock is a lambda over now, so time advances one second per poll without waiting. For
// example, after the connected line at +0, the next 59 polls are swallowed and the line at +60 s
// reports them.
TEST(RepeatLogGate, PassesChangesAndOtherwiseOnceAMinuteWithACount) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  ipc::RepeatLogGate gate(ipc::RepeatLogGate::Repeat::kHeartbeat, [&] { return now; });
  std::vector<std::string> lines;
  auto poll = [&](bool running, bool tunnel, int seconds) {
    for (int i = 0; i < seconds; ++i) {
      if (auto line = gate.Line("IPC server command 4 received", ipc::StatusState(running, tunnel))) {
        lines.push_back(*line);
      }
      now += std::chrono::seconds(1);
    }
  };
  poll(false, false, 3);  // first answer, then the same
  poll(true, false, 2);   // connecting
  poll(true, true, 150);  // an idle connected session: at +0, +60 s, +120 s
  poll(false, false, 1);
  EXPECT_EQ(lines, (Lines{"IPC server command 4 received (running=0 tunnel=0)",
                          "IPC server command 4 received (running=1 tunnel=0; 2 more since the last line)",
                          "IPC server command 4 received (running=1 tunnel=1; 1 more since the last line)",
                          "IPC server command 4 received (running=1 tunnel=1; 59 more since the last line)",
                          "IPC server command 4 received (running=1 tunnel=1; 59 more since the last line)",
                          "IPC server command 4 received (running=0 tunnel=0; 29 more since the last line)"}));

  // Changes only: the heartbeats are left out, the counts still add up.
  ipc::RepeatLogGate changes(ipc::RepeatLogGate::Repeat::kChangesOnly, [&] { return now; });
  // With changes only, the first Pass yields a line and the 199 identical states after it yield
  // nothing. The next change then reports all 199.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(changes.Pass("a").has_value() == (i == 0));
  EXPECT_EQ(changes.Line("x", "b"), "x (b; 199 more since the last line)");
}

TEST_F(DispatchTest, GatedStatusRequestsAnswerAsBeforeAndLogThroughTheGate) {
  // One QuietLog serves both kinds of request, so three rounds of unchanged answers log one line
  // per kind.
  QuietLog gate;
  // Status and progress polls in turn, as norvanectl makes them: each has its gate.
  for (int i = 0; i < 3; ++i) {
    MemoryByteStream status(Request(4, ""));
    EXPECT_EQ(ServeRequest(status, f.controller, &gate), ServeOutcome::kReplied);
    EXPECT_EQ(status.output(), Reply("OK running=0 tunnel=0 up=11 down=22"));
    MemoryByteStream progress(Request(5, ""));
    EXPECT_EQ(ServeRequest(progress, f.controller, &gate), ServeOutcome::kReplied);
    EXPECT_EQ(progress.output(), Reply("OK stage=idle"));
  }
  EXPECT_EQ(TakeHostTunnelLog(), (Lines{"IPC server command 4 received (running=0 tunnel=0)",
                                        "IPC server command 5 received (stage=idle)"}));
  // Other commands, and a status request without its frame, log as ever.
  MemoryByteStream ping(Request(1, ""));
  ServeRequest(ping, f.controller, &gate);
  MemoryByteStream broken(std::string("\x04\x00\x00\x00", 4));
  // With no answer to gate on, the plain received line is written and nothing is sent.
  EXPECT_EQ(ServeRequest(broken, f.controller, &gate), ServeOutcome::kNoReply);
  EXPECT_EQ(TakeHostTunnelLog(), (Lines{"IPC server command 1 received", "IPC ping", "IPC server command 4 received"}));
}

// Too few command bytes end a request silently. A readable command followed by a broken or
// too-long frame logs only its arrival. No case reaches the controller, as the empty call log
// confirms.
TEST_F(DispatchTest, BrokenRequestsGetNoReply) {
  const struct {
    std::string bytes;
    ServeOutcome outcome;
    Lines log;
  } cases[] = {
      {"", ServeOutcome::kNoCommand, {}},
      {std::string("\x01\x00", 2), ServeOutcome::kNoCommand, {}},
      {std::string("\x01\x00\x00\x00", 4), ServeOutcome::kNoReply, {"IPC server command 1 received"}},
      {std::string("\x02\x00\x00\x00\x05\x00\x00\x00" "0\n{", 11), ServeOutcome::kNoReply,
       {"IPC server command 2 received"}},
      {std::string("\x02\x00\x00\x00\x01\x00\x00\x01", 8), ServeOutcome::kNoReply,
       {"IPC server command 2 received"}},
  };
  for (const auto& c : cases) {
    MemoryByteStream s(c.bytes);
    EXPECT_EQ(ServeRequest(s, f.controller), c.outcome);
    EXPECT_EQ(s.output(), "");
    EXPECT_EQ(TakeHostTunnelLog(), c.log);
  }
  EXPECT_TRUE(f.calls.log.empty());
}

TEST_F(DispatchTest, APayloadOfExactlyTheLimitIsServed) {
  // A payload exactly kMaxFrameBytes long is served: a mode byte '0', a skipped byte, then a
  // config starting with '{' and padded with spaces.
  std::string payload(ipc::kMaxFrameBytes, ' ');
  payload[0] = '0';
  payload[2] = '{';
  MemoryByteStream s(Request(2, payload), 1 << 16);
  EXPECT_EQ(ServeRequest(s, f.controller), ServeOutcome::kReplied);
  EXPECT_EQ(s.output(), Reply("OK"));
}

}  // namespace
}  // namespace norvane::service
