#include "engine/win32/scoped_handle.h"

#include <gtest/gtest.h>

#include <vector>

namespace norvane::win32 {
namespace {

TEST(ScopedHandle, KernelHandleOwnsAndClosesOnceWithBothFailureValuesEmpty) {
  EXPECT_FALSE(UniqueHandle(nullptr));
  EXPECT_FALSE(UniqueHandle(INVALID_HANDLE_VALUE));

  HANDLE raw = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  UniqueHandle first(raw);
  ASSERT_TRUE(first);
  UniqueHandle second = std::move(first);
  EXPECT_FALSE(first);
  EXPECT_EQ(second.Get(), raw);
  DWORD flags = 0;
  EXPECT_TRUE(::GetHandleInformation(raw, &flags));
  second.Reset();
  EXPECT_FALSE(::GetHandleInformation(raw, &flags));  // closed by the reset

  UniqueHandle kept(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  HANDLE released = kept.Release();
  EXPECT_FALSE(kept);
  EXPECT_TRUE(::GetHandleInformation(released, &flags));  // not closed
  ::CloseHandle(released);
}

TEST(ScopedHandle, ClosingKeepsTheCallersLastError) {
  UniqueHandle owned(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  ::SetLastError(ERROR_FILE_NOT_FOUND);
  owned.Reset();
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

  // A close that itself fails does not leak its error either.
  struct FailingClose {
    using Handle = int;
    static Handle Null() { return 0; }
    static bool IsValid(Handle h) { return h != 0; }
    static void Close(Handle) { ::SetLastError(ERROR_INVALID_HANDLE); }
  };
  {
    ScopedHandle<FailingClose> failing(7);
    ::SetLastError(ERROR_ACCESS_DENIED);
  }
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

// Traits with state, as the Wintun adapter's: each owner closes through the closer
// it was given, also after a move and a reset with new traits.
TEST(ScopedHandle, StatefulTraitsTravelWithTheirHandle) {
  std::vector<int> closed_a;
  std::vector<int> closed_b;
  struct Recorder {
    using Handle = int;
    std::vector<int>* log = nullptr;
    static Handle Null() { return 0; }
    static bool IsValid(Handle h) { return h != 0; }
    void Close(Handle h) const { log->push_back(h); }
  };
  {
    ScopedHandle<Recorder> a(1, Recorder{&closed_a});
    ScopedHandle<Recorder> moved = std::move(a);
    moved.Reset(2, Recorder{&closed_b});  // 1 closes through a's closer
    a = std::move(moved);
  }
  EXPECT_EQ(closed_a, std::vector<int>{1});
  EXPECT_EQ(closed_b, std::vector<int>{2});
}

}  // namespace
}  // namespace norvane::win32
