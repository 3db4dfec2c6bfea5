// run_limited.exe PROGRAM [ARGS...]: runs PROGRAM with the linked, non-elevated
// token of this process's administrator token, as a user without a UAC
// approval starts it, and exits with its exit code. Wine starts every process
// elevated; the plugin's tests use this to see it without administrator rights.

#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <string>

namespace {

// Quotes one argument so CommandLineToArgvW and the C runtime read it back unchanged.
std::wstring Quote(const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    return argument;
  }
  std::wstring quoted = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    quoted.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    quoted.push_back(c);
  }
  quoted.append(backslashes * 2, L'\\');
  quoted.push_back(L'"');
  return quoted;
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (argv == nullptr || argc < 2) {
    std::fprintf(stderr, "usage: run_limited PROGRAM [ARGS...]\n");
    return 64;
  }
  std::wstring command_line;
  for (int i = 1; i < argc; ++i) {
    if (!command_line.empty()) command_line += L' ';
    command_line += Quote(argv[i]);
  }
  ::LocalFree(argv);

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
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  // Handles are inherited so the program's output reaches the test's.
  if (!::CreateProcessAsUserW(linked.LinkedToken, nullptr, command_line.data(), nullptr, nullptr,
                              TRUE, 0, nullptr, nullptr, &startup, &process)) {
    std::fprintf(stderr, "CreateProcessAsUser failed: %lu\n", ::GetLastError());
    ::CloseHandle(linked.LinkedToken);
    return 66;
  }
  ::CloseHandle(linked.LinkedToken);
  ::CloseHandle(process.hThread);
  ::WaitForSingleObject(process.hProcess, INFINITE);
  DWORD exit_code = 1;
  ::GetExitCodeProcess(process.hProcess, &exit_code);
  ::CloseHandle(process.hProcess);
  return static_cast<int>(exit_code);
}
