/*
 * Path and text helpers for child processes: a working folder from an executable path, a
 * lower-cased host-folder prefix that IsStrayComponent matches leftover xray.exe or tun2socks.exe
 * images against, and appending captured output up to a NUL.
 */
#include "engine/process/child_process_text.h"

#include <cwctype>
#include <string>

namespace norvane::process {
namespace {

std::wstring Lower(std::wstring_view text) {
  std::wstring out(text);
  for (wchar_t& c : out) c = static_cast<wchar_t>(std::towlower(static_cast<std::wint_t>(c)));
  return out;
}

}  // namespace

std::string WorkingDirectoryOf(std::string_view executable_path) {
  const std::size_t last = executable_path.find_last_of("\\/");
  if (last == std::string_view::npos) return {};
  // Only a separator at index 2 after "X:" is kept: "C:\xray.exe" gives "C:\", while
  // "C:\App\x.exe" gives "C:\App".
  const bool drive_root = last == 2 && executable_path[1] == ':';
  return std::string(executable_path.substr(0, drive_root ? last + 1 : last));
}

std::wstring StrayComponentPrefix(std::wstring_view module_path) {
  const std::size_t last = module_path.find_last_of(L"\\/");
  if (last == std::wstring_view::npos) return {};
  return Lower(module_path.substr(0, last + 1));
}

bool IsStrayComponent(std::wstring_view prefix, std::wstring_view exe_name,
                      std::wstring_view image_path) {
  if (prefix.empty()) return false;
  const std::wstring name = Lower(exe_name);
  if (name != L"xray.exe" && name != L"tun2socks.exe") return false;
  // The prefix ends in a separator, so "c:\apple\x.exe" does not match "c:\app\".
  return Lower(image_path).starts_with(prefix);
}

void AppendCaptureChunk(std::string& output, const char* bytes, std::size_t count) {
  std::size_t length = 0;
  while (length < count && bytes[length] != '\0') ++length;
  output.append(bytes, length);
}

}  // namespace norvane::process
