#pragma once
// Paths go into child command lines and log lines as narrow text in the system
// code page (characters outside it cannot be represented there).

#include <windows.h>

#include <string>

namespace norvane::win32 {

inline std::string NarrowPath(const std::wstring& path, UINT code_page = CP_ACP) {
  if (path.empty()) return {};
  const int size = ::WideCharToMultiByte(code_page, 0, path.data(), static_cast<int>(path.size()),
                                         nullptr, 0, nullptr, nullptr);
  if (size <= 0) return {};
  std::string out(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(code_page, 0, path.data(), static_cast<int>(path.size()), out.data(), size,
                        nullptr, nullptr);
  return out;
}

}  // namespace norvane::win32
