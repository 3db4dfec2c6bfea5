#include "engine/log/sink.h"

#include <mutex>
#include <string>
#include <utility>

#include "engine/log/standard_streams.h"
#include "engine/log/tunnel_log.h"
#ifdef _WIN32
#include "engine/log/file_sink_win.h"
#endif

namespace norvane::log {
namespace {

struct CurrentSlot {
  std::mutex mutex;
  std::shared_ptr<Sink> sink;
};

// Never destroyed: threads may still log while the process ends.
CurrentSlot& Slot() {
  static CurrentSlot* slot = new CurrentSlot;
  return *slot;
}

}  // namespace

void Sink::WriteErrorLine(std::string_view line) {
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line);
  text.push_back('\n');
  WriteError(text);
}

std::shared_ptr<Sink> MakePlatformSink() {
#ifdef _WIN32
  return std::make_shared<FileSink>();
#else
  return std::make_shared<StandardStreamsSink>();
#endif
}

std::shared_ptr<Sink> Current() {
  CurrentSlot& slot = Slot();
  std::lock_guard<std::mutex> lock(slot.mutex);
  if (!slot.sink) slot.sink = MakePlatformSink();
  return slot.sink;
}

std::shared_ptr<Sink> Install(std::shared_ptr<Sink> sink) {
  CurrentSlot& slot = Slot();
  std::shared_ptr<Sink> previous;
  {
    std::lock_guard<std::mutex> lock(slot.mutex);
    previous = std::exchange(slot.sink, std::move(sink));
  }
  return previous;  // released outside the lock: its destructor may do anything
}

void WriteTunnelLog(std::string_view message) { Current()->WriteTunnelLine(message); }

void LogMessage(std::string_view message) {
  const std::shared_ptr<Sink> sink = Current();
  std::string console = "[Tandril] ";
  console.append(message);
  console.push_back('\n');
  sink->WriteOutput(console);
  sink->WriteTunnelLine(std::string("[plugin] ").append(message));
}

void WriteError(std::string_view text) { Current()->WriteError(text); }

void WriteErrorLine(std::string_view line) { Current()->WriteErrorLine(line); }

}  // namespace norvane::log
