#include "engine/log/file_sink_win.h"

#include <windows.h>

#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>

#include "engine/log/tunnel_log_line.h"
#include "engine/names.h"
#include "engine/win32/scoped_handle.h"

namespace norvane::log {
namespace {

// Never destroyed: threads may still log while the process ends.
std::mutex& LogMutex() {
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}

// Returns whether the log file exists.
bool RotateIfLarge() {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(names::kTunnelLogW, GetFileExInfoStandard, &data)) return false;
  const std::uint64_t size =
      (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  if (!TunnelLogNeedsRotation(size)) return true;
  // Either may fail (the other program may hold the file): the log then grows
  // until a later line manages the rename.
  ::DeleteFileW(names::kTunnelLogBackupW);
  ::MoveFileW(names::kTunnelLogW, names::kTunnelLogBackupW);
  return true;
}

std::tm LocalNow() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_s(&local, &now);
  return local;
}

// The service and the plugin append to the same file. Append-only handles are
// not atomic between processes everywhere (Wine loses lines under load), so each
// line is written under an exclusive lock on one byte far past any real log
// size: readers are never blocked, and the other program waits at most one line.
void AppendLocked(HANDLE file, const std::string& line) {
  OVERLAPPED lock_byte{};
  lock_byte.Offset = 0xFFFFFFFFu;
  lock_byte.OffsetHigh = 0x7FFFFFFFu;
  const bool locked = ::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &lock_byte) != FALSE;
  LARGE_INTEGER zero{};
  ::SetFilePointerEx(file, zero, nullptr, FILE_END);
  DWORD written = 0;
  ::WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  if (locked) ::UnlockFileEx(file, 0, 1, 0, &lock_byte);
}

}  // namespace

void FileSink::WriteTunnelLine(std::string_view message) {
  std::lock_guard<std::mutex> lock(LogMutex());
  // An existing log means its folders exist: the service writes a line per
  // request, so the two directory calls are saved on all but the first line.
  if (!RotateIfLarge()) {
    ::CreateDirectoryW(names::kLogRootDirW, nullptr);
    ::CreateDirectoryW(names::kLogDirW, nullptr);
  }
  // Append and read only: the log folder grants users no more on the file (no
  // writing over it), and the lock below needs read or write access.
  win32::UniqueHandle file(::CreateFileW(names::kTunnelLogW, FILE_READ_DATA | FILE_APPEND_DATA | SYNCHRONIZE,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return;
  const std::string line = FormatTunnelLogLine(LocalNow(), message);
  AppendLocked(file.Get(), line);
}

void FileSink::WriteOutput(std::string_view text) {
  StandardStreamsSink::WriteOutput(text);
  ::OutputDebugStringA(std::string(text).c_str());
}

}  // namespace norvane::log
