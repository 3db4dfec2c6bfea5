/*
 * Plays the Dart end of a platform-channel test harness through the FlutterStandin C API: it sends
 * encoded method calls, queues incoming messages per channel and records misuse reports.
 * InvokeMethod encodes a call with the standard codec and gives the send call a heap-held shared
 * pointer; the reply callback fills a shared State that PendingReply waits on. Incoming messages
 * wait in per-channel queues under mutex_ and wake NextEvent, which decodes each into an Event and
 * reports an empty payload as end of stream. The constructor registers both static handlers with
 * this as user data, and the destructor clears them. Describe and the stream operators turn values
 * and kinds into text for test output.
 */
#include "dart_side.h"

#include <flutter/method_result_functions.h>
#include <flutter/standard_method_codec.h>
#include <flutter_standin.h>

#include <condition_variable>
#include <sstream>
#include <type_traits>
#include <utility>
#include <variant>

namespace norvane::flutter_standin {
namespace {

// Every encode and decode in this file goes through this shared singleton codec.
const flutter::StandardMethodCodec& Codec() { return flutter::StandardMethodCodec::GetInstance(); }

// Decodes a response envelope; empty data is not implemented.
Reply DecodeReply(const uint8_t* data, size_t size) {
  Reply reply;
  // The three callbacks capture reply by reference, which works because the codec calls one of
  // them during DecodeAndProcessResponseEnvelope, before this function returns.
  flutter::MethodResultFunctions<> result(
      [&reply](const flutter::EncodableValue* value) {
        reply.kind = Reply::Kind::kSuccess;
        // A null value is a success with no payload, so reply.value keeps its default.
        if (value) reply.value = *value;
      },
      [&reply](const std::string& code, const std::string& message,
               const flutter::EncodableValue* details) {
        reply.kind = Reply::Kind::kError;
        reply.error_code = code;
        reply.error_message = message;
        if (details) reply.error_details = *details;
      },
      [&reply] { reply.kind = Reply::Kind::kNotImplemented; });
  // A false return means the bytes were not a valid envelope, and kUndecodable overrides any kind
  // set above.
  if (!Codec().DecodeAndProcessResponseEnvelope(data, size, &result)) {
    reply.kind = Reply::Kind::kUndecodable;
  }
  return reply;
}

}  // namespace

// Shared by the waiting PendingReply and the reply callback, so whichever finishes last frees it;
// reply is written once under mutex, then arrived is notified.
struct PendingReply::State {
  std::mutex mutex;
  std::condition_variable arrived;
  std::optional<Reply> reply;
};

Reply PendingReply::Wait(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(state_->mutex);
  // The predicate handles spurious wakeups and a reply stored before Wait began, such as the
  // kDropped set synchronously in InvokeMethod.
  state_->arrived.wait_for(lock, timeout, [this] { return state_->reply.has_value(); });
  if (state_->reply) return *state_->reply;
  // On timeout this returns a default-constructed Reply, whose kind comes from its declaration.
  return Reply{};
}

bool PendingReply::Arrived() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->reply.has_value();
}

DartSide::DartSide() {
  // Both handlers get this as user_data, which is how the static callbacks reach this object's
  // queues.
  FlutterStandinDartSetHandler(&DartSide::OnMessage, this);
  FlutterStandinSetMisuseHandler(&DartSide::OnMisuse, this);
}

DartSide::~DartSide() {
  // Clearing the handlers stops later messages and misuse reports from reaching a destroyed
  // object.
  FlutterStandinDartSetHandler(nullptr, nullptr);
  FlutterStandinSetMisuseHandler(nullptr, nullptr);
}

