#pragma once
// The Windows sink: tunnel-log lines into the shared file, the rest to the real
// standard streams and the debugger.

#include "engine/log/standard_streams.h"

#include <string_view>

namespace norvane::log {

class FileSink final : public StandardStreamsSink {
 public:
  // Appends one time-stamped line to the tunnel log, rotating it first when it has
  // grown past the limit. Holds one process-wide mutex for the whole call, shared
  // by every FileSink, so rotation and append are atomic within the process.
  void WriteTunnelLine(std::string_view message) override;
  // Standard output, then the debugger.
  void WriteOutput(std::string_view text) override;
};

}  // namespace norvane::log
