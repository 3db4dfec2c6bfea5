#pragma once
// Wine shows the Linux root as drive Z:, so a build path known to CMake becomes a
// Windows path by prefixing "Z:" and turning the separators.

#include <string>

namespace norvane::testing {

inline std::wstring WinePathOf(const std::string& unix_path) {
  std::wstring out = L"Z:";
  for (char c : unix_path) out.push_back(c == '/' ? L'\\' : static_cast<wchar_t>(c));
  return out;
}

}  // namespace norvane::testing
