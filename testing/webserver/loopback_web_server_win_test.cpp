// The test web server as a Wine test starts it: HTTP and TLS answer with the
// status the path chooses, and the server ends when its owner lets go.
#include "testing/webserver/loopback_web_server_win.h"
#include "testing/wait/wait.h"

#include <winsock2.h>
#include <windows.h>
#include <winhttp.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace {

using norvane::testing::LoopbackWebServer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::wstring Folder() {
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  return std::wstring(temp) + L"norvane_web_" + std::to_wstring(GetCurrentProcessId());
}

bool Connects(int port) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<u_short>(port));
  const bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  closesocket(s);
  return ok;
}

std::string PlainHead(int port, const std::string& path) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<u_short>(port));
  std::string reply;
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string request = "HEAD " + path + " HTTP/1.1\r\nHost: probe.norvane.test\r\nConnection: close\r\n\r\n";
    send(s, request.data(), static_cast<int>(request.size()), 0);
    char buffer[1024];
    for (int n; (n = recv(s, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, n);
  }
  closesocket(s);
  return reply;
}

// A HEAD over TLS with WinHTTP, trusting the self-signed certificate; the status or -1.
int SecureHead(int port, const wchar_t* path) {
  HINTERNET session = WinHttpOpen(L"Norvane/1.0", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0);
  HINTERNET connection = WinHttpConnect(session, L"127.0.0.1", static_cast<INTERNET_PORT>(port), 0);
  HINTERNET request = WinHttpOpenRequest(connection, L"HEAD", path, nullptr, WINHTTP_NO_REFERER,
                                         WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE);
  DWORD ignore = SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_CN_INVALID |
                 SECURITY_FLAG_IGNORE_CERT_DATE_INVALID;
  WinHttpSetOption(request, WINHTTP_OPTION_SECURITY_FLAGS, &ignore, sizeof ignore);
  int status = -1;
  if (WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, nullptr, 0, 0, 0) &&
      WinHttpReceiveResponse(request, nullptr)) {
    DWORD code = 0, size = sizeof code;
    WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, nullptr, &code, &size, nullptr);
    status = static_cast<int>(code);
  }
  WinHttpCloseHandle(request);
  WinHttpCloseHandle(connection);
  WinHttpCloseHandle(session);
  return status;
}

TEST(LoopbackWebServer, AnswersHttpAndTlsAndEndsWithItsOwner) {
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  int http_port = 0;
  {
    LoopbackWebServer server(Folder(), 204);
    ASSERT_TRUE(server.Started()) << server.failure();
    http_port = server.http_port();
    EXPECT_THAT(PlainHead(http_port, "/"), StartsWith("HTTP/1.1 204 "));
    const std::string answer = PlainHead(http_port, "/delay/50/status/500");
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 500 "));
    EXPECT_THAT(answer, HasSubstr("X-Client-Address: 127.0.0.1\r\n"));
    EXPECT_EQ(SecureHead(server.tls_port(), L"/status/404"), 404);
    EXPECT_THAT(server.Requests(), HasSubstr("127.0.0.1 HEAD /status/404\n"));
  }
  EXPECT_TRUE(norvane::testing::Eventually("the server's end with its owner", [&] { return !Connects(http_port); }));
  WSACleanup();
}

}  // namespace
