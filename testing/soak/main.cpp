// norvane_soak_tool: the Windows side of scripts/soak_vpn.sh, run by hand.
//   norvane_soak_tool figures IMAGE [SAMPLES]
//       handle count and private bytes of the process whose image name is IMAGE
//       (case-insensitive, e.g. NorvaneTunnel.exe); with SAMPLES > 1 it reads that
//       many times 200 ms apart and prints the median of each figure, so one
//       pipe connection open at the moment of a read does not count.
//       Prints "pid=P handles=H handle_list=L private_bytes=B working_set=W":
//       H from GetProcessHandleCount, L the process's entries in the system's
//       handle list (Wine answers GetProcessHandleCount with 0, the list is real
//       there), B the private commit charge. Exit 1 when the process is missing
//       or a figure cannot be read.
//   norvane_soak_tool hammer STOPFILE
//       status requests on the tunnel pipe, one after another as fast as they
//       go, until STOPFILE exists; then prints
//       "requests=N ok=N errors=N tunnel_up=N open_errors=N io_errors=N
//        bad_replies=N max_ms=N".
//       The service serves only programs from its own folder: copy this one there.
#include <windows.h>
// psapi and toolhelp need windows.h first.
#include <psapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "engine/names.h"
#include "engine/win32/scoped_handle.h"
#include "ipc/pipe_byte_stream_win.h"
#include "ipc/protocol.h"

namespace {

using norvane::win32::UniqueHandle;

std::wstring Widen(const char* text) {
  const int n = ::MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
  std::wstring wide(n > 0 ? n : 0, L'\0');
  if (n > 0) ::MultiByteToWideChar(CP_ACP, 0, text, -1, wide.data(), n);
  if (!wide.empty()) wide.pop_back();  // the terminator
  return wide;
}

DWORD FindProcess(const std::wstring& image) {
  UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return 0;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot.Get(), &entry); more;
       more = ::Process32NextW(snapshot.Get(), &entry)) {
    if (_wcsicmp(entry.szExeFile, image.c_str()) == 0) return entry.th32ProcessID;
  }
  return 0;
}

// The system's handle list (SystemExtendedHandleInformation), declared here as
// the documented layout: mingw's winternl.h does not carry it.
struct HandleEntry {
  PVOID object;
  ULONG_PTR process_id;
  ULONG_PTR handle_value;
  ULONG granted_access;
  USHORT creator_back_trace_index;
  USHORT object_type_index;
  ULONG handle_attributes;
  ULONG reserved;
};
struct HandleList {
  ULONG_PTR count;
  ULONG_PTR reserved;
  HandleEntry handles[1];
};
using QuerySystemInformation = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);
constexpr ULONG kSystemExtendedHandleInformation = 64;
constexpr LONG kStatusInfoLengthMismatch = static_cast<LONG>(0xC0000004);

// The number of handles `pid` holds, or -1 when the list cannot be read.
long long CountListedHandles(DWORD pid) {
  const auto query = reinterpret_cast<QuerySystemInformation>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
  if (query == nullptr) return -1;
  std::vector<unsigned char> buffer(1 << 20);
  for (int attempt = 0; attempt < 8; ++attempt) {
    ULONG needed = 0;
    const LONG status = query(kSystemExtendedHandleInformation, buffer.data(),
                              static_cast<ULONG>(buffer.size()), &needed);
    if (status == kStatusInfoLengthMismatch) {
      buffer.resize(std::max<std::size_t>(buffer.size() * 2, needed + 65536));
      continue;
    }
    if (status < 0) return -1;
    const auto* list = reinterpret_cast<const HandleList*>(buffer.data());
    long long count = 0;
    for (ULONG_PTR i = 0; i < list->count; ++i) count += list->handles[i].process_id == pid;
    return count;
  }
  return -1;
}

struct Figures {
  DWORD handles = 0;
  long long handle_list = -1;
  SIZE_T private_bytes = 0;
  SIZE_T working_set = 0;
};

bool ReadFigures(HANDLE process, DWORD pid, Figures* out, std::string* error) {
  if (!::GetProcessHandleCount(process, &out->handles)) {
    *error = "GetProcessHandleCount failed: " + std::to_string(::GetLastError());
    return false;
  }
  out->handle_list = CountListedHandles(pid);
  PROCESS_MEMORY_COUNTERS_EX memory{};
  memory.cb = sizeof memory;
  if (!::GetProcessMemoryInfo(process, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&memory),
                              sizeof memory)) {
    *error = "GetProcessMemoryInfo failed: " + std::to_string(::GetLastError());
    return false;
  }
  // Wine fills only the basic counters (and says so in cb); PagefileUsage is the
  // same commit charge there, which Windows also reports in PrivateUsage.
  out->private_bytes = memory.cb >= sizeof memory ? memory.PrivateUsage : memory.PagefileUsage;
  out->working_set = memory.WorkingSetSize;
  return true;
}

