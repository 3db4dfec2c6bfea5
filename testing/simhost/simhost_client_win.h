#pragma once
// Talks to the Linux-side helper of the simulated Windows host over loopback TCP.
// Our netsh/route/ipconfig stand-ins and the tests' control requests ("sim ...")
// both go through here.

#include <cstdint>
#include <string>

namespace norvane::testing {

// Port of the helper inside the simulated host's namespace; overridable with the
// environment variable NORVANE_SIMHOST_PORT.
inline constexpr unsigned short kSimHostDefaultPort = 47800;

struct SimHostReply {
  bool reached = false;  // false: the helper could not be reached
  int exit_code = 1;
  std::string output;
  std::string failure;  // where and why the helper could not be reached
};

// Sends one request: `tool` ("netsh", "route", "ipconfig" or "sim") and its argument text.
SimHostReply SimHostRequest(const std::string& tool, const std::string& args);

// Control request for tests; returns the output, and the exit code through `exit_code`.
std::string SimControl(const std::string& args, int* exit_code = nullptr);

// A request that keeps its connection: the helper serves it for as long as the
// connection stays open ("tun" attach requests of our tun2socks stand-in).
class SimHostHold {
 public:
  // Sends `tool` and `args` (one line each) and reads the status line and one line.
  SimHostHold(const std::string& tool, const std::string& args);
  ~SimHostHold();
  SimHostHold(const SimHostHold&) = delete;
  SimHostHold& operator=(const SimHostHold&) = delete;

  const SimHostReply& reply() const { return reply_; }
  // True while the helper keeps serving the request; waits up to `ms` for a change.
  bool StillHeld(unsigned ms);

 private:
  SimHostReply reply_;
  std::uintptr_t socket_;
  bool started_ = false;
};

}  // namespace norvane::testing
