#pragma once
// Paths handed to child command lines are narrow text in the system code page.

#include <windows.h>

#include <string>

namespace norvane {

inline std::string NarrowPath(const std::wstring& path) {
  if (path.empty()) return {};
  const int size = ::WideCharToMultiByte(CP_ACP, 0, path.data(), static_cast<int>(path.size()),
                                         nullptr, 0, nullptr, nullptr);
  if (size <= 0) return {};
  std::string out(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_ACP, 0, path.data(), static_cast<int>(path.size()), out.data(), size,
                        nullptr, nullptr);
  return out;
}

}  // namespace norvane
