// tunnel_log_writer TAG COUNT: writes COUNT tunnel-log lines "TAG i", so a test
// can run a second process against the same log at the same time.
#include <cstdlib>
#include <string>

#include "engine/log/tunnel_log.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string tag = argv[1];
  const int count = std::atoi(argv[2]);
  for (int i = 0; i < count; ++i) norvane::log::WriteTunnelLog(tag + " " + std::to_string(i));
  return 0;
}
