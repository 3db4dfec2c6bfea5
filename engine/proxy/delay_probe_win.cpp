// The delay probes on Windows: Winsock for the connection to the inbound, Schannel
// (SSPI) for HTTPS over it, WinHttpCrackUrl for ProbeProxyDelay's split.

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#define SECURITY_WIN32
#include <schannel.h>
#include <security.h>
#include <winhttp.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/proxy/delay_probe.h"

namespace norvane::proxy {
namespace {

// Milliseconds left until `deadline`, 0 once it has passed.
long RemainingMs(ProbeClock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - ProbeClock::now()).count();
  return left <= 0 ? 0 : static_cast<long>(std::min<long long>(left, 24L * 3600 * 1000));
}

// Waits until `s` is ready for reading (or writing); false at the deadline or on an error.
bool WaitReady(SOCKET s, bool write, ProbeClock::time_point deadline) {
  fd_set ready;
  fd_set failed;
  FD_ZERO(&ready);
  FD_ZERO(&failed);
  FD_SET(s, &ready);
  FD_SET(s, &failed);
  const long ms = RemainingMs(deadline);
  timeval wait{ms / 1000, ms % 1000 * 1000};
  const int n = ::select(0, write ? nullptr : &ready, write ? &ready : nullptr, &failed, &wait);
  return n > 0 && FD_ISSET(s, &ready) && !FD_ISSET(s, &failed);
}

class SocketStream final : public ProbeStream {
 public:
  explicit SocketStream(SOCKET s) : socket_(s) {}
  ~SocketStream() override { ::closesocket(socket_); }
  SocketStream(const SocketStream&) = delete;
  SocketStream& operator=(const SocketStream&) = delete;

  // Each call is tried at once and waited for only when it would block: a wait costs
  // a round trip to the wineserver under Wine, and would sit inside the measured time.
  bool Send(std::string_view data, ProbeClock::time_point deadline) override {
    while (!data.empty()) {
      const int sent = ::send(socket_, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20)), 0);
      if (sent != SOCKET_ERROR) {
        data.remove_prefix(static_cast<std::size_t>(sent));
      } else if (::WSAGetLastError() != WSAEWOULDBLOCK || !WaitReady(socket_, true, deadline)) {
        return false;
      }
    }
    return true;
  }

  bool Receive(std::string& into, std::size_t max, ProbeClock::time_point deadline) override {
    char buffer[16384];
    for (;;) {
      const int got = ::recv(socket_, buffer, static_cast<int>(std::min(max, sizeof buffer)), 0);
      if (got > 0) {
        into.append(buffer, static_cast<std::size_t>(got));
        return true;
      }
      // 0: the end of the stream; an error other than "would block" ends it too.
      if (got == 0 || ::WSAGetLastError() != WSAEWOULDBLOCK || !WaitReady(socket_, false, deadline)) return false;
    }
  }

 private:
  SOCKET socket_;
};

// Schannel over another stream. The server's certificate is not checked (see
// delay_probe.h for why): the credentials ask for manual validation, which we skip.
class SchannelStream final : public ProbeStream {
 public:
  SchannelStream(std::unique_ptr<ProbeStream> inner, CredHandle* credentials)
      : inner_(std::move(inner)), credentials_(credentials) {
    SecInvalidateHandle(&context_);
  }
  ~SchannelStream() override {
    if (SecIsValidHandle(&context_)) ::DeleteSecurityContext(&context_);
  }
  SchannelStream(const SchannelStream&) = delete;
  SchannelStream& operator=(const SchannelStream&) = delete;

  bool Handshake(const std::string& server_name, ProbeClock::time_point deadline) {
    name_ = server_name;
    return Negotiate(true, deadline);
  }

  bool Send(std::string_view data, ProbeClock::time_point deadline) override {
    while (!data.empty()) {
      const std::size_t n = std::min<std::size_t>(data.size(), sizes_.cbMaximumMessage);
      std::string record(sizes_.cbHeader + n + sizes_.cbTrailer, '\0');
      std::copy_n(data.data(), n, record.data() + sizes_.cbHeader);
      SecBuffer buffers[4] = {
          {sizes_.cbHeader, SECBUFFER_STREAM_HEADER, record.data()},
          {static_cast<unsigned long>(n), SECBUFFER_DATA, record.data() + sizes_.cbHeader},
          {sizes_.cbTrailer, SECBUFFER_STREAM_TRAILER, record.data() + sizes_.cbHeader + n},
          {0, SECBUFFER_EMPTY, nullptr}};
      SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
      if (::EncryptMessage(&context_, 0, &desc, 0) != SEC_E_OK) return false;
      record.resize(buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer);
      if (!inner_->Send(record, deadline)) return false;
      data.remove_prefix(n);
    }
    return true;
  }

