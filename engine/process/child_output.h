#pragma once
// Forwarding the output of the long-lived children (the Xray core, tun2socks).
// Each forwarder runs on a detached thread of its own, owns `read_end` and closes
// it when the stream ends or a read fails. `stream_name` is "stdout" or "stderr";
// `sink` receives the lines (the forwarder keeps it alive while it runs).

#include <memory>
#include <string>

#include "engine/log/sink.h"
#include "engine/win32/scoped_handle.h"

namespace norvane::process {

// "[Xray <name>] " + chunk to standard error, the core's own line breaks kept.
void ForwardXrayOutput(win32::UniqueHandle read_end, std::string stream_name,
                       std::shared_ptr<log::Sink> sink);

// "[Tun2Socks <name>] " + chunk + line end to standard error and
// "[tun2socks <name>] " + chunk to the tunnel log, trailing line breaks trimmed.
void ForwardTun2SocksOutput(win32::UniqueHandle read_end, std::string stream_name,
                            std::shared_ptr<log::Sink> sink);

using Forwarder = void (*)(win32::UniqueHandle, std::string, std::shared_ptr<log::Sink>);

}  // namespace norvane::process
