#include "engine/proxy/delay_probe.h"

#include <algorithm>

#include "engine/config/number_text.h"

namespace norvane::proxy {
namespace {

constexpr std::size_t kNone = std::string_view::npos;

// Bytes that would end or split the request line or a header.
bool IsPrintable(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f) return false;
  }
  return true;
}

std::uint16_t DefaultPort(bool https) { return https ? 443 : 80; }

std::optional<ProbeTarget> Checked(ProbeTarget target) {
  if (target.host.size() > 2 && target.host.front() == '[' && target.host.back() == ']') {
    target.host = target.host.substr(1, target.host.size() - 2);  // an IPv6 literal
  }
  // The SOCKS request carries the name with a one-byte length.
  if (target.host.empty() || target.host.size() > 255 || target.port == 0) return std::nullopt;
  if (!IsPrintable(target.host) || !IsPrintable(target.path) || target.path.front() != '/') return std::nullopt;
  return target;
}

// Four dot-separated numbers 0..255: sent as an IPv4 address rather than a name.
std::optional<std::string> Ipv4Bytes(std::string_view host) {
  std::string bytes;
  std::size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= host.size() || host[i] != '.') return std::nullopt;
      ++i;
    }
    int value = 0;
    std::size_t digits = 0;
    while (i < host.size() && host[i] >= '0' && host[i] <= '9' && digits < 3) {
      value = value * 10 + (host[i] - '0');
      ++i;
      ++digits;
    }
    if (digits == 0 || value > 255) return std::nullopt;
    bytes.push_back(static_cast<char>(value));
  }
  if (i != host.size()) return std::nullopt;
  return bytes;
}

ProbeClock::time_point DeadlineAfter(std::uint32_t timeout_ms) {
  return ProbeClock::now() + std::chrono::milliseconds(timeout_ms);
}

// The connection to the inbound with a read buffer: the SOCKS replies are read in as
// few calls as the peer allows (each read may cost a wait inside the measured time),
// and whatever arrives beyond a reply is handed to the next layer first.
class BufferedStream final : public ProbeStream {
 public:
  explicit BufferedStream(std::unique_ptr<ProbeStream> inner) : inner_(std::move(inner)) {}
  bool Send(std::string_view data, ProbeClock::time_point deadline) override { return inner_->Send(data, deadline); }
  bool Receive(std::string& into, std::size_t max, ProbeClock::time_point deadline) override {
    if (pending_.empty()) return inner_->Receive(into, max, deadline);
    const std::size_t n = std::min(max, pending_.size());
    into.append(pending_, 0, n);
    pending_.erase(0, n);
    return true;
  }
  // Until at least `count` bytes wait in the buffer.
  bool Fill(std::size_t count, ProbeClock::time_point deadline) {
    while (pending_.size() < count) {
      if (!inner_->Receive(pending_, kReadSize, deadline)) return false;
    }
    return true;
  }
  const std::string& pending() const { return pending_; }
  void Consume(std::size_t count) { pending_.erase(0, count); }

 private:
  static constexpr std::size_t kReadSize = 4096;
  std::unique_ptr<ProbeStream> inner_;
  std::string pending_;
};

// The SOCKS5 exchange without authentication, asking the inbound to connect to the
// target by name (the core resolves it) or by IPv4 address.
bool SocksConnect(BufferedStream& stream, const ProbeTarget& target, std::uint32_t timeout_ms) {
  ProbeClock::time_point deadline = DeadlineAfter(timeout_ms);
  if (!stream.Send(std::string_view("\x05\x01\x00", 3), deadline) || !stream.Fill(2, deadline)) return false;
  if (stream.pending()[0] != 5 || stream.pending()[1] != 0) return false;
  stream.Consume(2);

  std::string request("\x05\x01\x00", 3);
  if (const auto address = Ipv4Bytes(target.host)) {
    request += '\x01';
    request += *address;
  } else {
    request += '\x03';
    request += static_cast<char>(target.host.size());
    request += target.host;
  }
  request += static_cast<char>(target.port >> 8);
  request += static_cast<char>(target.port & 0xff);

  // The inbound answers once it has reached the target (or failed to).
  deadline = DeadlineAfter(timeout_ms);
  if (!stream.Send(request, deadline) || !stream.Fill(5, deadline)) return false;
  const std::string& reply = stream.pending();
  if (reply[0] != 5 || reply[1] != 0) return false;
  std::size_t address = 0;
  switch (reply[3]) {
    case 1: address = 4; break;
    case 4: address = 16; break;
    case 3: address = 1 + static_cast<unsigned char>(reply[4]); break;
    default: return false;
  }
  const std::size_t length = 4 + address + 2;  // the bound address and port end the reply
  if (!stream.Fill(length, deadline)) return false;
  stream.Consume(length);
  return true;
}

// "HTTP/<digit>.<digit> <three digits>" at the start of the response.
bool IsStatusLine(std::string_view response) {
  if (response.size() < 12 || response.substr(0, 5) != "HTTP/") return false;
  const auto digit = [&](std::size_t i) { return response[i] >= '0' && response[i] <= '9'; };
  return digit(5) && response[6] == '.' && digit(7) && response[8] == ' ' && digit(9) && digit(10) && digit(11);
}