  bool Receive(std::string& into, std::size_t max, ProbeClock::time_point deadline) override {
    while (plain_.empty()) {
      if (ended_) return false;
      if (encrypted_.empty() && !inner_->Receive(encrypted_, kReadSize, deadline)) return false;
      SecBuffer buffers[4] = {{static_cast<unsigned long>(encrypted_.size()), SECBUFFER_DATA, encrypted_.data()},
                              {0, SECBUFFER_EMPTY, nullptr},
                              {0, SECBUFFER_EMPTY, nullptr},
                              {0, SECBUFFER_EMPTY, nullptr}};
      SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
      const SECURITY_STATUS status = ::DecryptMessage(&context_, &desc, 0, nullptr);
      if (status == SEC_E_INCOMPLETE_MESSAGE) {
        if (!inner_->Receive(encrypted_, kReadSize, deadline)) return false;
        continue;
      }
      if (status != SEC_E_OK && status != SEC_I_RENEGOTIATE && status != SEC_I_CONTEXT_EXPIRED) return false;
      // Decrypted in place: copy the data and the bytes of the next record out first.
      std::string extra;
      for (const SecBuffer& b : buffers) {
        if (b.BufferType == SECBUFFER_DATA && b.pvBuffer != nullptr) {
          plain_.append(static_cast<const char*>(b.pvBuffer), b.cbBuffer);
        } else if (b.BufferType == SECBUFFER_EXTRA && b.pvBuffer != nullptr) {
          extra.assign(static_cast<const char*>(b.pvBuffer), b.cbBuffer);
        }
      }
      encrypted_ = std::move(extra);
      if (status == SEC_I_CONTEXT_EXPIRED) ended_ = true;  // the server's close_notify
      // Post-handshake messages (TLS 1.3 tickets, key updates) go back to the context.
      if (status == SEC_I_RENEGOTIATE && !Negotiate(false, deadline)) return false;
    }
    const std::size_t n = std::min(max, plain_.size());
    into.append(plain_, 0, n);
    plain_.erase(0, n);
    return true;
  }

 private:
  static constexpr unsigned long kRequest = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT |
                                            ISC_REQ_CONFIDENTIALITY | ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM |
                                            ISC_REQ_EXTENDED_ERROR | ISC_REQ_MANUAL_CRED_VALIDATION;
  static constexpr std::size_t kReadSize = 16 * 1024 + 512;

  // The handshake from its start (`initial`), or a later exchange the server began
  // (its bytes wait in encrypted_).
  bool Negotiate(bool initial, ProbeClock::time_point deadline) {
    bool first = initial;
    for (;;) {
      SecBuffer in[2] = {{static_cast<unsigned long>(encrypted_.size()), SECBUFFER_TOKEN, encrypted_.data()},
                         {0, SECBUFFER_EMPTY, nullptr}};
      SecBufferDesc in_desc{SECBUFFER_VERSION, 2, in};
      SecBuffer out[1] = {{0, SECBUFFER_TOKEN, nullptr}};
      SecBufferDesc out_desc{SECBUFFER_VERSION, 1, out};
      unsigned long attributes = 0;
      const SECURITY_STATUS status = ::InitializeSecurityContextA(
          credentials_, first ? nullptr : &context_, name_.data(), kRequest, 0, 0, first ? nullptr : &in_desc, 0,
          first ? &context_ : nullptr, &out_desc, &attributes, nullptr);
      first = false;
      if (status == SEC_E_INCOMPLETE_MESSAGE) {
        if (!inner_->Receive(encrypted_, kReadSize, deadline)) return false;
        continue;
      }
      if (!SendToken(out[0], deadline)) return false;
      if (status != SEC_E_OK && status != SEC_I_CONTINUE_NEEDED && status != SEC_I_INCOMPLETE_CREDENTIALS) {
        return false;
      }
      KeepExtra(in[1]);
      if (status == SEC_E_OK) {
        return ::QueryContextAttributesA(&context_, SECPKG_ATTR_STREAM_SIZES, &sizes_) == SEC_E_OK;
      }
      // SEC_I_INCOMPLETE_CREDENTIALS: the server asked for a client certificate; we go
      // on without one.
      if (status == SEC_I_CONTINUE_NEEDED && encrypted_.empty() &&
          !inner_->Receive(encrypted_, kReadSize, deadline)) {
        return false;
      }
    }
  }

  bool SendToken(SecBuffer& token, ProbeClock::time_point deadline) {
    if (token.pvBuffer == nullptr) return true;
    const bool sent =
        token.cbBuffer == 0 || inner_->Send({static_cast<const char*>(token.pvBuffer), token.cbBuffer}, deadline);
    ::FreeContextBuffer(token.pvBuffer);
    token.pvBuffer = nullptr;
    return sent;
  }

  // What the last call left unread belongs to the next message.
  void KeepExtra(const SecBuffer& extra) {
    if (extra.BufferType == SECBUFFER_EXTRA && extra.cbBuffer <= encrypted_.size()) {
      encrypted_.erase(0, encrypted_.size() - extra.cbBuffer);
    } else {
      encrypted_.clear();
    }
  }

