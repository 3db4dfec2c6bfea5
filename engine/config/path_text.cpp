#include "engine/config/path_text.h"

namespace norvane::config {

std::string BasenameExe(std::string_view path) {
  const std::size_t slash = path.find_last_of("\\/");
  if (slash == std::string_view::npos) return std::string(path);
  return std::string(path.substr(slash + 1));
}

}  // namespace norvane::config