PendingReply DartSide::InvokeMethod(const std::string& channel, const std::string& method,
                                    const flutter::EncodableValue& arguments) {
  auto state = std::make_shared<PendingReply::State>();
  flutter::MethodCall<> call(method, std::make_unique<flutter::EncodableValue>(arguments));
  std::unique_ptr<std::vector<uint8_t>> message = Codec().EncodeMethodCall(call);
  // The engine calls the reply function exactly once; it owns this until then.
  auto* held = new std::shared_ptr<PendingReply::State>(state);
  // The lambda captures nothing, so it converts to a plain function pointer for the C API; its
  // only context is user_data.
  const auto on_reply = [](const uint8_t* data, size_t size, const FlutterStandinOrigin* origin,
                           void* user_data) {
    // Takes over the heap shared_ptr so it is deleted on return, dropping the callback's reference
    // to the state.
    std::unique_ptr<std::shared_ptr<PendingReply::State>> owned(
        static_cast<std::shared_ptr<PendingReply::State>*>(user_data));
    Reply reply;
    // A dropped message has no response, so data is not decoded and no origin is recorded.
    if (origin->dropped) {
      reply.kind = Reply::Kind::kDropped;
    } else {
      reply = DecodeReply(data, size);
      reply.origin = {origin->thread_id, origin->on_platform_thread};
    }
    PendingReply::State& target = **owned;
    {
      std::lock_guard<std::mutex> lock(target.mutex);
      target.reply = std::move(reply);
    }
    // Notifying after the lock is released lets the woken waiter take the mutex at once.
    target.arrived.notify_all();
  };
  // held is deleted here, so this relies on a failed send never invoking on_reply.
  if (!FlutterStandinDartSend(channel.c_str(), message->data(), message->size(), on_reply, held)) {
    delete held;
    Reply dropped;
    dropped.kind = Reply::Kind::kDropped;
    std::lock_guard<std::mutex> lock(state->mutex);
    state->reply = std::move(dropped);
  }
  return PendingReply(state);
}

Reply DartSide::Call(const std::string& channel, const std::string& method,
                     const flutter::EncodableValue& arguments, std::chrono::milliseconds timeout) {
  // The temporary PendingReply keeps the state alive while this thread blocks for up to timeout.
  return InvokeMethod(channel, method, arguments).Wait(timeout);
}

Reply DartSide::Listen(const std::string& channel, const flutter::EncodableValue& arguments) {
  // Uses Call's default timeout.
  return Call(channel, "listen", arguments);
}

Reply DartSide::Cancel(const std::string& channel, const flutter::EncodableValue& arguments) {
  return Call(channel, "cancel", arguments);
}

std::optional<Event> DartSide::NextEvent(const std::string& channel,
                                         std::chrono::milliseconds timeout) {
  Received received;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // Messages for other channels also wake this wait, but the predicate keeps it waiting until
    // this channel's queue is non-empty.
    const bool any = arrived_.wait_for(lock, timeout, [&] {
      auto found = messages_.find(channel);
      return found != messages_.end() && !found->second.empty();
    });
    if (!any) return std::nullopt;
    // operator[] cannot create an entry here because the predicate proved the queue exists.
    std::deque<Received>& queue = messages_[channel];
    received = std::move(queue.front());
    queue.pop_front();
  }
  Event event;
  event.origin = received.origin;
  // OnMessage stores null or zero-length data as empty bytes, which is read here as the end of the
  // stream.
  if (received.bytes.empty()) {
    event.kind = Event::Kind::kEndOfStream;
    return event;
  }
  // Decoding runs after the lock is released, so slow decoding never blocks OnMessage.
  const Reply decoded = DecodeReply(received.bytes.data(), received.bytes.size());
  switch (decoded.kind) {
    case Reply::Kind::kSuccess:
      event.kind = Event::Kind::kSuccess;
      event.value = decoded.value;
      break;
    case Reply::Kind::kError:
      event.kind = Event::Kind::kError;
      event.error_code = decoded.error_code;
      event.error_message = decoded.error_message;
      event.error_details = decoded.error_details;
      break;
    // Any other decoded kind, including not implemented, is reported as undecodable.
    default:
      event.kind = Event::Kind::kUndecodable;
      break;
  }
  return event;
}