  std::unique_ptr<ProbeStream> inner_;
  CredHandle* credentials_;
  CtxtHandle context_;
  SecPkgContext_StreamSizes sizes_{};
  std::string name_;
  std::string encrypted_;  // received, not yet decrypted
  std::string plain_;      // decrypted, not yet handed out
  bool ended_ = false;
};

class WindowsProbeNetwork final : public ProbeNetwork {
 public:
  // Winsock, and for HTTPS the Schannel credentials: opened before any clock runs,
  // like the WinHTTP session of a request.
  explicit WindowsProbeNetwork(bool https) {
    WSADATA data;
    winsock_ = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    SecInvalidateHandle(&credentials_);
    if (!https) return;
    SCHANNEL_CRED cred{};
    cred.dwVersion = SCHANNEL_CRED_VERSION;
    cred.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
    TimeStamp expiry;
    if (::AcquireCredentialsHandleA(nullptr, const_cast<char*>(UNISP_NAME_A), SECPKG_CRED_OUTBOUND, nullptr, &cred,
                                    nullptr, nullptr, &credentials_, &expiry) != SEC_E_OK) {
      SecInvalidateHandle(&credentials_);
    }
  }
  ~WindowsProbeNetwork() override {
    if (SecIsValidHandle(&credentials_)) ::FreeCredentialsHandle(&credentials_);
    if (winsock_) ::WSACleanup();
  }
  WindowsProbeNetwork(const WindowsProbeNetwork&) = delete;
  WindowsProbeNetwork& operator=(const WindowsProbeNetwork&) = delete;

  bool Ready(bool https) const { return winsock_ && (!https || SecIsValidHandle(&credentials_)); }

  std::unique_ptr<ProbeStream> ConnectLoopback(std::uint16_t port, ProbeClock::time_point deadline) override {
    // Not inheritable: a child started meanwhile must not keep our connection open.
    const SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return nullptr;
    auto stream = std::make_unique<SocketStream>(s);
    u_long nonblocking = 1;
    ::ioctlsocket(s, FIONBIO, &nonblocking);
    const BOOL no_delay = TRUE;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&no_delay), sizeof no_delay);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return stream;
    if (::WSAGetLastError() != WSAEWOULDBLOCK || !WaitReady(s, true, deadline)) return nullptr;
    int error = 0;
    int length = sizeof error;
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0 || error != 0) {
      return nullptr;
    }
    return stream;
  }

  std::unique_ptr<ProbeStream> StartTls(std::unique_ptr<ProbeStream> stream, const std::string& server_name,
                                        ProbeClock::time_point deadline) override {
    if (!SecIsValidHandle(&credentials_)) return nullptr;
    auto tls = std::make_unique<SchannelStream>(std::move(stream), &credentials_);
    if (!tls->Handshake(server_name, deadline)) return nullptr;
    return tls;
  }

 private:
  bool winsock_ = false;
  CredHandle credentials_;
};

std::wstring Widen(std::string_view text) {
  std::wstring out;
  for (const char c : text) out.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
  return out;
}

std::string Narrow(const wchar_t* text, DWORD length) {
  std::string out;
  for (DWORD i = 0; i < length; ++i) out.push_back(text[i] < 0x80 ? static_cast<char>(text[i]) : '?');
  return out;
}

}  // namespace

std::optional<ProbeTarget> CrackProxyProbeUrl(std::string_view url) {
  const std::wstring wide = Widen(url);
  wchar_t host[256] = {};
  wchar_t path[2048] = {};
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.lpszHostName = host;
  parts.dwHostNameLength = 256;
  parts.lpszUrlPath = path;
  parts.dwUrlPathLength = 2048;
  if (!::WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts)) return std::nullopt;
  return TargetFromCrackedUrl(parts.nScheme == INTERNET_SCHEME_HTTPS, Narrow(host, parts.dwHostNameLength),
                              parts.nPort, Narrow(path, parts.dwUrlPathLength));
}

int ProbeSocksDelay(std::uint16_t socks_port, const std::string& url) {
  if (socks_port == 0) return -1;
  const std::optional<ProbeTarget> target = SplitSocksProbeUrl(url);
  if (!target) return -1;
  WindowsProbeNetwork network(target->https);
  if (!network.Ready(target->https)) return -1;
  return SocksDelayResult(TimeHeadThroughSocks(network, socks_port, *target, kSocksProbeTimeoutMs));
}

int ProbeProxyDelay(std::uint16_t socks_port, const std::string& url) {
  if (socks_port == 0) return -1;
  const std::optional<ProbeTarget> target = CrackProxyProbeUrl(url);
  if (!target) return -1;
  WindowsProbeNetwork network(target->https);
  if (!network.Ready(target->https)) return -1;
  return ProxyDelayResult(TimeHeadThroughSocks(network, socks_port, *target, kProxyProbeTimeoutMs));
}

}  // namespace norvane::proxy
