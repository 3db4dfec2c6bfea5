#pragma once
// The delay probes: one HTTP HEAD request to a test URL through a local SOCKS5
// inbound of the core, timed from the connect until the response headers arrive.
//
// We speak SOCKS5 to the inbound ourselves (the core resolves the name), then send
// the request over that connection, in TLS for HTTPS. WinHTTP cannot do this: it
// knows no SOCKS5 and Wine's takes "socks=127.0.0.1" for a host name, so a request
// "through" it would time the direct path or fail.
//
// Two probes differ in how they split the URL, their time-outs and their zero rule:
//   ProbeSocksDelay  split by hand, a bare host is HTTPS, 5 s, a measured 0 is 1
//   ProbeProxyDelay  split by WinHttpCrackUrl, no bare hosts, 8 s, a measured 0 is -1
// Both give the delay in milliseconds or -1 when no response came (whatever its
// status: a 404 or a 500 is still a response).
//
// HTTPS probes do not check the server's certificate. A probe only times a request
// and sends nothing secret (no cookies, no credentials, no body). Checking would
// put certificate-chain building inside the measured time, and on Windows that may
// fetch intermediate certificates and revocation lists over the direct path,
// outside the proxy: slower, skewed figures, and the test host leaked past the
// tunnel. A test host that presents a wrong certificate still answers, and its
// answer is what the delay measures.
//
// The SOCKS5 and HTTP exchange is portable and runs over a ProbeNetwork; the
// Windows build supplies Winsock and Schannel (delay_probe_win.cpp).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace norvane::proxy {

inline constexpr char kProbeUserAgent[] = "Norvane/1.0";
inline constexpr std::uint32_t kSocksProbeTimeoutMs = 5000;
inline constexpr std::uint32_t kProxyProbeTimeoutMs = 8000;
// A response whose headers do not end within this many bytes is not one.
inline constexpr std::size_t kMaxResponseHeaderBytes = 64 * 1024;

using ProbeClock = std::chrono::steady_clock;

// Where a probe's request goes, once its URL is split.
struct ProbeTarget {
  std::string host;  // a name or an IP address (an IPv6 address without brackets)
  std::uint16_t port = 0;
  std::string path;  // the request target: begins with "/", query included
  bool https = false;
  bool operator==(const ProbeTarget&) const = default;
};

// A connection with deadlines: TCP, or TLS over TCP.
class ProbeStream {
 public:
  virtual ~ProbeStream() = default;
  // All of `data`, before `deadline`.
  virtual bool Send(std::string_view data, ProbeClock::time_point deadline) = 0;
  // Appends between 1 and `max` bytes; false at the end of the stream, on an error or
  // at the deadline.
  virtual bool Receive(std::string& into, std::size_t max, ProbeClock::time_point deadline) = 0;
};

class ProbeNetwork {
 public:
  virtual ~ProbeNetwork() = default;
  // A TCP connection to 127.0.0.1:port; null when none was made before `deadline`.
  virtual std::unique_ptr<ProbeStream> ConnectLoopback(std::uint16_t port, ProbeClock::time_point deadline) = 0;
  // A TLS client over `stream` (which it takes over) for `server_name`; null when the
  // handshake did not complete before `deadline`.
  virtual std::unique_ptr<ProbeStream> StartTls(std::unique_ptr<ProbeStream> stream, const std::string& server_name,
                                                ProbeClock::time_point deadline) = 0;
};

// ProbeSocksDelay's split: "https://" or "http://" is removed (anything else is taken
// as HTTPS); the host part runs to the first "/", the path from there on ("/" when
// there is none). A ":" in the host part ends the host; the port is the number after
// it as the C library reads it (white space, sign, trailing text allowed). Nothing
// when the host is empty, the port cannot be read or lies outside 1..65535, or a
// part holds a space or a control character (which would end the request line).
std::optional<ProbeTarget> SplitSocksProbeUrl(std::string_view url);

// The components WinHttpCrackUrl gives for ProbeProxyDelay, checked the same way.
// `port` 0 means the scheme's default; an empty path means "/".
std::optional<ProbeTarget> TargetFromCrackedUrl(bool https, std::string_view host, std::uint16_t port,
                                                std::string_view path);

// One HEAD through the SOCKS5 inbound at 127.0.0.1:socks_port. Each step (connect,
// SOCKS greeting, SOCKS connect, TLS handshake, sending the request, receiving the
// response headers) may take `timeout_ms`. The elapsed time in whole milliseconds
// (truncated, possibly 0) from just before the connect until the response headers
// are in; nothing when no HTTP response came.
std::optional<std::int64_t> TimeHeadThroughSocks(ProbeNetwork& network, std::uint16_t socks_port,
                                                 const ProbeTarget& target, std::uint32_t timeout_ms);

// The request sent: HEAD, Host (with the port when it is not the scheme's default),
// the user agent, and Connection: close.
std::string HeadRequest(const ProbeTarget& target);

// The zero rules: ProbeSocksDelay reports a measured 0 as 1, ProbeProxyDelay as -1.
int SocksDelayResult(std::optional<std::int64_t> elapsed_ms);
int ProxyDelayResult(std::optional<std::int64_t> elapsed_ms);

// The probes over a given network (the Windows entry points below use the real one).
int ProbeSocksDelay(ProbeNetwork& network, std::uint16_t socks_port, std::string_view url);
using UrlCracker = std::function<std::optional<ProbeTarget>(std::string_view url)>;
int ProbeProxyDelay(ProbeNetwork& network, std::uint16_t socks_port, std::string_view url, const UrlCracker& crack);

#ifdef _WIN32
// The probes on the real system. Port 0 gives -1 without opening anything.
int ProbeSocksDelay(std::uint16_t socks_port, const std::string& url);
int ProbeProxyDelay(std::uint16_t socks_port, const std::string& url);
// WinHttpCrackUrl with host and path buffers of 256 and 2,048 wide characters.
std::optional<ProbeTarget> CrackProxyProbeUrl(std::string_view url);
#endif

}  // namespace norvane::proxy
