#pragma once
// The Dart side of a test app: calls methods and listens to event channels the
// way Dart code does, through the stand-in engine, with the standard codec.
// Every reply and event records the platform-side thread it came from.

#include <flutter/encodable_value.h>
#include <flutter_standin.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace norvane::flutter_standin {

constexpr std::chrono::milliseconds kDefaultTimeout{15000};

struct Origin {
  uint32_t thread_id = 0;
  bool on_platform_thread = false;
};

struct Reply {
  enum class Kind {
    kSuccess,
    kError,
    kNotImplemented,
    kDropped,      // the engine shut down before an answer came
    kUndecodable,  // the answer was not a valid envelope
    kTimedOut,     // no answer within the wait
  };
  Kind kind = Kind::kTimedOut;
  flutter::EncodableValue value;  // kSuccess
  std::string error_code;         // kError
  std::string error_message;
  flutter::EncodableValue error_details;
  Origin origin;
};

struct Event {
  enum class Kind { kSuccess, kError, kEndOfStream, kUndecodable };
  Kind kind = Kind::kUndecodable;
  flutter::EncodableValue value;
  std::string error_code;
  std::string error_message;
  flutter::EncodableValue error_details;
  Origin origin;
};

std::ostream& operator<<(std::ostream& out, Reply::Kind kind);
std::ostream& operator<<(std::ostream& out, Event::Kind kind);

// A readable form of a value, for test messages: 1, 2L, 1.5, "text", [..], {k: v}.
std::string Describe(const flutter::EncodableValue& value);

// A reply that may still come.
class PendingReply {
 public:
  struct State;
  explicit PendingReply(std::shared_ptr<State> state) : state_(std::move(state)) {}

  // The reply once it came; a reply of kind kTimedOut when none came in time.
  Reply Wait(std::chrono::milliseconds timeout = kDefaultTimeout) const;
  bool Arrived() const;

 private:
  std::shared_ptr<State> state_;
};

class DartSide {
 public:
  // One per process, created before the engine runs and destroyed after it
  // shut down: it receives everything the platform side sends to Dart.
  DartSide();
  ~DartSide();
  DartSide(DartSide const&) = delete;
  DartSide& operator=(DartSide const&) = delete;

  PendingReply InvokeMethod(const std::string& channel, const std::string& method,
                            const flutter::EncodableValue& arguments = flutter::EncodableValue());

  // InvokeMethod, then Wait.
  Reply Call(const std::string& channel, const std::string& method,
             const flutter::EncodableValue& arguments = flutter::EncodableValue(),
             std::chrono::milliseconds timeout = kDefaultTimeout);

  // What Dart's event channel sends when a stream is listened to and cancelled.
  Reply Listen(const std::string& channel,
               const flutter::EncodableValue& arguments = flutter::EncodableValue());
  Reply Cancel(const std::string& channel,
               const flutter::EncodableValue& arguments = flutter::EncodableValue());

  // The oldest message on |channel| not taken yet, read as an event envelope.
  std::optional<Event> NextEvent(const std::string& channel,
                                 std::chrono::milliseconds timeout = kDefaultTimeout);
  size_t QueuedEvents(const std::string& channel) const;

  // What the engine and the client wrapper reported as misuse so far.
  std::vector<std::string> Misuses() const;

  // The running engine's platform thread (0 when none runs).
  uint32_t platform_thread_id() const;

 private:
  struct Received {
    std::vector<uint8_t> bytes;
    Origin origin;
  };

  static void OnMessage(const char* channel, const uint8_t* data, size_t size,
                        const FlutterStandinOrigin* origin, void* user_data);
  static void OnMisuse(const char* what, void* user_data);

  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::map<std::string, std::deque<Received>> messages_;
  std::vector<std::string> misuses_;
};

}  // namespace norvane::flutter_standin

namespace flutter {
// Lets GoogleTest print values in failure messages.
inline void PrintTo(const EncodableValue& value, std::ostream* out) {
  *out << norvane::flutter_standin::Describe(value);
}
}  // namespace flutter
