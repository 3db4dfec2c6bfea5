// A small child for the process-launch tests. It stands in for the core where a
// test needs it to write or hang on cue; the first argument picks what it does.
//
//   proc_child -config FILE     writes a line on each stream, then runs until ended
//   proc_child say WORD...      writes the words alternately to stdout and stderr,
//                               each flushed on its own, then exits 0
//   proc_child flood N          writes N bytes of "0123456789" to stdout, exits 0
//   proc_child hang             writes one line to stdout, then never ends
//
// NORVANE_PROC_CHILD_RECORD=<file> appends "pid=", "cwd=" and "cmd=" lines first.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void Record() {
  char file[1024];
  const DWORD length = ::GetEnvironmentVariableA("NORVANE_PROC_CHILD_RECORD", file, sizeof file);
  if (length == 0 || length >= sizeof file) return;
  char cwd[MAX_PATH] = {};
  ::GetCurrentDirectoryA(sizeof cwd, cwd);
  const std::string text = "pid=" + std::to_string(::GetCurrentProcessId()) + "\ncwd=" + cwd +
                           "\ncmd=" + ::GetCommandLineA() + "\n";
  HANDLE out = ::CreateFileA(file, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  ::WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  ::CloseHandle(out);
}

void Put(DWORD stream, const std::string& bytes) {
  DWORD written = 0;
  ::WriteFile(::GetStdHandle(stream), bytes.data(), static_cast<DWORD>(bytes.size()), &written,
              nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  Record();
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "-config" && argc > 2) {
    Put(STD_OUTPUT_HANDLE, std::string("core running with ") + argv[2] + "\n");
    Put(STD_ERROR_HANDLE, "core log on stderr\n");
    for (;;) ::Sleep(1000);
  }
  if (mode == "say") {
    for (int i = 2; i < argc; ++i) Put(i % 2 == 0 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE, argv[i]);
    return 0;
  }
  if (mode == "flood" && argc > 2) {
    const std::size_t total = std::strtoul(argv[2], nullptr, 10);
    std::string bytes;
    while (bytes.size() < total) bytes += "0123456789";
    bytes.resize(total);
    Put(STD_OUTPUT_HANDLE, bytes);
    return 0;
  }
  if (mode == "hang") {
    Put(STD_OUTPUT_HANDLE, "hanging\n");
    for (;;) ::Sleep(1000);
  }
  std::fprintf(stderr, "proc_child: unknown mode\n");
  return 100;
}