template <typename T>
T Median(std::vector<T> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

int RunFigures(const char* image, int samples) {
  const DWORD pid = FindProcess(Widen(image));
  if (pid == 0) {
    std::printf("figures: no process %s\n", image);
    return 1;
  }
  UniqueHandle process(::OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid));
  if (!process) {
    std::printf("figures: OpenProcess(%lu) failed: %lu\n", pid, ::GetLastError());
    return 1;
  }
  std::vector<DWORD> handles;
  std::vector<long long> handle_list;
  std::vector<SIZE_T> private_bytes, working_set;
  for (int i = 0; i < samples; ++i) {
    if (i > 0) ::Sleep(200);
    Figures figures;
    std::string error;
    if (!ReadFigures(process.Get(), pid, &figures, &error)) {
      std::printf("figures: %s\n", error.c_str());
      return 1;
    }
    handles.push_back(figures.handles);
    handle_list.push_back(figures.handle_list);
    private_bytes.push_back(figures.private_bytes);
    working_set.push_back(figures.working_set);
  }
  std::printf("pid=%lu handles=%lu handle_list=%lld private_bytes=%llu working_set=%llu\n", pid,
              Median(handles), Median(handle_list),
              static_cast<unsigned long long>(Median(private_bytes)),
              static_cast<unsigned long long>(Median(working_set)));
  return 0;
}

struct HammerCounts {
  unsigned long long requests = 0, ok = 0, tunnel_up = 0;
  unsigned long long open_errors = 0, io_errors = 0, bad_replies = 0;
  ULONGLONG max_ms = 0;
  unsigned long long errors() const { return open_errors + io_errors + bad_replies; }
};

enum class Opened { kPipe, kRetry, kFailed };

// One open attempt. Busy and between-instances are the normal states of a pipe
// served one client at a time; waits are short so the stop file is seen.
Opened OpenPipe(UniqueHandle* pipe, DWORD* error) {
  constexpr const wchar_t* kPipe = norvane::names::kPipeNameW;
  HANDLE handle = ::CreateFileW(kPipe, GENERIC_READ | FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES, 0,
                                nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  if (handle != INVALID_HANDLE_VALUE) {
    *pipe = UniqueHandle(handle);
    return Opened::kPipe;
  }
  *error = ::GetLastError();
  if (*error == ERROR_PIPE_BUSY) {
    ::WaitNamedPipeW(kPipe, 1000);
    return Opened::kRetry;
  }
  if (*error == ERROR_FILE_NOT_FOUND) {
    ::Sleep(1);
    return Opened::kRetry;
  }
  return Opened::kFailed;
}

void NoteError(const char* what, unsigned long long request, DWORD code, unsigned long long* count) {
  // The first few in full; the totals tell the rest.
  if (++*count <= 5) std::fprintf(stderr, "hammer: request %llu: %s (%lu)\n", request, what, code);
}

int RunHammer(const char* stop_file) {
  const std::wstring stop = Widen(stop_file);
  HammerCounts counts;
  // Waits for a busy server count towards one request; a hung server would
  // otherwise keep this loop from ever seeing the stop file, so reads are bounded.
  constexpr DWORD kReadBudgetMs = 15000;
  constexpr ULONGLONG kGiveUpOpenMs = 60000;
  ULONGLONG next_stop_check = 0;
  for (;;) {
    const ULONGLONG begin = ::GetTickCount64();
    if (begin >= next_stop_check) {
      if (::GetFileAttributesW(stop.c_str()) != INVALID_FILE_ATTRIBUTES) break;
      next_stop_check = begin + 100;
    }
    ++counts.requests;
    UniqueHandle pipe;
    DWORD error = 0;
    Opened opened = Opened::kRetry;
    bool stopping = false;
    while ((opened = OpenPipe(&pipe, &error)) == Opened::kRetry) {
      const ULONGLONG now = ::GetTickCount64();
      if (now - begin > kGiveUpOpenMs) break;
      if (::GetFileAttributesW(stop.c_str()) != INVALID_FILE_ATTRIBUTES) {
        stopping = true;
        break;
      }
    }
    if (stopping) {
      --counts.requests;  // never sent
      break;
    }
    if (opened != Opened::kPipe) {
      NoteError("open failed", counts.requests, error, &counts.open_errors);
      continue;
    }
    norvane::ipc::TimedPipeByteStream stream(pipe.Get(), kReadBudgetMs, 5000);
    std::string reply;
    if (!norvane::ipc::WriteRequest(stream, static_cast<std::uint32_t>(norvane::ipc::Command::kStatus), "") ||
        !norvane::ipc::ReadFrame(stream, &reply)) {
      NoteError("no reply", counts.requests, ::GetLastError(), &counts.io_errors);
      continue;
    }
    norvane::ipc::StatusPayload status;
    std::string parse_error;
    if (!norvane::ipc::ParseStatusResponse(reply, &status, &parse_error) ||
        reply.rfind("OK running=", 0) != 0) {
      NoteError(("bad reply: " + reply).c_str(), counts.requests, 0, &counts.bad_replies);
      continue;
    }
    ++counts.ok;
    if (status.tunnel) ++counts.tunnel_up;
    counts.max_ms = std::max(counts.max_ms, ::GetTickCount64() - begin);
  }
  std::printf("requests=%llu ok=%llu errors=%llu tunnel_up=%llu open_errors=%llu io_errors=%llu "
              "bad_replies=%llu max_ms=%llu\n",
              counts.requests, counts.ok, counts.errors(), counts.tunnel_up, counts.open_errors,
              counts.io_errors, counts.bad_replies, counts.max_ms);
  return counts.errors() == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "figures") == 0) {
    const int samples = argc >= 4 ? std::max(1, std::atoi(argv[3])) : 1;
    return RunFigures(argv[2], samples);
  }
  if (argc == 3 && std::strcmp(argv[1], "hammer") == 0) return RunHammer(argv[2]);
  std::fprintf(stderr, "usage: norvane_soak_tool figures IMAGE [SAMPLES] | hammer STOPFILE\n");
  return 2;
}
