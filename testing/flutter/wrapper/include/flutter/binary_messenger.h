#pragma once
// Byte messages on named channels between the platform side and Dart.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace flutter {

// Answers one message; called exactly once.
typedef std::function<void(const uint8_t* reply, size_t reply_size)> BinaryReply;

// Receives one message from Dart and the means to answer it, now or later.
typedef std::function<void(const uint8_t* message, size_t message_size, BinaryReply reply)>
    BinaryMessageHandler;

class BinaryMessenger {
 public:
  virtual ~BinaryMessenger() = default;

  // Sends a message to Dart; |reply|, when given, receives Dart's answer.
  virtual void Send(const std::string& channel, const uint8_t* message, size_t message_size,
                    BinaryReply reply = nullptr) const = 0;

  // Sets the handler for messages from Dart on |channel|; null removes it.
  virtual void SetMessageHandler(const std::string& channel, BinaryMessageHandler handler) = 0;
};

}  // namespace flutter
