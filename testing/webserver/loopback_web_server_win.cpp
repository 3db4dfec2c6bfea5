#include "testing/webserver/loopback_web_server_win.h"

#include <winsock2.h>
#include <windows.h>

#include <cstring>
#include <fstream>
#include <sstream>


#ifndef NORVANE_WEB_SERVER_SCRIPT
#error "NORVANE_WEB_SERVER_SCRIPT names testing/webserver/web_server.py"
#endif

namespace norvane::testing {
namespace {

std::string ReadAll(const std::wstring& path) {
  std::ifstream in(path.c_str(), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string Narrow(const std::wstring& text) {
  std::string out;
  for (wchar_t c : text) out.push_back(static_cast<char>(c));
  return out;
}

}  // namespace

LoopbackWebServer::LoopbackWebServer(const std::wstring& folder, int default_status)
    : folder_(folder), listener_(INVALID_SOCKET), lifeline_(INVALID_SOCKET) {
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
    failure_ = "WSAStartup failed";
    return;
  }
  winsock_ = true;
  CreateDirectoryW(folder.c_str(), nullptr);
  const std::wstring ports = folder + L"\\ports.txt";
  DeleteFileW(ports.c_str());

  SOCKET listener = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  listener_ = listener;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  if (listener == INVALID_SOCKET || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 1) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    failure_ = "lifeline listener failed, error " + std::to_string(WSAGetLastError());
    return;
  }

  // Wine starts a Linux program from a Z: path; it runs detached, so the lifeline
  // and the port file are the only ways to follow it. Its output goes to a log.
  auto unix_path = [](const std::wstring& windows_path) {
    std::string out;
    using Converter = char* (*)(const wchar_t*);
    FARPROC found = GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name");
    Converter convert = nullptr;
    static_assert(sizeof convert == sizeof found);
    memcpy(&convert, &found, sizeof convert);  // the export's real type
    if (convert != nullptr) {
      if (char* name = convert(windows_path.c_str())) {
        out = name;
        HeapFree(GetProcessHeap(), 0, name);
      }
    }
    return out;
  };
  const std::string unix_folder = unix_path(folder);
  if (unix_folder.empty()) {
    failure_ = "no Unix path for the folder (not running under Wine?)";
    return;
  }
  const std::string args = " --http 127.0.0.1:0 --tls 127.0.0.1:0 --cert-dir \"" + unix_folder + "/cert\" --status " +
                           std::to_string(default_status) + " --record \"" + unix_folder + "/requests.txt\"" +
                           " --port-file \"" + unix_folder + "/ports.txt\" --log \"" + unix_folder + "/server.log\"" +
                           " --lifeline 127.0.0.1:" +
                           std::to_string(ntohs(address.sin_port));
  // Arguments reach a Linux program as written: its paths are Unix paths.
  std::wstring command = L"Z:\\usr\\bin\\python3";
  for (char c : " \"" NORVANE_WEB_SERVER_SCRIPT "\"" + args) command.push_back(static_cast<wchar_t>(c));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                      &startup, &info)) {
    failure_ = "cannot start python3, error " + std::to_string(GetLastError());
    return;
  }
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);

  // The certificate is made on first use, which takes a moment.
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(listener, &readable);
  timeval wait{30, 0};
  if (select(0, &readable, nullptr, nullptr, &wait) != 1) {
    failure_ = "the web server did not call back within 30 s";
    return;
  }
  lifeline_ = accept(listener, nullptr, nullptr);
  for (int i = 0; i < 200 && (http_port_ == 0 || tls_port_ == 0); ++i) {
    std::istringstream lines(ReadAll(ports));
    std::string kind;
    int port = 0;
    while (lines >> kind >> port) (kind == "http" ? http_port_ : tls_port_) = port;
    if (http_port_ == 0 || tls_port_ == 0) Sleep(50);
  }
  if (!Started()) failure_ = "no ports from the web server: " + Narrow(ports);
}

LoopbackWebServer::~LoopbackWebServer() {
  if (lifeline_ != INVALID_SOCKET) closesocket(static_cast<SOCKET>(lifeline_));
  if (listener_ != INVALID_SOCKET) closesocket(static_cast<SOCKET>(listener_));
  if (winsock_) WSACleanup();
}

std::string LoopbackWebServer::Requests() const { return ReadAll(folder_ + L"\\requests.txt"); }

}  // namespace norvane::testing
