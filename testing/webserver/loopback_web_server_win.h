#pragma once
// Runs testing/webserver/web_server.py for a Wine test: plain HTTP and TLS on
// loopback at free ports, with a self-signed certificate that openssl makes on
// first use. The server holds a connection back to this object and exits when it
// closes, so it ends with the object or with the test process, however that ends.

#include <cstdint>
#include <string>

namespace norvane::testing {

class LoopbackWebServer {
 public:
  // `folder`: a Windows path for the port file, certificate and request record.
  // `default_status`: the answer to paths that do not choose one (see the script).
  explicit LoopbackWebServer(const std::wstring& folder, int default_status = 200);
  ~LoopbackWebServer();
  LoopbackWebServer(const LoopbackWebServer&) = delete;
  LoopbackWebServer& operator=(const LoopbackWebServer&) = delete;

  bool Started() const { return http_port_ != 0 && tls_port_ != 0; }
  int http_port() const { return http_port_; }
  int tls_port() const { return tls_port_; }
  // Why it did not start; empty when it did.
  const std::string& failure() const { return failure_; }
  // "ADDRESS METHOD PATH" for every request so far.
  std::string Requests() const;

 private:
  std::wstring folder_;
  int http_port_ = 0;
  int tls_port_ = 0;
  std::string failure_;
  std::uintptr_t listener_;
  std::uintptr_t lifeline_;
  bool winsock_ = false;
};

}  // namespace norvane::testing
