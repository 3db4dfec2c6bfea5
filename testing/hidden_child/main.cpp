// A small child for the command runner and output forwarder tests.
//   hidden_child exit N        exits with code N (0..4294967295)
//   hidden_child sleep MS      sleeps, then exits 0; while alive it holds the
//                              named mutex "NorvaneHiddenChildSleep<MS>"
//   hidden_child write HEX...  writes each HEX argument as one chunk to stdout,
//                              pausing between chunks so they arrive apart
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string FromHex(const char* hex) {
  std::string out;
  for (std::size_t i = 0; hex[i] != '\0' && hex[i + 1] != '\0'; i += 2) {
    const char pair[3] = {hex[i], hex[i + 1], '\0'};
    out.push_back(static_cast<char>(std::strtoul(pair, nullptr, 16)));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "exit") == 0) {
    ::ExitProcess(static_cast<UINT>(std::strtoul(argv[2], nullptr, 10)));
  }
  if (argc >= 3 && std::strcmp(argv[1], "sleep") == 0) {
    const std::string name = std::string("NorvaneHiddenChildSleep") + argv[2];
    HANDLE alive = ::CreateMutexA(nullptr, TRUE, name.c_str());
    (void)alive;  // released by our exit
    ::Sleep(static_cast<DWORD>(std::strtoul(argv[2], nullptr, 10)));
    return 0;
  }
  if (argc >= 2 && std::strcmp(argv[1], "write") == 0) {
    HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    for (int i = 2; i < argc; ++i) {
      const std::string bytes = FromHex(argv[i]);
      DWORD put = 0;
      ::WriteFile(out, bytes.data(), static_cast<DWORD>(bytes.size()), &put, nullptr);
      if (i + 1 < argc) ::Sleep(100);
    }
    return 0;
  }
  return 100;
}
