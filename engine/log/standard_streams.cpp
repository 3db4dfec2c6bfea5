#include "engine/log/standard_streams.h"

#include <cstdio>

namespace norvane::log {

void StandardStreamsSink::WriteError(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void StandardStreamsSink::WriteOutput(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace norvane::log
