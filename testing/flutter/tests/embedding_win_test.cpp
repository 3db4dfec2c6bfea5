// The stand-in embedding driven as a Flutter app: the sample plugin is
// registered by the runner, the tests play the Dart side.

#include <flutter_standin.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <norvane_sample/sample_plugin.h>
#include <windows.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/flutter/runner/test_app.h"

namespace {

using flutter::EncodableList;
using flutter::EncodableMap;
using flutter::EncodableValue;
using norvane::flutter_runner::AddShutdownCheck;
using norvane::flutter_runner::CurrentTestApp;
using norvane::flutter_standin::DartSide;
using norvane::flutter_standin::Event;
using norvane::flutter_standin::PendingReply;
using norvane::flutter_standin::Reply;
using testing::HasSubstr;

constexpr char kMethods[] = "norvane.sample/methods";
constexpr char kEvents[] = "norvane.sample/events";
// Both ids sit in the WM_APP range. A top-level window delegate answers kAnsweredMessage: sending
// it with wParam 21 returns 42. It only logs kObservedMessage, so that message returns 0.
constexpr UINT kObservedMessage = WM_APP + 0x120;
constexpr UINT kAnsweredMessage = WM_APP + 0x121;

// These helpers read the runner's current test app on every call and keep nothing between tests.
DartSide& Dart() { return CurrentTestApp().dart; }
HWND TopLevel() { return CurrentTestApp().app.top_level; }
uint32_t PlatformThread() { return CurrentTestApp().app.platform_thread; }

// Builds a map with text keys from the listed pairs. If a key repeats, the later value replaces
// the earlier one through operator[].
EncodableValue Map(std::initializer_list<std::pair<const char*, EncodableValue>> entries) {
  EncodableMap map;
  for (const auto& [key, value] : entries) map[EncodableValue(key)] = value;
  return EncodableValue(map);
}

// Widens a window handle through intptr_t to the int64 form in which the plugin reports handles,
// so the two compare as EncodableValues.
int64_t Handle(HWND hwnd) { return static_cast<int64_t>(reinterpret_cast<intptr_t>(hwnd)); }

// Throws instead of returning a default when the value is not a map (std::get) or the key is
// absent (at). A reply of the wrong shape therefore fails the test rather than comparing against
// an empty value.
EncodableValue Member(const EncodableValue& map, const char* key) {
  return std::get<EncodableMap>(map).at(EncodableValue(key));
}

// Every test ends with no misuse reported beyond the ones it expects.
class AppTest : public testing::Test {
 protected:
  // Misuse reports build up in the shared DartSide across tests. Counting them here lets TearDown
  // judge only the reports added by this test.
  void SetUp() override { misuses_before_ = Dart().Misuses().size(); }
  void TearDown() override {
    const std::vector<std::string> all = Dart().Misuses();
    const std::vector<std::string> fresh(all.begin() + static_cast<long>(misuses_before_),
                                         all.end());
    // The sizes are asserted first so the loop below indexes expected_misuses_ within range. Each
    // report is matched in order and only by substring.
    ASSERT_EQ(fresh.size(), expected_misuses_.size()) << testing::PrintToString(fresh);
    for (size_t i = 0; i < fresh.size(); ++i) EXPECT_THAT(fresh[i], HasSubstr(expected_misuses_[i]));
  }

  // Tests set this before returning. Left empty, any misuse reported during the test fails it.
  std::vector<std::string> expected_misuses_;

