#pragma once
// A sink that keeps everything in memory, for tests on every platform.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/log/sink.h"

namespace norvane::log {

class MemorySink final : public Sink {
 public:
  void WriteTunnelLine(std::string_view message) override;
  void WriteError(std::string_view text) override;
  void WriteOutput(std::string_view text) override;

  // What was written so far; the Take forms also forget it.
  std::vector<std::string> TunnelLines() const;
  std::vector<std::string> TakeTunnelLines();
  std::string Errors() const;
  std::string TakeErrors();
  std::string Output() const;
  std::string TakeOutput();

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> tunnel_lines_;
  std::string errors_;
  std::string output_;
};

// A fresh MemorySink installed as the process-wide sink for the holder's lifetime.
class ScopedMemorySink {
 public:
  ScopedMemorySink() : sink_(std::make_shared<MemorySink>()), scope_(sink_) {}
  MemorySink& operator*() const { return *sink_; }
  MemorySink* operator->() const { return sink_.get(); }
  const std::shared_ptr<MemorySink>& shared() const { return sink_; }

 private:
  std::shared_ptr<MemorySink> sink_;
  ScopedSink scope_;
};

}  // namespace norvane::log
