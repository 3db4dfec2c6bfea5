// The non-template parts of the client wrapper shared by plugins and runners:
// the messenger over the C API and the one-response guard of method results.

#include <flutter_standin.h>

#include <atomic>
#include <iostream>
#include <utility>

#include "binary_messenger_impl.h"
#include "flutter/engine_method_result.h"

namespace flutter {

BinaryMessengerImpl::BinaryMessengerImpl(FlutterDesktopMessengerRef core_messenger)
    : messenger_(core_messenger) {}

// The engine holds raw Entry pointers from handlers_ as callback user data. Clearing every
// channel's callback here keeps the engine from calling into freed entries after this object is
// gone.
BinaryMessengerImpl::~BinaryMessengerImpl() {
  for (const auto& entry : handlers_) {
    FlutterDesktopMessengerSetCallback(messenger_, entry.first.c_str(), nullptr, nullptr);
  }
}

void BinaryMessengerImpl::Send(const std::string& channel, const uint8_t* message,
                               size_t message_size, BinaryReply reply) const {
  if (!reply) {
    if (!FlutterDesktopMessengerSend(messenger_, channel.c_str(), message, message_size)) {
      std::cerr << "Message to channel " << channel << " could not be sent" << std::endl;
    }
    return;
  }
  // The reply goes on the heap so it can pass through the C API's void* user data. The callback
  // deletes it after its single call. When the send fails, no callback will come, so it is deleted
  // here instead.
  auto* held = new BinaryReply(std::move(reply));
  const bool sent = FlutterDesktopMessengerSendWithReply(
      messenger_, channel.c_str(), message, message_size,
      [](const uint8_t* data, size_t data_size, void* user_data) {
        auto* callback = static_cast<BinaryReply*>(user_data);
        (*callback)(data, data_size);
        delete callback;
      },
      held);
  if (!sent) {
    delete held;
    std::cerr << "Message to channel " << channel << " could not be sent" << std::endl;
  }
}

void BinaryMessengerImpl::SetMessageHandler(const std::string& channel,
                                            BinaryMessageHandler handler) {
  if (!handler) {
    FlutterDesktopMessengerSetCallback(messenger_, channel.c_str(), nullptr, nullptr);
    // The engine's callback is cleared before the entry is erased, so the engine never keeps a
    // pointer to a freed Entry.
    handlers_.erase(channel);
    return;
  }
  std::unique_ptr<Entry>& entry = handlers_[channel];
  // An existing Entry is reused, so its address stays the one already given to the engine and only
  // the handler inside it is replaced.
  if (!entry) entry = std::make_unique<Entry>();
  entry->handler = std::make_shared<BinaryMessageHandler>(std::move(handler));
  FlutterDesktopMessengerSetCallback(messenger_, channel.c_str(), ForwardToHandler, entry.get());
}

void BinaryMessengerImpl::ForwardToHandler(FlutterDesktopMessengerRef messenger,
                                           const FlutterDesktopMessage* message,
                                           void* user_data) {
  // The shared_ptr is copied so the handler stays alive for this call even if it replaces its own
  // channel's handler while it runs.
  std::shared_ptr<BinaryMessageHandler> handler = static_cast<Entry*>(user_data)->handler;
  // Every copy of the reply shares the handle; the first answer takes it.
  auto handle =
      std::make_shared<std::atomic<const FlutterDesktopMessageResponseHandle*>>(
          message->response_handle);
  BinaryReply reply = [messenger, handle](const uint8_t* data, size_t data_size) {
    // exchange takes the handle and leaves null in one atomic step. However many copies of the
    // reply exist, and on whatever threads, only one of them sends a response.
    const FlutterDesktopMessageResponseHandle* taken = handle->exchange(nullptr);
    if (taken == nullptr) {
      std::cerr << "A message was answered twice; the second answer was dropped" << std::endl;
      FlutterStandinReportMisuse("a message was answered twice");
      return;
    }
    FlutterDesktopMessengerSendResponse(messenger, taken, data, data_size);
  };
  (*handler)(message->message, message->message_size, std::move(reply));
}

namespace internal {

ReplyManager::ReplyManager(BinaryReply reply_handler) : reply_handler_(std::move(reply_handler)) {}

ReplyManager::~ReplyManager() {
  if (reply_handler_) {
    // Dart waits for ever for this call now.
    std::cerr << "A method result was destroyed without an answer" << std::endl;
  }
}

void ReplyManager::SendResponseData(const std::vector<uint8_t>* data) {
  if (!reply_handler_) {
    std::cerr << "A method result was answered more than once; the extra answer was dropped"
              << std::endl;
    FlutterStandinReportMisuse("a method result was answered more than once");
    return;
  }
  // The handler is moved out and set to null before it is called. Any later or reentrant answer
  // then sees it empty and is refused, and the destructor stays quiet. The explicit null is needed
  // because a moved-from std::function is left in an unspecified state.
  BinaryReply reply = std::move(reply_handler_);
  reply_handler_ = nullptr;
  if (data) {
    reply(data->data(), data->size());
  } else {
    reply(nullptr, 0);
  }
}

}  // namespace internal

}  // namespace flutter