size_t DartSide::QueuedEvents(const std::string& channel) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = messages_.find(channel);
  // find is used rather than operator[], so asking about an unseen channel returns 0 and adds no
  // entry.
  return found == messages_.end() ? 0 : found->second.size();
}

std::vector<std::string> DartSide::Misuses() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Returns a copy, so the caller can read it without holding mutex_.
  return misuses_;
}

uint32_t DartSide::platform_thread_id() const { return FlutterStandinPlatformThreadId(); }

void DartSide::OnMessage(const char* channel, const uint8_t* data, size_t size,
                         const FlutterStandinOrigin* origin, void* user_data) {
  auto* self = static_cast<DartSide*>(user_data);
  Received received;
  // Null or empty payloads stay as empty bytes, which NextEvent reports as end of stream.
  if (data && size > 0) received.bytes.assign(data, data + size);
  received.origin = {origin->thread_id, origin->on_platform_thread};
  {
    std::lock_guard<std::mutex> lock(self->mutex_);
    // The first message on a channel creates its queue.
    self->messages_[channel].push_back(std::move(received));
  }
  self->arrived_.notify_all();
}

void DartSide::OnMisuse(const char* what, void* user_data) {
  auto* self = static_cast<DartSide*>(user_data);
  std::lock_guard<std::mutex> lock(self->mutex_);
  // The text is copied into a std::string; nothing is notified, because Misuses only polls.
  self->misuses_.push_back(what);
}

std::string Describe(const flutter::EncodableValue& value) {
  // Binding to the std::variant base lets std::visit dispatch on the held alternative.
  const flutter::EncodableValue::super& variant = value;
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          return v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, int32_t>) {
          return std::to_string(v);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          // The suffix tells int64 from int32 apart, so 5 prints as 5 and 5L respectively.
          return std::to_string(v) + "L";
        } else if constexpr (std::is_same_v<T, double>) {
          std::ostringstream text;
          text << v;
          return text.str();
        } else if constexpr (std::is_same_v<T, std::string>) {
          return "\"" + v + "\"";
        } else if constexpr (std::is_same_v<T, flutter::EncodableList>) {
          std::string text = "[";
          // Recurses per element, so a list holding 1 and "a" prints as [1, "a"].
          for (size_t i = 0; i < v.size(); ++i) text += (i ? ", " : "") + Describe(v[i]);
          return text + "]";
        } else if constexpr (std::is_same_v<T, flutter::EncodableMap>) {
          std::string text = "{";
          bool first = true;
          for (const auto& [key, element] : v) {
            text += (first ? "" : ", ") + Describe(key) + ": " + Describe(element);
            first = false;
          }
          return text + "}";
        } else if constexpr (std::is_same_v<T, flutter::CustomEncodableValue>) {
          return "<custom>";
        } else {
          std::ostringstream text;
          text << "typed[";
          for (size_t i = 0; i < v.size(); ++i) text << (i ? ", " : "") << +v[i];
          text << "]";
          return text.str();
        }
      },
      variant);
}

std::ostream& operator<<(std::ostream& out, Reply::Kind kind) {
  switch (kind) {
    case Reply::Kind::kSuccess:
      return out << "success";
    case Reply::Kind::kError:
      return out << "error";
    case Reply::Kind::kNotImplemented:
      return out << "not implemented";
    case Reply::Kind::kDropped:
      return out << "dropped";
    case Reply::Kind::kUndecodable:
      return out << "undecodable";
    case Reply::Kind::kTimedOut:
      return out << "timed out";
  }
  // Reached only for a value outside the listed enumerators.
  return out << "?";
}

std::ostream& operator<<(std::ostream& out, Event::Kind kind) {
  switch (kind) {
    case Event::Kind::kSuccess:
      return out << "success";
    case Event::Kind::kError:
      return out << "error";
    case Event::Kind::kEndOfStream:
      return out << "end of stream";
    case Event::Kind::kUndecodable:
      return out << "undecodable";
  }
  return out << "?";
}

}  // namespace norvane::flutter_standin
