// Stands in for xray.exe inside the simulated host with a real core of the same
// family: Debian's v2ray (a Linux program). Wine cannot start a Linux program and
// keep its handle, so each command line the engine uses is translated and handed to
// the simulated host's helper, which runs the core on the Linux side, streams its
// output back and kills it when this process ends (however it ends: the engine
// terminates xray.exe by its handle).
//
//   xray.exe -config FILE                 v2ray -config FILE
//   xray.exe run -test -config FILE       v2ray -test -config FILE
//   xray.exe api statsquery -server=ADDR  v2ctl api --server=ADDR StatsService.QueryStats 'pattern: "" reset: false'
//   xray.exe api statsquery -s ADDR -pattern P        (the same with pattern P)
//   xray.exe version | -version           v2ray -version
//
// FILE becomes its Linux path; the configuration itself is never read or changed.
// The statistics come back in the form xray prints them (a JSON "stat" array of
// "name" and "value"), translated from v2ctl's protobuf text. The programs are
// /usr/bin/v2ray and /usr/bin/v2ctl unless NORVANE_V2RAY and NORVANE_V2CTL say
// otherwise; the helper runs only the programs it was told to.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

std::string Env(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

// The Linux path of a Windows path, through Wine's own mapping.
std::optional<std::string> UnixPath(const std::string& path) {
  using ToUnix = char*(CDECL*)(LPCWSTR);
  const auto to_unix = reinterpret_cast<ToUnix>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (to_unix == nullptr) return std::nullopt;
  const int length = ::MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, wide.data(), length);
  char* unix_path = to_unix(wide.c_str());
  if (unix_path == nullptr) return std::nullopt;
  std::string out = unix_path;
  ::HeapFree(::GetProcessHeap(), 0, unix_path);
  return out;
}

std::string JsonQuoted(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// v2ctl's QueryStats answer ("stat: < name: "N" value: V >" blocks, a zero value
// left out) in the form xray's statsquery prints.
std::string XrayStatsForm(const std::string& text) {
  std::string out = "{\n    \"stat\": [";
  bool first = true;
  for (std::size_t at = text.find("stat:"); at != std::string::npos; at = text.find("stat:", at + 5)) {
    // The block closes with ">" on a line of its own (names hold ">>>").
    const std::size_t end = text.find("\n>", at);
    const std::string block = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    const std::size_t name = block.find("name: \"");
    if (name == std::string::npos) continue;
    const std::size_t name_end = block.find('"', name + 7);
    const std::size_t value = block.find("value: ");
    const std::string number = value == std::string::npos ? "0" : block.substr(value + 7, block.find_first_not_of("-0123456789", value + 7) - value - 7);
    out += first ? "\n" : ",\n";
    first = false;
    out += "        {\n            \"name\": " + JsonQuoted(block.substr(name + 7, name_end - name - 7)) +
           ",\n            \"value\": " + (number.empty() ? "0" : number) + "\n        }";
  }
  return out + (first ? "]\n}\n" : "\n    ]\n}\n");
}

bool ReadExact(SOCKET s, char* out, int size) {
  while (size > 0) {
    const int got = ::recv(s, out, size, 0);
    if (got <= 0) return false;
    out += got;
    size -= got;
  }
  return true;
}

void WriteTo(DWORD which, const std::string& data) {
  const HANDLE handle = ::GetStdHandle(which);
  DWORD written = 0;
  if (handle != nullptr && handle != INVALID_HANDLE_VALUE) {
    ::WriteFile(handle, data.data(), static_cast<DWORD>(data.size()), &written, nullptr);
  }
}

// Runs the program through the helper. Its output goes to ours as it comes, or
// into `captured` when given; the result is its exit code (1 when the helper
// cannot be reached or the connection ends without one).
int RunOnLinux(const std::vector<std::string>& argv, std::string* captured) {
  WSADATA data;
  if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) return 1;
  const long port = std::strtol(Env("NORVANE_SIMHOST_PORT", "47800").c_str(), nullptr, 10);
  // Not inherited: a child of ours must not keep the core alive after we are gone.
  SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<u_short>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s == INVALID_SOCKET || ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::fprintf(stderr, "v2ray adapter: the simulated host's helper is not reachable on port %ld\n", port);
    return 1;
  }
  std::string request = "run\n[";
  for (std::size_t i = 0; i < argv.size(); ++i) request += (i > 0 ? "," : "") + JsonQuoted(argv[i]);
  request += "]\n";
  ::send(s, request.data(), static_cast<int>(request.size()), 0);
  int code = 1;
  for (char kind = 0; ReadExact(s, &kind, 1);) {
    unsigned char size[4];
    if (!ReadExact(s, reinterpret_cast<char*>(size), 4)) break;
    const std::uint32_t value = static_cast<std::uint32_t>(size[0]) << 24 | size[1] << 16 | size[2] << 8 | size[3];
    if (kind == 'X') {
      code = static_cast<int>(value);
      break;
    }
    std::string chunk(value, '\0');
    if (!ReadExact(s, chunk.data(), static_cast<int>(value))) break;
    if (kind == 'O' && captured != nullptr) {
      *captured += chunk;
    } else {
      WriteTo(kind == 'O' ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE, chunk);
    }
  }
  ::closesocket(s);
  ::WSACleanup();
  return code;
}

int Usage() {
  std::fprintf(stderr, "v2ray adapter: a command line the engine does not use\n");
  return 2;
}

int WithConfig(std::vector<std::string> argv, const std::string& file) {
  const std::optional<std::string> path = UnixPath(file);
  if (!path) {
    std::fprintf(stderr, "v2ray adapter: no Linux path for %s\n", file.c_str());
    return 1;
  }
  argv.push_back(*path);
  return RunOnLinux(argv, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  const std::vector<std::string> args(argv + 1, argv + argc);
  const std::string v2ray = Env("NORVANE_V2RAY", "/usr/bin/v2ray");
  const std::string v2ctl = Env("NORVANE_V2CTL", "/usr/bin/v2ctl");
  if (args.size() == 2 && args[0] == "-config") return WithConfig({v2ray, "-config"}, args[1]);
  if (args.size() == 4 && args[0] == "run" && args[1] == "-test" && args[2] == "-config") {
    return WithConfig({v2ray, "-test", "-config"}, args[3]);
  }
  if (args.size() == 1 && (args[0] == "version" || args[0] == "-version")) {
    return RunOnLinux({v2ray, "-version"}, nullptr);
  }
  if (args.size() >= 3 && args[0] == "api" && args[1] == "statsquery") {
    std::string server, pattern;
    for (std::size_t i = 2; i < args.size(); ++i) {
      if (args[i].rfind("-server=", 0) == 0) {
        server = args[i].substr(8);
      } else if ((args[i] == "-s" || args[i] == "-server") && i + 1 < args.size()) {
        server = args[++i];
      } else if (args[i] == "-pattern" && i + 1 < args.size()) {
        pattern = args[++i];
      } else {
        return Usage();
      }
    }
    if (server.empty()) return Usage();
    std::string quoted;
    for (const char c : pattern) quoted += (c == '"' || c == '\\') ? std::string("\\") + c : std::string(1, c);
    std::string output;
    const int code = RunOnLinux(
        {v2ctl, "api", "--server=" + server, "StatsService.QueryStats", "pattern: \"" + quoted + "\" reset: false"},
        &output);
    if (code == 0) WriteTo(STD_OUTPUT_HANDLE, XrayStatsForm(output));
    return code;
  }
  return Usage();
}
