// Windows bindings of bypass routing: name resolution through Winsock, the
// gateway from the route table.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "engine/vpn/bypass_routes.h"
#include "engine/recovery/ipv6_address.h"
#include "engine/vpn/route_inspection.h"

namespace norvane::vpn {
namespace {

// Pairs WSAStartup with WSACleanup within one call.
class WinsockSession {
 public:
  // WSAStartup is asked for version 2.2; started_ is true only on success, so WSACleanup is called
  // only when paired.
  WinsockSession() {
    WSADATA data;
    started_ = WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }
  ~WinsockSession() {
    if (started_) WSACleanup();
  }
  WinsockSession(const WinsockSession&) = delete;
  WinsockSession& operator=(const WinsockSession&) = delete;
  bool started() const { return started_; }

 private:
  bool started_ = false;
};

// Every IPv4 address getaddrinfo lists for `host`, in its order; `first_only`
// stops after the first.
std::vector<std::string> ResolveIPv4(const std::string& host, bool first_only) {
  std::vector<std::string> addresses;
  WinsockSession winsock;
  // A Winsock start failure looks the same as a name that does not resolve.
  if (!winsock.started()) return addresses;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Fixing the socket type keeps getaddrinfo from listing each address once per socket type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* results = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &results) != 0) {
    // Frees a list only if one was handed back despite the error.
    if (results != nullptr) freeaddrinfo(results);
    return addresses;
  }
  for (const addrinfo* r = results; r != nullptr; r = r->ai_next) {
    // Entries are checked again because the loop casts ai_addr to sockaddr_in.
    if (r->ai_family != AF_INET || r->ai_addr == nullptr) continue;
    // Larger than the 16 bytes that dotted IPv4 text with its terminator needs.
    char text[22] = {};
    const auto* sa = reinterpret_cast<const sockaddr_in*>(r->ai_addr);
    if (inet_ntop(AF_INET, &sa->sin_addr, text, sizeof text) == nullptr) continue;
    addresses.emplace_back(text);
    if (first_only) break;
  }
  freeaddrinfo(results);
  return addresses;
}

}  // namespace

// Unlike ResolveIPv4, duplicate addresses are dropped here, keeping the first position.
std::vector<std::string> ResolveAllIPv6(const std::string& host) {
  std::vector<std::string> addresses;
  WinsockSession winsock;
  if (!winsock.started()) return addresses;
  addrinfo hints{};
  hints.ai_family = AF_INET6;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* results = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &results) != 0) {
    if (results != nullptr) freeaddrinfo(results);
    return addresses;
  }
  for (const addrinfo* r = results; r != nullptr; r = r->ai_next) {
    if (r->ai_family != AF_INET6 || r->ai_addr == nullptr) continue;
    recovery::Ipv6Bytes bytes;
    // Only the 16 address bytes are copied; the scope id is not kept.
    std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in6*>(r->ai_addr)->sin6_addr, 16);
    std::string text = recovery::Ipv6ToText(bytes);
    if (std::find(addresses.begin(), addresses.end(), text) == addresses.end()) addresses.push_back(std::move(text));
  }
  freeaddrinfo(results);
  return addresses;
}

std::string ResolveServerIPv4(const std::string& host) {
  // A literal is returned without starting Winsock.
  if (IsIPv4Literal(host)) return host;
  std::vector<std::string> addresses = ResolveIPv4(host, true);
  return addresses.empty() ? std::string() : addresses.front();
}

std::vector<std::string> ResolveAllIPv4(const std::string& host) { return ResolveIPv4(host, false); }

// The null entries leave the log on the process-wide sink, and before_host_route and stopped
// empty.
BypassDeps SystemBypassDeps(CommandRunner run) {
  return BypassDeps{
      std::move(run),
      [](const std::string& host) { return ResolveIPv4(host, false); },
      [] { return FindPhysicalGateway(); },
      nullptr,
      nullptr,
      nullptr,
  };
}

}  // namespace norvane::vpn
