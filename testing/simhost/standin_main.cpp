// Our stand-in for one Windows network tool (netsh, route or ipconfig) inside the
// simulated host: it hands its argument text to the Linux-side helper, prints
// the helper's output and exits with its code.
#include <windows.h>

#include <cstdio>
#include <string>

#include "testing/simhost/simhost_client_win.h"

#ifndef NORVANE_STANDIN_TOOL
#error "NORVANE_STANDIN_TOOL names the tool this build stands in for"
#endif

namespace {

// The argument text exactly as the caller wrote it: the command line without
// the program token (quoted or not) and the blanks after it.
std::string ArgumentText() {
  const char* p = GetCommandLineA();
  if (*p == '"') {
    ++p;
    while (*p != '\0' && *p != '"') ++p;
    if (*p == '"') ++p;
  } else {
    while (*p != '\0' && *p != ' ' && *p != '\t') ++p;
  }
  while (*p == ' ' || *p == '\t') ++p;
  return p;
}

}  // namespace

int main() {
  norvane::testing::SimHostReply reply =
      norvane::testing::SimHostRequest(NORVANE_STANDIN_TOOL, ArgumentText());
  if (!reply.reached) {
    // Callers often hide our output, so the reason also goes to a file.
    std::fprintf(stderr, "%s: simulated host helper not reachable: %s\n", NORVANE_STANDIN_TOOL, reply.failure.c_str());
    if (FILE* f = std::fopen("C:\\windows\\temp\\simhost-standin.log", "a")) {
      std::fprintf(f, "%s %s: %s\n", NORVANE_STANDIN_TOOL, ArgumentText().c_str(), reply.failure.c_str());
      std::fclose(f);
    }
    return 1;
  }
  std::fwrite(reply.output.data(), 1, reply.output.size(), stdout);
  return reply.exit_code;
}
