/*
 * Adapts two std::function objects to the StreamHandler interface, so an event channel can be
 * given lambdas instead of a subclass. Each internal hook forwards its arguments to the matching
 * function. A function that was left empty does not crash; the hook answers with a
 * StreamHandlerError whose code is "error", which the event channel sends back to Dart as an error
 * envelope.
 */
#pragma once
// A StreamHandler made of two functions.

#include <functional>
#include <memory>
#include <utility>

#include "event_sink.h"
#include "event_stream_handler.h"

namespace flutter {

class EncodableValue;

template <typename T>
using StreamHandlerListen = std::function<std::unique_ptr<StreamHandlerError<T>>(
    const T* arguments, std::unique_ptr<EventSink<T>>&& events)>;

template <typename T>
using StreamHandlerCancel =
    std::function<std::unique_ptr<StreamHandlerError<T>>(const T* arguments)>;

template <typename T = EncodableValue>
class StreamHandlerFunctions : public StreamHandler<T> {
 public:
  StreamHandlerFunctions(StreamHandlerListen<T> on_listen, StreamHandlerCancel<T> on_cancel)
      : on_listen_(std::move(on_listen)), on_cancel_(std::move(on_cancel)) {}
  ~StreamHandlerFunctions() override = default;
  StreamHandlerFunctions(StreamHandlerFunctions const&) = delete;
  StreamHandlerFunctions& operator=(StreamHandlerFunctions const&) = delete;

 protected:
  std::unique_ptr<StreamHandlerError<T>> OnListenInternal(
      const T* arguments, std::unique_ptr<EventSink<T>>&& events) override {
    // The sink is moved on only when a listen function exists. When there is none, the rvalue
    // reference is never consumed, so the sink stays with the caller's unique_ptr and no events
    // can reach Dart.
    if (on_listen_) return on_listen_(arguments, std::move(events));
    return std::make_unique<StreamHandlerError<T>>("error", "No listen function was given",
                                                   nullptr);
  }

  std::unique_ptr<StreamHandlerError<T>> OnCancelInternal(const T* arguments) override {
    // Without a cancel function, every cancel is answered with this error. EventChannel still
    // clears its listening flag, so a later listen does not try to cancel again.
    if (on_cancel_) return on_cancel_(arguments);
    return std::make_unique<StreamHandlerError<T>>("error", "No cancel function was given",
                                                   nullptr);
  }

 private:
  StreamHandlerListen<T> on_listen_;
  StreamHandlerCancel<T> on_cancel_;
};

}  // namespace flutter
