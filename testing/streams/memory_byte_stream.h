#pragma once
// An in-memory ByteStream for protocol tests: serves scripted input in chunks of
// at most `max_chunk` bytes, records output, and can fail on demand.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "ipc/byte_stream.h"

namespace norvane::testing {

class MemoryByteStream : public ipc::ByteStream {
 public:
  explicit MemoryByteStream(std::string input = {}, std::uint32_t max_chunk = 0xFFFFFFFFu)
      : input_(std::move(input)), max_chunk_(max_chunk) {}

  bool Read(void* buffer, std::uint32_t size, std::uint32_t* read) override {
    *read = 0;
    ++reads_;
    if (fail_reads_) return false;
    const std::size_t n = std::min<std::size_t>({size, max_chunk_, input_.size() - pos_});
    std::memcpy(buffer, input_.data() + pos_, n);
    pos_ += n;
    *read = static_cast<std::uint32_t>(n);
    return true;
  }

  bool Write(const void* data, std::uint32_t size, std::uint32_t* written) override {
    *written = 0;
    if (write_budget_ == 0) return false;
    const std::size_t n = std::min<std::size_t>({size, max_chunk_, write_budget_});
    output_.append(static_cast<const char*>(data), n);
    write_budget_ -= n;
    *written = static_cast<std::uint32_t>(n);
    return true;
  }

  const std::string& output() const { return output_; }
  std::size_t consumed() const { return pos_; }
  int reads() const { return reads_; }
  void set_fail_reads(bool fail) { fail_reads_ = fail; }
  // Writes succeed for this many bytes in all, then fail.
  void set_write_budget(std::size_t bytes) { write_budget_ = bytes; }

 private:
  std::string input_;
  std::size_t pos_ = 0;
  std::uint32_t max_chunk_;
  std::string output_;
  bool fail_reads_ = false;
  std::size_t write_budget_ = static_cast<std::size_t>(-1);
  int reads_ = 0;
};

}  // namespace norvane::testing
