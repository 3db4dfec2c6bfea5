// The adapter holder against our wintun.dll stand-ins.
#include "engine/vpn/wintun_holder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/log/memory_sink.h"
#include "testing/wine/wine_paths.h"

namespace norvane::vpn {
namespace {

using ::testing::ElementsAre;
using norvane::testing::WinePathOf;

class WintunHolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t temp[MAX_PATH] = {};
    ::GetTempPathW(MAX_PATH, temp);
    scratch_ = std::wstring(temp) + L"norvane_wintun_" + std::to_wstring(::GetCurrentProcessId());
    ::CreateDirectoryW(scratch_.c_str(), nullptr);
  }

  // A private copy of one variant, so its call record and markers are ours.
  std::wstring Install(const char* built, const wchar_t* name) {
    const std::wstring path = scratch_ + L"\\" + name;
    ::DeleteFileW((path + L".calls").c_str());
    ::DeleteFileW((path + L".adapter-Norvane").c_str());
    EXPECT_TRUE(::CopyFileW(WinePathOf(built).c_str(), path.c_str(), FALSE));
    return path;
  }

  static std::vector<std::string> TakeCalls(const std::wstring& dll) {
    const std::wstring calls = dll + L".calls";
    std::vector<std::string> out;
    {
      std::ifstream in(calls.c_str());
      for (std::string line; std::getline(in, line);) out.push_back(line);
    }
    ::DeleteFileW(calls.c_str());
    return out;
  }

  static std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

  std::vector<std::string> ReadTunnelLogMessages() { return sink_->TunnelLines(); }

  std::wstring scratch_;
  log::ScopedMemorySink sink_;
};

TEST_F(WintunHolderTest, CreatesOnceThenOpensTheExistingAdapter) {
  const std::wstring dll = Install(NORVANE_FAKE_WINTUN, L"wintun_good.dll");
  {
    WintunHolder holder([&] { return dll; });
    EXPECT_TRUE(holder.EnsureAdapter());
    EXPECT_THAT(TakeCalls(dll), ElementsAre("open Norvane", "create Norvane|Norvane WinTUN|no-guid"));
    EXPECT_TRUE(holder.EnsureAdapter());
    EXPECT_TRUE(TakeCalls(dll).empty());
    holder.ReleaseAdapter();
    holder.ReleaseAdapter();
    EXPECT_THAT(TakeCalls(dll), ElementsAre("close Norvane"));
    EXPECT_TRUE(holder.EnsureAdapter());
    EXPECT_THAT(TakeCalls(dll), ElementsAre("open Norvane"));
  }
  // The holder's end closes the adapter it still held, silently.
  EXPECT_THAT(TakeCalls(dll), ElementsAre("close Norvane"));
  EXPECT_THAT(ReadTunnelLogMessages(),
              ElementsAre("WintunHolder: loaded " + Narrow(dll),
                          "WintunHolder: persistent Norvane adapter ready",
                          "WintunHolder: released adapter for VPN session",
                          "WintunHolder: released adapter for VPN session",
                          "WintunHolder: persistent Norvane adapter ready"));
  EXPECT_EQ(::GetModuleHandleW(dll.c_str()), nullptr);
}

// What the process-wide holder's Shutdown does at a program's stop.
TEST_F(WintunHolderTest, CloseUnloadsSilentlyAndTheHolderCanStartAgain) {
  const std::wstring dll = Install(NORVANE_FAKE_WINTUN, L"wintun_close.dll");
  WintunHolder holder([&] { return dll; });
  ASSERT_TRUE(holder.EnsureAdapter());
  TakeCalls(dll);
  sink_->TakeTunnelLines();
  holder.Close();
  EXPECT_THAT(TakeCalls(dll), ElementsAre("close Norvane"));
  EXPECT_EQ(::GetModuleHandleW(dll.c_str()), nullptr);
  EXPECT_TRUE(sink_->TunnelLines().empty());
  EXPECT_TRUE(holder.EnsureAdapter());
  EXPECT_THAT(TakeCalls(dll), ElementsAre("open Norvane"));
}

TEST_F(WintunHolderTest, ReleaseWithoutAdapterStillLogs) {
  WintunHolder holder([] { return std::wstring(); });
  holder.ReleaseAdapter();
  EXPECT_THAT(ReadTunnelLogMessages(),
              ElementsAre("WintunHolder: released adapter for VPN session"));
}

TEST_F(WintunHolderTest, FailedSearchOrLoadIsRetriedEveryTime) {
  int searches = 0;
  std::wstring answer;
  WintunHolder holder([&] {
    ++searches;
    return answer;
  });
  EXPECT_FALSE(holder.EnsureAdapter());
  answer = scratch_ + L"\\absent.dll";
  EXPECT_FALSE(holder.EnsureAdapter());
  answer = Install(NORVANE_FAKE_WINTUN, L"wintun_late.dll");
  EXPECT_TRUE(holder.EnsureAdapter());
  EXPECT_EQ(searches, 3);
  const std::vector<std::string> log = ReadTunnelLogMessages();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0], "WintunHolder: wintun.dll not found");
  EXPECT_EQ(log[1], "WintunHolder: LoadLibrary failed: 126");
  EXPECT_EQ(log[3], "WintunHolder: persistent Norvane adapter ready");
}

TEST_F(WintunHolderTest, LibraryWithoutAnExportIsUnloadedAndSearchedAgain) {
  const std::wstring dll = Install(NORVANE_FAKE_WINTUN_NO_CLOSE, L"wintun_no_close.dll");
  int searches = 0;
  WintunHolder holder([&] {
    ++searches;
    return dll;
  });
  EXPECT_FALSE(holder.EnsureAdapter());
  EXPECT_EQ(::GetModuleHandleW(dll.c_str()), nullptr);
  EXPECT_FALSE(holder.EnsureAdapter());
  EXPECT_EQ(searches, 2);
  EXPECT_TRUE(TakeCalls(dll).empty());
  EXPECT_THAT(ReadTunnelLogMessages(), ElementsAre("WintunHolder: missing Wintun exports",
                                                   "WintunHolder: missing Wintun exports"));
}

TEST_F(WintunHolderTest, FailingOpenAndCreateAreLoggedWithTheError) {
  const std::wstring dll = Install(NORVANE_FAKE_WINTUN_FAIL, L"wintun_fail.dll");
  WintunHolder holder([&] { return dll; });
  EXPECT_FALSE(holder.EnsureAdapter());
  EXPECT_THAT(TakeCalls(dll), ElementsAre("open Norvane", "create Norvane|Norvane WinTUN|no-guid"));
  const std::vector<std::string> log = ReadTunnelLogMessages();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1], "WintunHolder: could not create/open Norvane adapter: 5");
}

}  // namespace
}  // namespace norvane::vpn
