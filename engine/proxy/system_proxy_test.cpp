#include "engine/proxy/system_proxy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace norvane::proxy {
namespace {

using ::testing::ElementsAre;

// WinINet as a store of options; records every call in order.
class FakeInternet : public InternetSettings {
 public:
  bool SetPerConnection(const std::vector<ConnSetting>& options) override {
    calls.push_back("set");
    sets.push_back(options);
    if (fail_set) return false;
    for (const ConnSetting& o : options) {
      if (o.IsText()) {
        Text(o.option) = o;
      } else {
        flags = o;
      }
    }
    return true;
  }
  bool QueryPerConnection(std::vector<ConnSetting>& options) override {
    calls.push_back("query " + std::to_string(static_cast<int>(options.front().option)));
    if (fail_query || (no_flags_ui && options.front().option == ConnOption::kFlagsUi)) return false;
    for (ConnSetting& o : options) {
      const ConnSetting& stored = o.IsText() ? Text(o.option) : flags;
      o.flags = stored.flags | (o.option == ConnOption::kFlagsUi ? ui_only_bits : 0);
      o.text = stored.text;
    }
    return true;
  }
  void NotifyChanged() override { calls.push_back("notify"); }

  ConnSetting& Text(ConnOption option) { return option == ConnOption::kProxyServer ? server : bypass; }

  ConnSetting flags{ConnOption::kFlags, kProxyTypeDirect, std::nullopt};
  ConnSetting server{ConnOption::kProxyServer, 0, std::nullopt};
  ConnSetting bypass{ConnOption::kProxyBypass, 0, std::nullopt};
  std::uint32_t ui_only_bits = 0;  // bits only FLAGS_UI reports (automatic detection)
  bool fail_set = false;
  bool fail_query = false;
  bool no_flags_ui = false;
  std::vector<std::string> calls;
  std::vector<std::vector<ConnSetting>> sets;
};

ConnSetting Flags(std::uint32_t value) { return {ConnOption::kFlags, value, std::nullopt}; }
ConnSetting Server(std::optional<std::wstring> text) { return {ConnOption::kProxyServer, 0, std::move(text)}; }
ConnSetting Bypass(std::optional<std::wstring> text) { return {ConnOption::kProxyBypass, 0, std::move(text)}; }

TEST(SystemProxy, SetHandsOverTheExactOptionList) {
  for (const std::uint16_t port : {10807, 1080}) {
    FakeInternet internet;
    SystemProxy proxy(internet);
    ASSERT_TRUE(proxy.Set("localhost", port));
    const std::wstring server = L"socks=localhost:" + std::to_wstring(port);
    EXPECT_THAT(internet.calls, ElementsAre("query 10", "set", "notify"));
    EXPECT_THAT(internet.sets.back(), ElementsAre(Flags(3), Server(server), Bypass(std::wstring(kBypassList))));
    EXPECT_EQ(proxy.server_text(), server);
    EXPECT_EQ(proxy.bypass_text().size(), 174u);
  }
}

TEST(SystemProxy, RestorePutsBackWhatTheUserHad) {
  FakeInternet internet;
  internet.flags = Flags(kProxyTypeDirect | kProxyTypeProxy);
  internet.ui_only_bits = 8;  // automatic detection, known to FLAGS_UI only
  internet.server = Server(L"http=corp.example:8080");
  internet.bypass = Bypass(L"*.corp.example;<local>");
  SystemProxy proxy(internet);
  ASSERT_TRUE(proxy.Set("localhost", 10807));
  ASSERT_TRUE(proxy.Set("localhost", 10808));  // a second set saves nothing new
  ASSERT_TRUE(proxy.Restore());
  EXPECT_THAT(internet.calls, ElementsAre("query 10", "set", "notify", "set", "notify", "set", "notify"));
  EXPECT_THAT(internet.sets.back(), ElementsAre(Flags(11), Server(L"http=corp.example:8080"),
                                                Bypass(L"*.corp.example;<local>")));
  // Restored once; a second end of the same session changes nothing.
  EXPECT_TRUE(proxy.Restore());
  EXPECT_EQ(internet.sets.size(), 3u);
}

TEST(SystemProxy, NullTextsAreRestoredAsNull) {
  FakeInternet internet;  // a fresh account: direct, nothing stored
  SystemProxy proxy(internet);
  ASSERT_TRUE(proxy.Set("localhost", 10807));
  ASSERT_TRUE(proxy.Restore());
  EXPECT_THAT(internet.sets.back(), ElementsAre(Flags(1), Server(std::nullopt), Bypass(std::nullopt)));
}

TEST(SystemProxy, FallsBackToDirectWhenNothingUsableWasSaved) {
  struct Case {
    const char* name;
    bool fail_query;
    bool no_flags_ui;
    std::optional<std::wstring> stored_server;
    std::optional<std::wstring> stored_bypass;
    std::vector<std::string> calls;
    std::vector<ConnSetting> restored;
  };
  const std::vector<Case> cases = {
      {"no FLAGS_UI: plain FLAGS instead", false, true, L"http=p:1", std::nullopt,
       {"query 10", "query 1", "set", "notify", "set", "notify"},
       {Flags(3), Server(L"http=p:1"), Bypass(std::nullopt)}},
      {"query fails", true, false, L"http=p:1", std::nullopt,
       {"query 10", "query 1", "set", "notify", "set", "notify"},
       {Flags(1)}},
      {"a proxy of ours left behind", false, false, L"socks=localhost:4444", std::wstring(kBypassList),
       {"query 10", "set", "notify", "set", "notify"},
       {Flags(1)}},
  };
  for (const Case& c : cases) {
    FakeInternet internet;
    internet.fail_query = c.fail_query;
    internet.no_flags_ui = c.no_flags_ui;
    internet.flags = Flags(3);
    internet.server = Server(c.stored_server);
    internet.bypass = Bypass(c.stored_bypass);
    SystemProxy proxy(internet);
    ASSERT_TRUE(proxy.Set("localhost", 10807)) << c.name;
    ASSERT_TRUE(proxy.Restore()) << c.name;
    EXPECT_EQ(internet.calls, c.calls) << c.name;
    EXPECT_EQ(internet.sets.back(), c.restored) << c.name;
  }
}

TEST(SystemProxy, RefusedOptionsSendNoNotification) {
  FakeInternet internet;
  internet.fail_set = true;
  SystemProxy proxy(internet);
  EXPECT_FALSE(proxy.Set("localhost", 10807));
  EXPECT_FALSE(proxy.Restore());  // the attempt is still undone, as far as WinINet lets us
  EXPECT_FALSE(ClearSystemProxy(internet));
  EXPECT_THAT(internet.calls, ElementsAre("query 10", "set", "set", "set"));
}

TEST(SystemProxy, NothingToUndoWithoutASet) {
  FakeInternet internet;
  SystemProxy proxy(internet);
  EXPECT_TRUE(proxy.Restore());
  EXPECT_TRUE(internet.calls.empty());
  EXPECT_TRUE(ClearSystemProxy(internet));
  EXPECT_THAT(internet.sets, ElementsAre(ElementsAre(Flags(1))));
  EXPECT_THAT(internet.calls, ElementsAre("set", "notify"));
}

}  // namespace
}  // namespace norvane::proxy
