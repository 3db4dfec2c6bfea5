#include "engine/log/memory_sink.h"

#include <utility>

namespace norvane::log {

void MemorySink::WriteTunnelLine(std::string_view message) {
  std::lock_guard<std::mutex> lock(mutex_);
  tunnel_lines_.emplace_back(message);
}

void MemorySink::WriteError(std::string_view text) {
  std::lock_guard<std::mutex> lock(mutex_);
  errors_.append(text);
}

void MemorySink::WriteOutput(std::string_view text) {
  std::lock_guard<std::mutex> lock(mutex_);
  output_.append(text);
}

std::vector<std::string> MemorySink::TunnelLines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return tunnel_lines_;
}

std::vector<std::string> MemorySink::TakeTunnelLines() {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::exchange(tunnel_lines_, {});
}

std::string MemorySink::Errors() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return errors_;
}

std::string MemorySink::TakeErrors() {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::exchange(errors_, {});
}

std::string MemorySink::Output() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return output_;
}

std::string MemorySink::TakeOutput() {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::exchange(output_, {});
}

}  // namespace norvane::log
