#pragma once
// A named channel of events from the platform side to Dart. Dart calls
// "listen" and "cancel" on it; the stream handler answers them and sends the
// events through the sink it was given.

#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "binary_messenger.h"
#include "event_sink.h"
#include "event_stream_handler.h"
#include "method_codec.h"

namespace flutter {

class EncodableValue;

template <typename T = EncodableValue>
class EventChannel {
 public:
  // |messenger| and |codec| must outlive the channel, its handler and its sinks.
  EventChannel(BinaryMessenger* messenger, const std::string& name, const MethodCodec<T>* codec)
      : messenger_(messenger), name_(name), codec_(codec) {}
  ~EventChannel() = default;
  EventChannel(EventChannel const&) = delete;
  EventChannel& operator=(EventChannel const&) = delete;

  // Sets the stream handler; null removes it. The handler stays with the
  // messenger after the channel object is gone.
  void SetStreamHandler(std::unique_ptr<StreamHandler<T>> handler) {
    if (!handler) {
      messenger_->SetMessageHandler(name_, nullptr);
      return;
    }
    std::shared_ptr<StreamHandler<T>> shared_handler(handler.release());
    const BinaryMessenger* messenger = messenger_;
    const MethodCodec<T>* codec = codec_;
    std::string channel = name_;
    // Shared by every copy of the message handler.
    auto listening = std::make_shared<bool>(false);
    BinaryMessageHandler binary_handler = [shared_handler, messenger, codec, channel, listening](
                                              const uint8_t* message, size_t message_size,
                                              BinaryReply reply) {
      std::unique_ptr<MethodCall<T>> call = codec->DecodeMethodCall(message, message_size);
      if (!call) {
        std::cerr << "Unable to decode a stream request on channel " << channel << std::endl;
        reply(nullptr, 0);
        return;
      }
      std::unique_ptr<std::vector<uint8_t>> response;
      if (call->method_name() == "listen") {
        // A second listen restarts the stream: the old one is cancelled first.
        if (*listening) {
          std::unique_ptr<StreamHandlerError<T>> error = shared_handler->OnCancel(nullptr);
          if (error) {
            std::cerr << "Cancelling the earlier stream on " << channel
                      << " failed: " << error->error_message << std::endl;
          }
          *listening = false;
        }
        auto sink = std::make_unique<Sink>(messenger, channel, codec);
        std::unique_ptr<StreamHandlerError<T>> error =
            shared_handler->OnListen(call->arguments(), std::move(sink));
        if (error) {
          response = codec->EncodeErrorEnvelope(error->error_code, error->error_message,
                                                error->error_details.get());
        } else {
          *listening = true;
          response = codec->EncodeSuccessEnvelope();
        }
      } else if (call->method_name() == "cancel") {
        if (*listening) {
          std::unique_ptr<StreamHandlerError<T>> error =
              shared_handler->OnCancel(call->arguments());
          response = error ? codec->EncodeErrorEnvelope(error->error_code, error->error_message,
                                                        error->error_details.get())
                           : codec->EncodeSuccessEnvelope();
          *listening = false;
        } else {
          response = codec->EncodeErrorEnvelope("error", "No active stream to cancel");
        }
      } else {
        reply(nullptr, 0);
        return;
      }
      reply(response->data(), response->size());
    };
    messenger_->SetMessageHandler(name_, std::move(binary_handler));
  }

 private:
  class Sink : public EventSink<T> {
   public:
    Sink(const BinaryMessenger* messenger, const std::string& channel, const MethodCodec<T>* codec)
        : messenger_(messenger), channel_(channel), codec_(codec) {}

   protected:
    void SuccessInternal(const T* event = nullptr) override {
      std::unique_ptr<std::vector<uint8_t>> message = codec_->EncodeSuccessEnvelope(event);
      messenger_->Send(channel_, message->data(), message->size());
    }
    void ErrorInternal(const std::string& error_code, const std::string& error_message,
                       const T* error_details) override {
      std::unique_ptr<std::vector<uint8_t>> message =
          codec_->EncodeErrorEnvelope(error_code, error_message, error_details);
      messenger_->Send(channel_, message->data(), message->size());
    }
    // The end of the stream is an empty message.
    void EndOfStreamInternal() override { messenger_->Send(channel_, nullptr, 0); }

   private:
    const BinaryMessenger* messenger_;
    std::string channel_;
    const MethodCodec<T>* codec_;
  };

  BinaryMessenger* messenger_;
  std::string name_;
  const MethodCodec<T>* codec_;
};

}  // namespace flutter
