#pragma once
// Forwarding the output of the long-lived children (the Xray core, tun2socks).
// Each forwarder runs on a detached thread of its own, owns `read_end` and closes
// it when the stream ends or a read fails. `stream_name` is "stdout" or "stderr".

#include <windows.h>

#include <string>

namespace norvane {

// "[Xray <name>] " + chunk to standard error, the core's own line breaks kept.
void ForwardXrayOutput(HANDLE read_end, std::string stream_name);

// "[Tun2Socks <name>] " + chunk + line end to standard error and
// "[tun2socks <name>] " + chunk to the tunnel log, trailing line breaks trimmed.
void ForwardTun2SocksOutput(HANDLE read_end, std::string stream_name);

}  // namespace norvane