 private:
  size_t misuses_before_ = 0;
};

using MethodChannelTest = AppTest;

// Each case calls one method of the sample plugin. The whole reply must match: kind, value, code,
// message and details. It must also come from the platform thread, checked by both the flag and
// the thread id.
TEST_F(MethodChannelTest, AnswersFromTheHandlerArriveAsSentAndOnThePlatformThread) {
  struct Case {
    const char* method;
    EncodableValue arguments;
    Reply::Kind kind;
    EncodableValue value;
    std::string code;
    std::string message;
    EncodableValue details;
  };
  // The nested value checks that a list holding a double, and an int64 too large for 32 bits (1 <<
  // 40 = 1099511627776), survive the trip unchanged.
  const EncodableValue nested = Map({{"list", EncodableValue(EncodableList{EncodableValue(1.5)})},
                                     {"big", EncodableValue(int64_t{1} << 40)}});
  const std::vector<Case> cases = {
      {"echo", EncodableValue(42), Reply::Kind::kSuccess, EncodableValue(42), "", "", {}},
      {"echo", nested, Reply::Kind::kSuccess, nested, "", "", {}},
      {"echo", EncodableValue(), Reply::Kind::kSuccess, EncodableValue(), "", "", {}},
      {"fail", EncodableValue("why"), Reply::Kind::kError, {}, "SAMPLE_ERROR", "it failed",
       EncodableValue("why")},
      {"failCodeOnly", EncodableValue(), Reply::Kind::kError, {}, "SAMPLE_ERROR", "", {}},
      {"noSuchMethod", EncodableValue(), Reply::Kind::kNotImplemented, {}, "", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    const Reply reply = Dart().Call(kMethods, c.method, c.arguments);
    EXPECT_EQ(reply.kind, c.kind);
    EXPECT_EQ(reply.value, c.value);
    EXPECT_EQ(reply.error_code, c.code);
    EXPECT_EQ(reply.error_message, c.message);
    EXPECT_EQ(reply.error_details, c.details);
    EXPECT_TRUE(reply.origin.on_platform_thread);
    EXPECT_EQ(reply.origin.thread_id, PlatformThread());
  }
}

TEST_F(MethodChannelTest, AnAnswerFromAnotherThreadIsRecordedWithThatThread) {
  const Reply reply = Dart().Call(kMethods, "replyFromWorker");
  ASSERT_EQ(reply.kind, Reply::Kind::kSuccess);
  EXPECT_EQ(reply.value, EncodableValue("from worker"));
  EXPECT_FALSE(reply.origin.on_platform_thread);
  EXPECT_NE(reply.origin.thread_id, PlatformThread());
}

// No plugin handles this channel, so the empty answer appears as not implemented. It is still
// produced on the platform thread.
TEST_F(MethodChannelTest, AChannelWithoutHandlerGetsTheEmptyAnswer) {
  const Reply reply = Dart().Call("norvane.sample/nobody", "anything");
  EXPECT_EQ(reply.kind, Reply::Kind::kNotImplemented);
  EXPECT_TRUE(reply.origin.on_platform_thread);
}

TEST_F(MethodChannelTest, ASecondAnswerIsDroppedAndReported) {
  const Reply reply = Dart().Call(kMethods, "replyTwice");
  EXPECT_EQ(reply.kind, Reply::Kind::kSuccess);
  EXPECT_EQ(reply.value, EncodableValue(1));
  // The second answer comes after the first reached Dart; the next call's
  // answer comes after the handler that gave both.
  ASSERT_EQ(Dart().Call(kMethods, "echo").kind, Reply::Kind::kSuccess);
  // TearDown then accepts exactly one new misuse, and it must contain this phrase.
  expected_misuses_ = {"answered more than once"};
}

using EventChannelTest = AppTest;

// The listen arguments ask for three value events, 0, 1 and 2, followed by end of stream. The
// events come from a thread other than the platform thread.
TEST_F(EventChannelTest, EventsComeInOrderFromThePluginsThreadThenTheEnd) {
  const Reply listen = Dart().Listen(kEvents, Map({{"count", EncodableValue(3)},
                                                   {"end", EncodableValue(true)}}));
  ASSERT_EQ(listen.kind, Reply::Kind::kSuccess);
  for (int i = 0; i < 3; ++i) {
    // NextEvent yields an empty optional when no event comes. The ASSERT_TRUE below guards the
    // dereference.
    const std::optional<Event> event = Dart().NextEvent(kEvents);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->kind, Event::Kind::kSuccess);
    EXPECT_EQ(event->value, EncodableValue(i));
    EXPECT_FALSE(event->origin.on_platform_thread);
  }
  const std::optional<Event> end = Dart().NextEvent(kEvents);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->kind, Event::Kind::kEndOfStream);
  // Cancel is still answered with success after the stream has ended. This also leaves no active
  // stream for ListenAndCancelErrorsReachDart.
  EXPECT_EQ(Dart().Cancel(kEvents).kind, Reply::Kind::kSuccess);
}

// With count 1 and error set, the stream sends value 0, then an error event, and does not end.
TEST_F(EventChannelTest, AnErrorEventCarriesCodeMessageAndDetails) {
  ASSERT_EQ(Dart().Listen(kEvents, Map({{"count", EncodableValue(1)},
                                        {"error", EncodableValue(true)}})).kind,
            Reply::Kind::kSuccess);
  const std::optional<Event> first = Dart().NextEvent(kEvents);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->value, EncodableValue(0));
  const std::optional<Event> error = Dart().NextEvent(kEvents);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind, Event::Kind::kError);
  EXPECT_EQ(error->error_code, "SAMPLE_STREAM_ERROR");
  EXPECT_EQ(error->error_message, "stream failed");
  EXPECT_EQ(error->error_details, EncodableValue(1));
  EXPECT_EQ(Dart().Cancel(kEvents).kind, Reply::Kind::kSuccess);
}

