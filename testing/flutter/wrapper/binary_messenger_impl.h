#pragma once
// The BinaryMessenger over the engine's C messenger.

#include <flutter_messenger.h>

#include <map>
#include <memory>
#include <string>

#include "flutter/binary_messenger.h"

namespace flutter {

class BinaryMessengerImpl : public BinaryMessenger {
 public:
  explicit BinaryMessengerImpl(FlutterDesktopMessengerRef core_messenger);
  // Removes this messenger's handlers from the engine.
  ~BinaryMessengerImpl() override;
  BinaryMessengerImpl(BinaryMessengerImpl const&) = delete;
  BinaryMessengerImpl& operator=(BinaryMessengerImpl const&) = delete;

  void Send(const std::string& channel, const uint8_t* message, size_t message_size,
            BinaryReply reply) const override;
  void SetMessageHandler(const std::string& channel, BinaryMessageHandler handler) override;

 private:
  // What the engine's callback gets as user data. The handler is shared so a
  // handler that replaces or removes itself keeps running to its end.
  struct Entry {
    std::shared_ptr<BinaryMessageHandler> handler;
  };

  static void ForwardToHandler(FlutterDesktopMessengerRef messenger,
                               const FlutterDesktopMessage* message, void* user_data);

  FlutterDesktopMessengerRef messenger_;
  std::map<std::string, std::unique_ptr<Entry>> handlers_;
};

}  // namespace flutter
