// The system proxy against Wine's WinINet, read back with InternetQueryOptionW.
//
// Measured under Wine 8: the per-connection set succeeds and the server text reads
// back (a "socks=" text as written; an "http=" prefix is dropped), but the flags read
// back as PROXY_TYPE_PROXY without PROXY_TYPE_DIRECT, the bypass list is not kept at
// all (it reads back null and reaches no registry value), INTERNET_PER_CONN_FLAGS_UI
// cannot be queried (error 87, so the save falls back to plain FLAGS), and the
// refresh notification returns false. The exact option list we hand over, bypass
// list included, is checked natively (system_proxy_test.cpp); here, what Wine keeps.

#include <windows.h>
#include <wininet.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "engine/proxy/system_proxy.h"
#include "engine/proxy/system_proxy_win_test_util.h"

namespace norvane::proxy {
namespace {

using testing_util::ReadProxySettings;
using testing_util::WriteProxySettings;

class SystemProxyWin : public ::testing::Test {
 protected:
  void SetUp() override { before_ = ReadProxySettings(); }
  void TearDown() override { WriteProxySettings(before_); }
  testing_util::ProxySettings before_;
};

TEST_F(SystemProxyWin, SetReadsBackAndTheUsersProxyComesBack) {
  ASSERT_TRUE(WriteProxySettings({PROXY_TYPE_PROXY, L"corp.example:8080", L"*.corp.example;<local>"}));
  {
    SystemProxy proxy(SystemInternetSettings());
    ASSERT_TRUE(proxy.Set("localhost", 10807));
    const testing_util::ProxySettings set = ReadProxySettings();
    EXPECT_NE(set.flags & PROXY_TYPE_PROXY, 0u) << set.flags;
    EXPECT_EQ(set.server, L"socks=localhost:10807");
    EXPECT_EQ(proxy.bypass_text().size(), 174u);
    ASSERT_TRUE(proxy.Restore());
  }
  const testing_util::ProxySettings after = ReadProxySettings();
  EXPECT_NE(after.flags & PROXY_TYPE_PROXY, 0u);
  EXPECT_EQ(after.server, L"corp.example:8080");
}

TEST_F(SystemProxyWin, ADirectAccountStaysDirectAndClearTouchesOnlyTheFlags) {
  ASSERT_TRUE(WriteProxySettings({PROXY_TYPE_DIRECT, std::nullopt, std::nullopt}));
  SystemProxy proxy(SystemInternetSettings());
  ASSERT_TRUE(proxy.Set("localhost", 1080));
  EXPECT_EQ(ReadProxySettings().server, L"socks=localhost:1080");
  ASSERT_TRUE(proxy.Restore());
  testing_util::ProxySettings after = ReadProxySettings();
  EXPECT_EQ(after.flags & PROXY_TYPE_PROXY, 0u);
  EXPECT_EQ(after.server.value_or(L""), L"");

  ASSERT_TRUE(proxy.Set("localhost", 1080));
  ASSERT_TRUE(ClearSystemProxy(SystemInternetSettings()));
  after = ReadProxySettings();
  EXPECT_EQ(after.flags & PROXY_TYPE_PROXY, 0u);
  EXPECT_EQ(after.server, L"socks=localhost:1080");  // stored, out of effect
}

}  // namespace
}  // namespace norvane::proxy