TEST_F(EventChannelTest, NoEventFollowsTheAnswerToCancel) {
  // A stream of 100000 events at 1 ms apart would outlast the test. Only the cancel can stop it.
  ASSERT_EQ(Dart().Listen(kEvents, Map({{"count", EncodableValue(100000)},
                                        {"intervalMs", EncodableValue(1)}})).kind,
            Reply::Kind::kSuccess);
  ASSERT_TRUE(Dart().NextEvent(kEvents));  // the stream is running
  ASSERT_EQ(Dart().Cancel(kEvents).kind, Reply::Kind::kSuccess);
  // Messages to Dart keep their order, so what was sent before the answer to
  // "cancel" is queued by now; a later round trip must find nothing new.
  const size_t queued = Dart().QueuedEvents(kEvents);
  ASSERT_EQ(Dart().Call(kMethods, "echo").kind, Reply::Kind::kSuccess);
  EXPECT_EQ(Dart().QueuedEvents(kEvents), queued);
  while (Dart().QueuedEvents(kEvents) > 0) Dart().NextEvent(kEvents);
}

// This test depends on no stream being active when it starts.
TEST_F(EventChannelTest, ListenAndCancelErrorsReachDart) {
  // Every other test cancels what it listened to.
  const Reply cancel = Dart().Cancel(kEvents);
  EXPECT_EQ(cancel.kind, Reply::Kind::kError);
  EXPECT_EQ(cancel.error_message, "No active stream to cancel");

  const EncodableValue refuse = Map({{"refuse", EncodableValue(true)}});
  const Reply refused = Dart().Listen(kEvents, refuse);
  EXPECT_EQ(refused.kind, Reply::Kind::kError);
  EXPECT_EQ(refused.error_code, "SAMPLE_REFUSED");
  // A refused listen returns its own arguments as the error details.
  EXPECT_EQ(refused.error_details, refuse);
}

using TopLevelDelegateTest = AppTest;

TEST_F(TopLevelDelegateTest, SeesTheTopLevelWindowsMessagesButNotTheViews) {
  ASSERT_EQ(Dart().Call(kMethods, "delegateLog").kind, Reply::Kind::kSuccess);  // clears it
  // A handled message's result is the window procedure's result.
  EXPECT_EQ(::SendMessageW(TopLevel(), kAnsweredMessage, 21, 0), 42);
  EXPECT_EQ(::SendMessageW(TopLevel(), kObservedMessage, 0, 0), 0);
  // The view is a child of the top-level window, but its messages reach no delegate. The plugin
  // answer is missing, so the result is 0, and the log gets no entry.
  EXPECT_EQ(::SendMessageW(CurrentTestApp().app.view, kAnsweredMessage, 21, 0), 0);
  const Reply log = Dart().Call(kMethods, "delegateLog");
  // The log lists the handled and the observed message ids as int32, in the order they were sent.
  EXPECT_EQ(log.value, EncodableValue(EncodableList{EncodableValue(int32_t{kAnsweredMessage}),
                                                    EncodableValue(int32_t{kObservedMessage})}));
}

TEST_F(TopLevelDelegateTest, AnUnregisteredDelegateSeesNothing) {
  ASSERT_EQ(Dart().Call(kMethods, "setDelegateRegistered", EncodableValue(false)).kind,
            Reply::Kind::kSuccess);
  // The result is stored and checked only after the delegate is registered again. An early ASSERT
  // exit would otherwise leave it unregistered for later tests.
  const LRESULT unhandled = ::SendMessageW(TopLevel(), kAnsweredMessage, 21, 0);
  ASSERT_EQ(Dart().Call(kMethods, "setDelegateRegistered", EncodableValue(true)).kind,
            Reply::Kind::kSuccess);
  EXPECT_EQ(unhandled, 0);
  // While unregistered the delegate logged nothing. The last line shows that registering it again
  // restores the 42 answer.
  EXPECT_EQ(Dart().Call(kMethods, "delegateLog").value, EncodableValue(EncodableList{}));
  EXPECT_EQ(::SendMessageW(TopLevel(), kAnsweredMessage, 21, 0), 42);
}

