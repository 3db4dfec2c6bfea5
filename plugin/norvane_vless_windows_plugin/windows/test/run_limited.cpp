// run_limited.exe PROGRAM [ARGS...]: runs PROGRAM with the linked, non-elevated
// token of this process's administrator token, as a user without a UAC
// approval starts it, and exits with its exit code. Wine starts every process
// elevated; the plugin's tests use this to see it without administrator rights.

#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "testing/launch/launch.h"

int main() {
  const std::vector<std::wstring> args = norvane::testing::OwnArguments();
  if (args.size() < 2) {
    std::fprintf(stderr, "usage: run_limited PROGRAM [ARGS...]\n");
    return 64;
  }
  const std::wstring command_line = norvane::testing::JoinCommandLine(args, 1);

  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
    std::fprintf(stderr, "OpenProcessToken failed: %lu\n", ::GetLastError());
    return 65;
  }
  TOKEN_LINKED_TOKEN linked{};
  DWORD size = 0;
  const BOOL have_linked =
      ::GetTokenInformation(token, TokenLinkedToken, &linked, sizeof linked, &size);
  ::CloseHandle(token);
  if (!have_linked) {
    std::fprintf(stderr, "no linked token: %lu\n", ::GetLastError());
    return 65;
  }
  DWORD exit_code = 1;
  if (!norvane::testing::RunAndWait(command_line, linked.LinkedToken, nullptr, &exit_code)) {
    std::fprintf(stderr, "CreateProcessAsUser failed: %lu\n", ::GetLastError());
    ::CloseHandle(linked.LinkedToken);
    return 66;
  }
  ::CloseHandle(linked.LinkedToken);
  return static_cast<int>(exit_code);
}
