#pragma once
// Proxy mode on the real system.

#include <cstdint>
#include <memory>

#include "engine/proxy/proxy_host.h"
#include "engine/proxy/xray_proxy_service.h"

namespace norvane::proxy {

// Whether a TCP socket can be bound to 127.0.0.1:port right now.
bool IsLocalPortFree(std::uint16_t port);
// A port the system assigns on 127.0.0.1, released again at once; 0 on failure.
std::uint16_t FindFreeLocalPort();

// The process's host; never destroyed, stateless apart from the free ports it
// handed out.
ProxyHost& SystemProxyHost();

// The proxy-mode service on SystemProxyHost, for the tunnel controller.
std::unique_ptr<XrayProxyService> MakeXrayProxyService();

}  // namespace norvane::proxy
