/*
 * Implements norvanectl's system interface on Windows: console output, whole-file reads, reads of
 * the tunnel log, registering the service, proxy sessions, interrupts, sleeping and the clock. The
 * helpers convert between UTF-8 and UTF-16 so that the rest of norvanectl works in UTF-8 while
 * Windows calls take wide strings. OwnFolder finds the folder of the running executable, and
 * InstallService uses it to find NorvaneTunnel.exe there. The constructor installs the interrupt
 * handlers, so Interrupted can only report an interrupt that arrives after a WindowsCliSystem
 * exists.
 */
#include "tools/norvanectl/system_win.h"

#include <cstdio>
#include <ctime>

#include "engine/names.h"
#include "engine/win32/scoped_handle.h"
#include "tools/norvanectl/interrupt_win.h"

namespace norvane::ctl {
namespace {

// Trailing newlines, spaces and periods are trimmed before the code is appended, so "The system
// cannot find the file specified.\r\n" for error 2 becomes "The system cannot find the file
// specified (error 2)". When Windows has no text for the code, the result is just "error 2".
std::string SystemMessage(DWORD error) {
  wchar_t* buffer = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  // The owner releases the buffer on every return, and it is also in place when FormatMessageW
  // failed and left buffer null.
  win32::ScopedLocalMemory owner(buffer);
  std::wstring text = length != 0 ? std::wstring(buffer, length) : std::wstring();
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ' ||
                           text.back() == L'.')) {
    text.pop_back();
  }
  if (text.empty()) return "error " + std::to_string(error);
  return ToUtf8(text) + " (error " + std::to_string(error) + ")";
}

// Seeks to offset, then appends 64 KiB chunks until a read returns nothing or fails. Once the seek
// succeeds the result is true, and the text holds whatever was read before the loop stopped.
bool ReadWholeFrom(HANDLE file, std::uint64_t offset, std::string* text) {
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(offset);
  if (!::SetFilePointerEx(file, at, nullptr, FILE_BEGIN)) return false;
  text->clear();
  char buffer[65536];
  DWORD got = 0;
  while (::ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0)
    text->append(buffer, got);
  return true;
}

}  // namespace

// Uses two passes: the first call only measures the UTF-8 length and the second fills a string of
// that size. Empty input returns at once, because a zero-length call would report failure as size
// 0.
std::string ToUtf8(const std::wstring& text) {
  if (text.empty()) return {};
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                        nullptr, nullptr);
  return out;
}

std::wstring FromUtf8(const std::string& text) {
  if (text.empty()) return {};
  const int size =
      ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

// Starts with 1024 characters and doubles to 2048, 4096 and so on up to 32768. GetModuleFileNameW
// fills the whole buffer when the path is cut short, so only length < capacity means the full path
// arrived. For example, C:\Apps\Norvane App\norvanectl.exe yields C:\Apps\Norvane App. A failed
// call, a path with no separator or one longer than 32768 characters gives an empty string.
std::wstring OwnFolder() {
  for (DWORD capacity = 1024; capacity <= 32768; capacity *= 2) {
    std::wstring path(capacity, L'\0');
    const DWORD length = ::GetModuleFileNameW(nullptr, path.data(), capacity);
    if (length == 0) return {};
    if (length < capacity) {
      path.resize(length);
      const std::size_t cut = path.find_last_of(L"\\/");
      return cut == std::wstring::npos ? std::wstring() : path.substr(0, cut);
    }
  }
  return {};
}

// Interrupt handlers are installed as soon as the system object exists.
WindowsCliSystem::WindowsCliSystem() { InstallInterruptHandlers(); }

// Each write is flushed at once, so a reader on a pipe (as in the follow test) sees every line
// when it is printed, not when the buffer fills.
void WindowsCliSystem::Out(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// GetConsoleMode succeeds only for a console handle, so output redirected to a pipe or a file
// counts as not a terminal.
bool WindowsCliSystem::OutIsTerminal() {
  DWORD mode = 0;
  return ::GetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), &mode) != FALSE;
}

void WindowsCliSystem::Err(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// FILE_SHARE_WRITE lets the file be read while another program still has it open for writing. On
// failure, the error text comes from whichever step failed last, the open or the seek.
bool WindowsCliSystem::ReadFile(const std::string& path, std::string* content, std::string* error) {
  const win32::UniqueHandle file(::CreateFileW(FromUtf8(path).c_str(), GENERIC_READ,
                                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file || !ReadWholeFrom(file.Get(), 0, content)) {
    *error = SystemMessage(::GetLastError());
    return false;
  }
  return true;
}

Registration WindowsCliSystem::InstallService() {
  const std::wstring folder = OwnFolder();
  return InstallTunnelService(folder + L"\\NorvaneTunnel.exe");
}

Registration WindowsCliSystem::UninstallService() { return UninstallTunnelService(); }

bool WindowsCliSystem::ReadLog(LogFile which, std::uint64_t offset, std::string* text,
                               std::uint64_t* size) {
  // Shared every way: both programs keep appending to it and may rotate it.
  const win32::UniqueHandle file(
      ::CreateFileW(which == LogFile::kCurrent ? names::kTunnelLogW : names::kTunnelLogBackupW,
                    GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return false;
  LARGE_INTEGER length{};
  if (!::GetFileSizeEx(file.Get(), &length)) return false;
  *size = static_cast<std::uint64_t>(length.QuadPart);
  // An offset at or past the end gives empty text with success, so a caller polling from its last
  // size simply finds nothing new.
  if (offset >= *size) {
    text->clear();
    return true;
  }
  return ReadWholeFrom(file.Get(), offset, text);
}

std::string WindowsCliSystem::LogPath() { return ToUtf8(names::kTunnelLogW); }

std::unique_ptr<ProxySession> WindowsCliSystem::NewProxySession() { return MakeProxySession(); }

bool WindowsCliSystem::Interrupted() { return ctl::Interrupted(); }

void WindowsCliSystem::SleepMs(std::uint32_t ms) { ::Sleep(ms); }

std::int64_t WindowsCliSystem::NowSeconds() {
  return static_cast<std::int64_t>(std::time(nullptr));
}

}  // namespace norvane::ctl
