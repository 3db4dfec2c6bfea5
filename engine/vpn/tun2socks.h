#pragma once
// tun2socks, the child that moves the adapter's traffic into the core's SOCKS
// inbound: its command line and its start.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/log/sink.h"

#ifdef _WIN32
#include "engine/process/child_process.h"
#endif

namespace norvane::vpn {

// "socks5://127.0.0.1:<port>".
std::string Tun2SocksProxyUrl(std::uint16_t port);

// "\"<tun2socks>\" -device tun://Norvane -proxy socks5://127.0.0.1:<port> -loglevel info".
std::string Tun2SocksCommandLine(std::string_view tun2socks_path, std::uint16_t port);

#ifdef _WIN32
// Puts a new, empty record into `slot`, then destroys the earlier one (ending its
// child), then starts tun2socks on the "Norvane" device towards
// 127.0.0.1:`socks_port` in its own folder, both output streams forwarded by
// ForwardTun2SocksOutput (to the process-wide sink); its progress and failure
// lines go to `log`. True when the child was created; on failure the empty record
// stays in `slot`.
bool StartTun2Socks(std::unique_ptr<process::ChildProcess>& slot, const std::wstring& tun2socks_path,
                    std::uint16_t socks_port, log::Sink& log);
#endif

}  // namespace norvane::vpn