// This test and the ones after it use plain TEST, so they skip AppTest's misuse check. The plugin
// records its view's parent and root window when it is registered and again when asked.
TEST(Registration, TheViewJoinsTheTopLevelWindowOnlyAfterThePluginsAreRegistered) {
  const Reply state = Dart().Call(kMethods, "registrationState");
  ASSERT_EQ(state.kind, Reply::Kind::kSuccess);
  const int64_t top_level = Handle(TopLevel());
  EXPECT_EQ(Member(state.value, "view"), EncodableValue(Handle(CurrentTestApp().app.view)));
  // At registration: under the message-only parent, no top-level ancestor.
  EXPECT_NE(Member(state.value, "parentAtRegistration"), EncodableValue(int64_t{0}));
  EXPECT_NE(Member(state.value, "parentAtRegistration"), EncodableValue(top_level));
  EXPECT_NE(Member(state.value, "rootAtRegistration"), EncodableValue(top_level));
  // Now: a child of the runner's top-level window.
  EXPECT_EQ(Member(state.value, "parentNow"), EncodableValue(top_level));
  EXPECT_EQ(Member(state.value, "rootNow"), EncodableValue(top_level));
}

// A reply posted to the view's window waits until the app ends; kept here so
// the shutdown check can see it dropped.
std::optional<PendingReply> g_view_reply;

// The plugin posts its reply as a window message to the view. The view's procedure ignores that
// message, so the reply stays queued until the app ends.
TEST(PostedReplies, AReplyPostedToTheViewsWindowNeverArrives) {
  const Reply state = Dart().Call(kMethods, "registrationState");
  // LongValue accepts the id whether it was encoded as int32 or int64.
  const auto message = static_cast<uint32_t>(Member(state.value, "viewPostMessage").LongValue());
  const uint32_t before = FlutterStandinViewIgnoredMessageCount(message);

  // InvokeMethod returns without waiting, giving a handle that can be checked later.
  g_view_reply = Dart().InvokeMethod(kMethods, "replyViaView");
  // Once the view's window procedure has let the message go, nothing else can
  // ever run the queued reply.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  // Polls every 5 ms, for at most 15 s, until the view has ignored one more message of this id.
  while (FlutterStandinViewIgnoredMessageCount(message) == before &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Fails if the deadline passed without the view ignoring the message.
  ASSERT_GT(FlutterStandinViewIgnoredMessageCount(message), before);
  // A full round trip shows the platform thread is still serving calls, yet the posted reply has
  // not run.
  ASSERT_EQ(Dart().Call(kMethods, "echo").kind, Reply::Kind::kSuccess);
  EXPECT_FALSE(g_view_reply->Arrived());

  // The check runs at shutdown and reads the reply through the global, since the lambda captures
  // nothing. Wait(0) does not block. An empty string means the check passed; any other text
  // describes how the reply ended instead.
  AddShutdownCheck("the reply posted to the view was dropped unanswered at shutdown", [] {
    const Reply reply = g_view_reply->Wait(std::chrono::milliseconds(0));
    return reply.kind == Reply::Kind::kDropped ? std::string()
                                               : "it ended " + testing::PrintToString(reply.kind);
  });
}

// The same kind of posted reply, sent to the top-level ancestor instead, is run and answered on
// the platform thread.
TEST(PostedReplies, AReplyPostedToTheTopLevelAncestorArrivesOnThePlatformThread) {
  const Reply reply = Dart().Call(kMethods, "replyViaTopLevel");
  ASSERT_EQ(reply.kind, Reply::Kind::kSuccess);
  EXPECT_EQ(reply.value, EncodableValue("via top level"));
  EXPECT_TRUE(reply.origin.on_platform_thread);
}

TEST(Shutdown, PluginsAreDestroyedOnThePlatformThread) {
  // Zero here means the plugin has not been destroyed yet.
  EXPECT_EQ(SamplePluginDestroyedOnThread(), 0u);
  // The platform thread id is read now and captured by value. After destruction, the check
  // compares the thread that SamplePluginDestroyedOnThread reports against it.
  const uint32_t platform_thread = PlatformThread();
  AddShutdownCheck("the sample plugin was destroyed on the platform thread", [platform_thread] {
    const uint32_t thread = SamplePluginDestroyedOnThread();
    return thread == platform_thread ? std::string()
                                     : "destroyed on thread " + std::to_string(thread);
  });
}

}  // namespace
