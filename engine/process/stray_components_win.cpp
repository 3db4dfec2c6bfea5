#include <windows.h>
#include <tlhelp32.h>

#include <string>
#include <string_view>

#include "engine/process/child_process.h"
#include "engine/process/child_process_text.h"
#include "engine/win32/scoped_handle.h"

namespace norvane::process {

void TerminateStrayComponents() {
  constexpr DWORD kPathChars = 520;
  wchar_t module_path[kPathChars];
  const DWORD length = ::GetModuleFileNameW(nullptr, module_path, kPathChars);
  if (length == 0 || length >= kPathChars) return;
  const std::wstring prefix = StrayComponentPrefix(std::wstring_view(module_path, length));
  if (prefix.empty()) return;

  win32::UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return;
  const DWORD self = ::GetCurrentProcessId();
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot.Get(), &entry); more;
       more = ::Process32NextW(snapshot.Get(), &entry)) {
    const std::wstring_view name(entry.szExeFile);
    if (entry.th32ProcessID == self) continue;  // never the host itself, whatever its name
    if (name.size() != 8 && name.size() != 13) continue;  // "xray.exe", "tun2socks.exe"
    win32::UniqueHandle process(::OpenProcess(
        PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, FALSE, entry.th32ProcessID));
    if (!process) continue;
    wchar_t image[kPathChars];
    DWORD image_length = kPathChars;
    if (!::QueryFullProcessImageNameW(process.Get(), 0, image, &image_length)) continue;
    if (IsStrayComponent(prefix, name, std::wstring_view(image, image_length))) {
      ::TerminateProcess(process.Get(), 0);
    }
  }
}

}  // namespace norvane::process
