#pragma once
// One owner for every kind of Win32 resource the engine holds: kernel handles,
// library modules, IP Helper tables, LocalAlloc'd memory such as security
// descriptors, and the Wintun adapter. What differs per kind (which values mean
// "nothing", how to let go) lives in a traits type:
//
//   struct Traits {
//     using Handle = ...;
//     static Handle Null();                      // the value an empty owner holds
//     static bool IsValid(Handle);               // false for every failure value
//     void Close(Handle) const;                  // may be static
//   };
//
// Traits may carry state (the Wintun adapter's close function comes from the
// library it was loaded from). Closing keeps the thread's last-error value, so
// an owner that goes out of scope on a failure path cannot overwrite the error
// its caller is about to read.

#include <windows.h>

#include <utility>

namespace norvane::win32 {

template <typename Traits>
class ScopedHandle {
 public:
  using Handle = typename Traits::Handle;

  ScopedHandle() = default;
  explicit ScopedHandle(Handle handle, Traits traits = Traits())
      : handle_(handle), traits_(std::move(traits)) {}
  ~ScopedHandle() { Close(); }
  ScopedHandle(ScopedHandle&& other) noexcept
      : handle_(other.Release()), traits_(std::move(other.traits_)) {}
  ScopedHandle& operator=(ScopedHandle&& other) noexcept {
    if (this != &other) {
      Close();
      traits_ = std::move(other.traits_);
      handle_ = other.Release();
    }
    return *this;
  }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;

  bool IsValid() const { return Traits::IsValid(handle_); }
  explicit operator bool() const { return IsValid(); }
  Handle Get() const { return handle_; }
  const Traits& traits() const { return traits_; }

  // Gives up ownership without closing.
  Handle Release() { return std::exchange(handle_, Traits::Null()); }

  // Closes what is held (if anything) and takes `handle`, keeping the traits.
  void Reset(Handle handle = Traits::Null()) {
    Close();
    handle_ = handle;
  }
  // The same with the traits that belong to the new handle.
  void Reset(Handle handle, Traits traits) {
    Close();
    handle_ = handle;
    traits_ = std::move(traits);
  }

  void Close() {
    const Handle old = std::exchange(handle_, Traits::Null());
    if (!Traits::IsValid(old)) return;
    const DWORD last_error = ::GetLastError();
    traits_.Close(old);
    ::SetLastError(last_error);
  }

 private:
  Handle handle_ = Traits::Null();
  [[no_unique_address]] Traits traits_;
};

// Kernel handles. Null and INVALID_HANDLE_VALUE both mean "nothing owned", because
// Win32 uses either as the failure value.
struct KernelHandleTraits {
  using Handle = HANDLE;
  static Handle Null() { return nullptr; }
  static bool IsValid(Handle h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  static void Close(Handle h) { ::CloseHandle(h); }
};
using UniqueHandle = ScopedHandle<KernelHandleTraits>;

struct ModuleTraits {
  using Handle = HMODULE;
  static Handle Null() { return nullptr; }
  static bool IsValid(Handle h) { return h != nullptr; }
  static void Close(Handle h) { ::FreeLibrary(h); }
};
using ScopedModule = ScopedHandle<ModuleTraits>;

// Memory the system hands out with LocalAlloc (security descriptors from
// ConvertStringSecurityDescriptorToSecurityDescriptorW, for one).
struct LocalMemoryTraits {
  using Handle = void*;
  static Handle Null() { return nullptr; }
  static bool IsValid(Handle h) { return h != nullptr; }
  static void Close(Handle h) { ::LocalFree(h); }
};
using ScopedLocalMemory = ScopedHandle<LocalMemoryTraits>;

}  // namespace norvane::win32
