#pragma once
// The byte streams the codecs use: a reader over a caller's buffer that notes
// when a message ends too early, and a writer that appends to a vector.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "flutter/byte_streams.h"

namespace flutter {

class ByteBufferStreamReader : public ByteStreamReader {
 public:
  ByteBufferStreamReader(const uint8_t* bytes, size_t size) : bytes_(bytes), size_(size) {}

  uint8_t ReadByte() override {
    if (location_ >= size_) {
      failed_ = true;
      return 0;
    }
    return bytes_[location_++];
  }

  // A read past the end yields zeros and marks the stream failed.
  void ReadBytes(uint8_t* buffer, size_t length) override {
    if (length > Remaining()) {
      failed_ = true;
      std::memset(buffer, 0, length);
      location_ = size_;
      return;
    }
    if (length > 0) std::memcpy(buffer, bytes_ + location_, length);
    location_ += length;
  }

  void ReadAlignment(uint8_t alignment) override {
    const size_t mod = alignment == 0 ? 0 : location_ % alignment;
    if (mod == 0) return;
    const size_t skip = alignment - mod;
    if (skip > Remaining()) {
      failed_ = true;
      location_ = size_;
      return;
    }
    location_ += skip;
  }

  size_t Remaining() const { return size_ - location_; }
  bool AtEnd() const { return location_ == size_; }
  bool failed() const { return failed_; }
  void MarkFailed() { failed_ = true; }

 private:
  const uint8_t* bytes_;
  size_t size_;
  size_t location_ = 0;
  bool failed_ = false;
};

class ByteBufferStreamWriter : public ByteStreamWriter {
 public:
  explicit ByteBufferStreamWriter(std::vector<uint8_t>* buffer) : buffer_(buffer) {}

  void WriteByte(uint8_t byte) override { buffer_->push_back(byte); }

  void WriteBytes(const uint8_t* bytes, size_t length) override {
    if (length > 0) buffer_->insert(buffer_->end(), bytes, bytes + length);
  }

  void WriteAlignment(uint8_t alignment) override {
    const size_t mod = alignment == 0 ? 0 : buffer_->size() % alignment;
    if (mod != 0) buffer_->insert(buffer_->end(), alignment - mod, 0);
  }

 private:
  std::vector<uint8_t>* buffer_;
};

}  // namespace flutter
