#include "engine/xray/environment_block.h"

#include <vector>

namespace norvane::xray {
namespace {

wchar_t Upper(wchar_t c) { return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - L'a' + L'A') : c; }

int CompareNames(std::wstring_view a, std::wstring_view b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const wchar_t x = Upper(a[i]);
    const wchar_t y = Upper(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : a.size() < b.size() ? -1 : 1;
}

// The name of an entry: up to its first "=" after the first character (a leading
// "=" belongs to names such as "=C:").
std::wstring_view NameOf(std::wstring_view entry) {
  const std::size_t equals = entry.find(L'=', 1);
  return entry.substr(0, equals);
}

}  // namespace

std::wstring EnvironmentBlockWith(std::wstring_view block, std::wstring_view name, std::wstring_view value) {
  std::vector<std::wstring_view> entries;
  while (!block.empty() && block.front() != L'\0') {
    const std::size_t end = block.find(L'\0');
    entries.push_back(block.substr(0, end));
    if (end == std::wstring_view::npos) break;
    block.remove_prefix(end + 1);
  }
  std::wstring added(name);
  added.append(L"=").append(value);

  std::wstring out;
  bool placed = false;
  for (const std::wstring_view entry : entries) {
    const int order = CompareNames(NameOf(entry), name);
    if (order == 0) continue;  // replaced
    if (order > 0 && !placed) {
      out.append(added).push_back(L'\0');
      placed = true;
    }
    out.append(entry).push_back(L'\0');
  }
  if (!placed) out.append(added).push_back(L'\0');
  out.push_back(L'\0');
  return out;
}

}  // namespace norvane::xray
