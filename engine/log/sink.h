#pragma once
// Where the engine's messages go. Three outlets, as the two programs have them:
// the tunnel log (time-stamped lines in the shared file), the standard error
// stream (progress lines, and child output passed on in chunks without added line
// ends) and the plugin's console (standard output and the debugger).
//
// How code reaches a sink: functions and objects that already take their
// collaborators take the sink too (a reference when it is used only during the
// call, a pointer in a dependency bundle). Code without such a seam (the command
// runner, the output forwarders, the adapter holder, route diagnostics, the
// controller, the service's request handling) writes to the process-wide sink.
// Those lines come from many threads, detached forwarders among them, and from deep
// inside free functions that both programs share; threading a sink through each of
// them would change most of the engine's signatures for no gain, since a test can
// replace the process-wide sink for a scope. The process-wide sink is the
// platform's own unless a program or a test installs another.

#include <memory>
#include <string_view>
#include <utility>

namespace norvane::log {

// Every method may be called from any thread at any time.
class Sink {
 public:
  virtual ~Sink() = default;
  // One tunnel-log message; the sink adds the time stamp and the line end.
  virtual void WriteTunnelLine(std::string_view message) = 0;
  // Text for the standard error stream, exactly as given.
  virtual void WriteError(std::string_view text) = 0;
  // Text for the plugin's console (standard output and the debugger), as given.
  virtual void WriteOutput(std::string_view text) = 0;

  // `line` and a line end in one write, so lines of other threads cannot split it.
  void WriteErrorLine(std::string_view line);
};

// Drops everything (benchmarks, fuzz targets, output nobody reads).
class NullSink final : public Sink {
 public:
  void WriteTunnelLine(std::string_view) override {}
  void WriteError(std::string_view) override {}
  void WriteOutput(std::string_view) override {}
};

// The process-wide sink; never null. Each write through it holds its own reference,
// so a sink replaced meanwhile stays alive until that write is done.
std::shared_ptr<Sink> Current();

// Makes `sink` the process-wide sink (null: the platform's own) and returns the
// one it replaces (null when that was the platform's own, not yet created).
std::shared_ptr<Sink> Install(std::shared_ptr<Sink> sink);

// The platform's own sink: on Windows the tunnel log file and the real streams;
// elsewhere the real streams only (there is no tunnel log file off Windows).
std::shared_ptr<Sink> MakePlatformSink();

// Installs a sink for its own lifetime and then puts the previous one back.
class ScopedSink {
 public:
  explicit ScopedSink(std::shared_ptr<Sink> sink) : previous_(Install(std::move(sink))) {}
  ~ScopedSink() { Install(std::move(previous_)); }
  ScopedSink(const ScopedSink&) = delete;
  ScopedSink& operator=(const ScopedSink&) = delete;

 private:
  std::shared_ptr<Sink> previous_;
};

}  // namespace norvane::log
