/*
 * Launches a core executable for tests with a given configuration, and probes loopback ports.
 * WinsockScope starts and ends Winsock by RAII, and each helper opens its own scope, so none needs
 * prior setup. FreeLoopbackPort and Accepts find and probe ports, and PortHolder occupies one.
 * RunningCore writes the configuration to core.json and starts the process with its output in
 * core.log. It then waits up to 15 seconds for the given port to accept, and kills the process
 * when destroyed.
 */
#pragma once
// For Wine tests: our core stand-in serving a configuration, started by the test
// itself (not by the engine), and helpers for loopback ports.

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>


namespace norvane::testing {

// Winsock counts startups, so nested scopes each keep it loaded until the last one ends.
struct WinsockScope {
  WinsockScope() {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
  }
  ~WinsockScope() { ::WSACleanup(); }
  WinsockScope(const WinsockScope&) = delete;
  WinsockScope& operator=(const WinsockScope&) = delete;
};

// A port that was free a moment ago on 127.0.0.1.
inline int FreeLoopbackPort() {
  WinsockScope winsock;
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // With sin_port left zero, bind lets the system pick a free port, which getsockname then reads
  // back; once the socket closes, another program may take that port.
  int length = sizeof a;
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &length);
  ::closesocket(s);
  return ntohs(a.sin_port);
}

// Whether something accepts connections on 127.0.0.1:port.
inline bool Accepts(int port) {
  WinsockScope winsock;
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<u_short>(port));
  // A refused or failed connect returns nonzero, which gives false.
  const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::closesocket(s);
  return ok;
}

// Holds 127.0.0.1:port (listening) for its lifetime, like another program would.
class PortHolder {
 public:
  explicit PortHolder(int port) {
    // The no-inherit flag keeps child processes, such as the one RunningCore starts, from holding
    // this socket open after the holder is gone.
    socket_ = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<u_short>(port));
    // held_ becomes true only if both bind and listen succeed, which fails for example when the
    // port is already taken.
    held_ = ::bind(socket_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(socket_, 4) == 0;
  }
  ~PortHolder() { ::closesocket(socket_); }
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;
  bool held() const { return held_; }

 private:
  // Declared first, so Winsock is started before the constructor creates the socket and is cleaned
  // up only after the destructor closes it.
  WinsockScope winsock_;
  SOCKET socket_ = INVALID_SOCKET;
  bool held_ = false;
};

inline std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The stand-in core serving `config` from a file in `folder`, with its output in
// <folder>/core.log; ended when the object goes.
class RunningCore {
 public:
  RunningCore(const std::string& core, const std::filesystem::path& folder, const std::string& config,
              int wait_for_port) {
    std::filesystem::create_directories(folder);
    const std::filesystem::path file = folder / "core.json";
    std::ofstream(file, std::ios::binary) << config;
    // The log handle must be inheritable so the child can write to it as its stdout and stderr.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    // CREATE_ALWAYS empties any earlier log, while the shared access lets a test read core.log
    // while the core still writes it.
    HANDLE out = ::CreateFileW((folder / "core.log").c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::string attributes(size, '\0');
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
    ::InitializeProcThreadAttributeList(list, 1, 0, &size);
    ::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &out, sizeof out, nullptr, nullptr);
    STARTUPINFOEXA startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdOutput = out;
    startup.StartupInfo.hStdError = out;
    startup.lpAttributeList = list;
    // Both paths are quoted so spaces in them survive command-line parsing.
    std::string command = "\"" + core + "\" -config \"" + file.string() + "\"";
    PROCESS_INFORMATION info{};
    if (::CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE,
                         CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &startup.StartupInfo,
                         &info)) {
      process_ = info.hProcess;
      ::CloseHandle(info.hThread);
    }
    ::DeleteProcThreadAttributeList(list);
    ::CloseHandle(out);
    // Bounded in real time, not in a count of sleeps whose length the host decides.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (process_ != nullptr && !Accepts(wait_for_port) && std::chrono::steady_clock::now() < until) ::Sleep(50);
  }
  ~RunningCore() {
    if (process_ == nullptr) return;
    ::TerminateProcess(process_, 0);
    ::WaitForSingleObject(process_, 5000);
    ::CloseHandle(process_);
  }
  RunningCore(const RunningCore&) = delete;
  RunningCore& operator=(const RunningCore&) = delete;
  bool Started() const { return process_ != nullptr; }

 private:
  HANDLE process_ = nullptr;
};

}  // namespace norvane::testing
