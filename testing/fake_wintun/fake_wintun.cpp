// Our stand-in for wintun.dll: the three functions the adapter holder uses, with
// the library's published signatures. Each call appends one line to "<dll>.calls"
// next to the library; an adapter "exists" while "<dll>.adapter-<name>" does.
// Variants (compile definitions): FAKE_WINTUN_NO_CLOSE leaves out
// WintunCloseAdapter; FAKE_WINTUN_FAIL makes open and create fail with
// ERROR_ACCESS_DENIED.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

struct FakeAdapter {
  std::wstring name;
};

std::wstring OwnPath() {
  HMODULE self = nullptr;
  ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                           GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&OwnPath), &self);
  wchar_t path[MAX_PATH * 4] = {};
  ::GetModuleFileNameW(self, path, MAX_PATH * 4);
  return path;
}

void Record(const std::wstring& line) {
  FILE* file = _wfopen((OwnPath() + L".calls").c_str(), L"ab");
  if (file == nullptr) return;
  std::string narrow;  // the names we record are ASCII
  for (wchar_t c : line) narrow.push_back(static_cast<char>(c));
  narrow.push_back('\n');
  std::fwrite(narrow.data(), 1, narrow.size(), file);
  std::fclose(file);
}

[[maybe_unused]] std::wstring MarkerOf(const wchar_t* name) { return OwnPath() + L".adapter-" + name; }

}  // namespace

extern "C" {

__declspec(dllexport) void* WINAPI WintunOpenAdapter(const wchar_t* name) {
  Record(std::wstring(L"open ") + name);
#ifdef FAKE_WINTUN_FAIL
  ::SetLastError(ERROR_ACCESS_DENIED);
  return nullptr;
#else
  if (::GetFileAttributesW(MarkerOf(name).c_str()) == INVALID_FILE_ATTRIBUTES) {
    ::SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  return new FakeAdapter{name};
#endif
}

__declspec(dllexport) void* WINAPI WintunCreateAdapter(const wchar_t* name,
                                                        const wchar_t* tunnel_type,
                                                        const GUID* requested_guid) {
  Record(std::wstring(L"create ") + name + L"|" + tunnel_type + L"|" +
         (requested_guid == nullptr ? L"no-guid" : L"guid"));
#ifdef FAKE_WINTUN_FAIL
  ::SetLastError(ERROR_ACCESS_DENIED);
  return nullptr;
#else
  FILE* marker = _wfopen(MarkerOf(name).c_str(), L"wb");
  if (marker != nullptr) std::fclose(marker);
  return new FakeAdapter{name};
#endif
}

#ifndef FAKE_WINTUN_NO_CLOSE
__declspec(dllexport) void WINAPI WintunCloseAdapter(void* adapter) {
  auto* fake = static_cast<FakeAdapter*>(adapter);
  Record(L"close " + fake->name);
  delete fake;
}
#endif

}  // extern "C"
