#pragma once
// The real standard streams as a sink. Tunnel-log lines are dropped: off Windows
// there is no tunnel log file, and on Windows FileSink adds it.

#include "engine/log/sink.h"

#include <string_view>

namespace norvane::log {

class StandardStreamsSink : public Sink {
 public:
  void WriteTunnelLine(std::string_view) override {}
  // One write and a flush per call, so text of concurrent writers does not mix.
  void WriteError(std::string_view text) override;
  void WriteOutput(std::string_view text) override;
};

}  // namespace norvane::log