bool ReceiveHeaders(ProbeStream& stream, std::uint32_t timeout_ms) {
  const ProbeClock::time_point deadline = DeadlineAfter(timeout_ms);
  std::string response;
  std::size_t searched = 0;
  while (response.size() < kMaxResponseHeaderBytes) {
    if (!stream.Receive(response, kMaxResponseHeaderBytes - response.size(), deadline)) return false;
    // The end may straddle two reads: search again from a little before the new bytes.
    const std::size_t from = searched < 3 ? 0 : searched - 3;
    if (response.find("\r\n\r\n", from) != kNone || response.find("\n\n", from) != kNone) {
      return IsStatusLine(response);
    }
    searched = response.size();
  }
  return false;
}

}  // namespace

std::optional<ProbeTarget> SplitSocksProbeUrl(std::string_view url) {
  ProbeTarget target;
  target.https = true;
  if (url.substr(0, 8) == "https://") {
    url.remove_prefix(8);
  } else if (url.substr(0, 7) == "http://") {
    url.remove_prefix(7);
    target.https = false;
  }
  const std::size_t slash = url.find('/');
  const std::string_view host_part = url.substr(0, slash);
  target.path = slash == kNone ? std::string("/") : std::string(url.substr(slash));
  if (host_part.empty()) return std::nullopt;

  target.port = DefaultPort(target.https);
  const std::size_t colon = host_part.find(':');
  target.host = std::string(host_part.substr(0, colon));
  if (colon != kNone) {
    const std::optional<std::int32_t> port = config::LeadingInt32(host_part.substr(colon + 1));
    // Outside 1..65535 there is no such port: no probe, rather than a wrapped one.
    if (!port || *port < 1 || *port > 65535) return std::nullopt;
    target.port = static_cast<std::uint16_t>(*port);
  }
  return Checked(std::move(target));
}

std::optional<ProbeTarget> TargetFromCrackedUrl(bool https, std::string_view host, std::uint16_t port,
                                                std::string_view path) {
  ProbeTarget target;
  target.https = https;
  target.host = std::string(host);
  target.port = port == 0 ? DefaultPort(https) : port;
  target.path = path.empty() ? std::string("/") : std::string(path);
  return Checked(std::move(target));
}

std::string HeadRequest(const ProbeTarget& target) {
  const bool ipv6 = target.host.find(':') != std::string::npos;
  std::string request = "HEAD ";
  request.append(target.path).append(" HTTP/1.1\r\nHost: ");
  request.append(ipv6 ? "[" : "").append(target.host).append(ipv6 ? "]" : "");
  if (target.port != DefaultPort(target.https)) request.append(":").append(std::to_string(target.port));
  request.append("\r\nUser-Agent: ").append(kProbeUserAgent).append("\r\nConnection: close\r\n\r\n");
  return request;
}

std::optional<std::int64_t> TimeHeadThroughSocks(ProbeNetwork& network, std::uint16_t socks_port,
                                                 const ProbeTarget& target, std::uint32_t timeout_ms) {
  const ProbeClock::time_point start = ProbeClock::now();
  std::unique_ptr<ProbeStream> connection = network.ConnectLoopback(socks_port, DeadlineAfter(timeout_ms));
  if (!connection) return std::nullopt;
  auto buffered = std::make_unique<BufferedStream>(std::move(connection));
  if (!SocksConnect(*buffered, target, timeout_ms)) return std::nullopt;
  std::unique_ptr<ProbeStream> stream = std::move(buffered);
  if (target.https) {
    stream = network.StartTls(std::move(stream), target.host, DeadlineAfter(timeout_ms));
    if (!stream) return std::nullopt;
  }
  if (!stream->Send(HeadRequest(target), DeadlineAfter(timeout_ms)) || !ReceiveHeaders(*stream, timeout_ms)) {
    return std::nullopt;
  }
  const auto elapsed = ProbeClock::now() - start;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 1'000'000;
}

int SocksDelayResult(std::optional<std::int64_t> elapsed_ms) {
  if (!elapsed_ms) return -1;
  if (*elapsed_ms <= 0) return 1;
  return static_cast<int>(*elapsed_ms);
}

int ProxyDelayResult(std::optional<std::int64_t> elapsed_ms) {
  if (!elapsed_ms || *elapsed_ms <= 0) return -1;
  return static_cast<int>(*elapsed_ms);
}

int ProbeSocksDelay(ProbeNetwork& network, std::uint16_t socks_port, std::string_view url) {
  if (socks_port == 0) return -1;
  const std::optional<ProbeTarget> target = SplitSocksProbeUrl(url);
  if (!target) return -1;
  return SocksDelayResult(TimeHeadThroughSocks(network, socks_port, *target, kSocksProbeTimeoutMs));
}

int ProbeProxyDelay(ProbeNetwork& network, std::uint16_t socks_port, std::string_view url, const UrlCracker& crack) {
  if (socks_port == 0) return -1;
  const std::optional<ProbeTarget> target = crack(url);
  if (!target) return -1;
  return ProxyDelayResult(TimeHeadThroughSocks(network, socks_port, *target, kProxyProbeTimeoutMs));
}

}  // namespace norvane::proxy
