/*
 * Pins down, case by case, how the metadata reader, the member remover, the blocked-apps embedder
 * and BasenameExe treat their text. It includes cases where quoting, escapes and the other bracket
 * kind are not interpreted, so a maintainer sees exactly what a change would alter.
 */
#include "engine/config/config_meta.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/config/path_text.h"

namespace norvane::config {
namespace {

using Strings = std::vector<std::string>;

// Both separator kinds split the path and case is kept; a trailing separator leaves an empty name.
TEST(BasenameExe, KeepsTheLastComponentAsItIs) {
  EXPECT_EQ(BasenameExe("C:\\Apps\\Tool.EXE"), "Tool.EXE");
  EXPECT_EQ(BasenameExe("a/b/c.exe"), "c.exe");
  EXPECT_EQ(BasenameExe("app.exe"), "app.exe");
  EXPECT_EQ(BasenameExe("C:\\Apps\\"), "");
  EXPECT_EQ(BasenameExe("a\\b/c\\d.exe"), "d.exe");
}

struct RemovalCase {
  const char* name;
  std::string text;
  std::size_t key_offset;  // npos: at the first "norvaneMeta"
  std::string expected;
};

TEST(RemoveJsonMember, TakesExactlyOneSeparatingComma) {
  // In the quotes case the "}" inside the string closes the value at depth zero, so "} }" is left.
  // At offset zero, [1] is removed together with the space and the comma after it, leaving " 2".
  const RemovalCase cases[] = {
      {"last member: comma before and space after", "{\"a\":1, \"norvaneMeta\":{\"x\":{}}  \n}",
       std::string::npos, "{\"a\":1}"},
      {"middle member", "{\"a\":1,\n \"norvaneMeta\":{\"x\":[1]},\n \"b\":2}", std::string::npos,
       "{\"a\":1,\n \"b\":2}"},
      {"first member: comma after, not the space after it", "{\"norvaneMeta\":{} , \"b\":2}",
       std::string::npos, "{ \"b\":2}"},
      {"quotes are not special", "{ \"norvaneMeta\":{\"p\":\"}\"} }", std::string::npos, "{\"} }"},
      {"other bracket kind ignored", "{\"norvaneMeta\":{[}\n,\"b\":1}", std::string::npos,
       "{\"b\":1}"},
      {"unbalanced value: unchanged", "{\"norvaneMeta\":{\"a\":{}", std::string::npos,
       "{\"norvaneMeta\":{\"a\":{}"},
      {"no bracket after the key: unchanged", "{\"norvaneMeta\":1}", std::string::npos,
       "{\"norvaneMeta\":1}"},
      {"value not bracketed: runs to the next bracketed value", "{\"norvaneMeta\":1,\"b\":[2],\"c\":3}",
       std::string::npos, "{\"c\":3}"},
      {"offset past the end: unchanged", "{}", 10, "{}"},
      {"offset at zero", "[1] , 2", 0, " 2"},
  };
  for (const RemovalCase& c : cases) {
    std::string text = c.text;
    // A key_offset of npos means the offset of the first norvaneMeta key in the text.
    const std::size_t offset =
        c.key_offset == std::string::npos ? text.find("\"norvaneMeta\"") : c.key_offset;
    RemoveJsonMember(text, offset);
    EXPECT_EQ(text, c.expected) << c.name;
  }
}

TEST(ExtractConfigMeta, NoMembers) {
  // A top-level panelHost is not read because the block's key is absent.
  std::string config = R"({"inbounds":[],"panelHost":"p.example"})";
  const std::string before = config;
  const ConfigMeta meta = ExtractConfigMeta(config);
  EXPECT_EQ(config, before);
  EXPECT_EQ(meta.panelHost, "");  // without the exact "norvaneMeta" nothing is read
  EXPECT_TRUE(meta.bypassSubnets.empty() && meta.blockedApps.empty() &&
              meta.directDomains.empty() && meta.shareProxyPorts.empty());
}

TEST(ExtractConfigMeta, ReadsAndRemovesBothMembers) {
  // "NorvaneMeta" differs in case from the block's key and stays, while "PANELHOST" is matched
  // because the metadata patterns ignore case.
  std::string config =
      "{\"__norvane_blocked_apps\":[\"a.exe\",\"B.EXE\"],\"inbounds\":[],\n"
      "\"NorvaneMeta\":0,\n"
      "\"norvaneMeta\": {\"PANELHOST\" : \"panel.example:8443\",\n"
      " \"bypassSubnets\": [\"192.168.0.0/16\", \"bad subnet\"],\n"
      " \"directDomains\": [\"*.corp.example\", \"host:8080\", \"has space\", \"\xc3\xa9.example\", \"ok_1\"],\n"
      " \"shareProxyPorts\": [0, 1080, \"2080\", 65535, 65536, 1080, 123456]\n"
      "}\n}";
  // Of the ports, 0 and 65536 fall outside 1 to 65535 and are dropped, the quoted "2080" still
  // yields its digits, and the repeated 1080 is kept.
  const ConfigMeta meta = ExtractConfigMeta(config);
  EXPECT_EQ(meta.blockedApps, (Strings{"a.exe", "B.EXE"}));
  EXPECT_EQ(meta.panelHost, "panel.example:8443");
  // Subnets are not validated, so "bad subnet" is kept.
  EXPECT_EQ(meta.bypassSubnets, (Strings{"192.168.0.0/16", "bad subnet"}));
  // The filter drops the entry with a space and the non-ASCII one; a colon and an underscore are
  // allowed.
  EXPECT_EQ(meta.directDomains, (Strings{"*.corp.example", "host:8080", "ok_1"}));
  // 123456 is read as 12345 and 6.
  EXPECT_EQ(meta.shareProxyPorts, (std::vector<std::int32_t>{1080, 2080, 65535, 1080, 12345, 6}));
  // The blocked-apps member was first, so it lost the comma after it. The block lost the comma
  // before it and the line break after its closing brace.
  EXPECT_EQ(config, "{\"inbounds\":[],\n\"NorvaneMeta\":0}");
}

TEST(ExtractConfigMeta, PatternsSearchTheWholeText) {
  struct Case {
    const char* name;
    std::string config;
    std::string panel;
    Strings subnets;
  };
  // The first case shows the search starting at the beginning of the text, not at the block. An
  // empty value needs a non-empty capture, so the search moves on. A "]" inside an element ends
  // the bracketed capture, so the unclosed quote before a yields no item.
  const Case cases[] = {
      {"panelHost before the block wins",
       R"({"x":{"panelHost":"early.example"},"norvaneMeta":{"panelHost":"late.example"}})",
       "early.example", {}},
      {"empty panelHost skipped for a later one",
       R"({"norvaneMeta":{"panelHost":"","other":{"panelHost":"later.example"}}})", "later.example", {}},
      {"array element with ] ends the content",
       R"({"norvaneMeta":{"bypassSubnets":["10.0.0.0/8","a]b","c"]}})", "", {"10.0.0.0/8"}},
      {"empty string shifts the quotes", R"({"norvaneMeta":{"bypassSubnets":["", "x"]}})", "",
       {", "}},
  };
  for (const Case& c : cases) {
    std::string config = c.config;
    const ConfigMeta meta = ExtractConfigMeta(config);
    EXPECT_EQ(meta.panelHost, c.panel) << c.name;
    EXPECT_EQ(meta.bypassSubnets, c.subnets) << c.name;
  }
}

TEST(ExtractConfigMeta, DirectDomainLengthLimit) {
  // 253 bytes is the longest accepted domain. The config becomes {} because the block was its only
  // member.
  const std::string ok(253, 'a');
  const std::string too_long(254, 'a');
  std::string config = "{\"norvaneMeta\":{\"directDomains\":[\"" + ok + "\",\"" + too_long + "\"]}}";
  EXPECT_EQ(ExtractConfigMeta(config).directDomains, Strings{ok});
  EXPECT_EQ(config, "{}");
}

TEST(ExtractConfigMeta, BlockedAppsValueThatIsNotAnArray) {
  // The removal runs to the first bracketed value after the key, wherever it is.
  std::string config = R"({"__norvane_blocked_apps":"x","a":{"b":1},"c":2})";
  EXPECT_TRUE(ExtractConfigMeta(config).blockedApps.empty());
  EXPECT_EQ(config, R"({"c":2})");
}

MethodValue Text(std::string s) { return MethodValue{std::move(s)}; }

MethodValue Args(MethodValue blocked) {
  return MethodValue{MethodMap{{Text("remark"), Text("blocked_apps")}, {Text("r"), std::move(blocked)}}};
}

TEST(EmbedBlockedAppsMeta, WritesUsableFileNamesFirstInTheObject) {
  // From these entries, the full path keeps its last component. The empty text, the integer and
  // "dir/" are skipped, and the quote in the last name is escaped.
  const MethodValue args = Args(MethodValue{MethodList{
      Text("C:\\Program Files\\App\\app.exe"), Text(""), MethodValue{std::int64_t{5}},
      Text("dir/"), Text("tool.exe"), Text("x\\we\"ird.exe")}});
  EXPECT_EQ(EmbedBlockedAppsMeta("{\"a\":1}", &args),
            "{\"__norvane_blocked_apps\":[\"app.exe\",\"tool.exe\",\"we\\\"ird.exe\"],\"a\":1}");
  // A second call adds a second member; extraction reads and removes the first. It
  // decodes no escapes, so the escaped quote ends that name early.
  std::string twice = EmbedBlockedAppsMeta(EmbedBlockedAppsMeta("{\"a\":1}", &args), &args);
  EXPECT_EQ(ExtractConfigMeta(twice).blockedApps, (Strings{"app.exe", "tool.exe", "we\\"}));
  EXPECT_EQ(twice, EmbedBlockedAppsMeta("{\"a\":1}", &args));
}

TEST(EmbedBlockedAppsMeta, UnchangedWhenNothingUsable) {
  const MethodValue empty_list = Args(MethodValue{MethodList{}});
  // "x\\" has an empty last component, so it is not usable either.
  const MethodValue only_empty = Args(MethodValue{MethodList{Text(""), Text("x\\")}});
  const MethodValue not_a_list = Args(Text("app.exe"));
  const MethodValue not_a_map = Text("blocked_apps");
  const MethodValue usable = Args(MethodValue{MethodList{Text("a.exe")}});
  const std::string config = "{\"a\":1}";
  for (const MethodValue* args : {static_cast<const MethodValue*>(nullptr), &empty_list, &only_empty,
                                  &not_a_list, &not_a_map}) {
    EXPECT_EQ(EmbedBlockedAppsMeta(config, args), config);
  }
  // Text without a "{" is returned unchanged even when the list is usable.
  EXPECT_EQ(EmbedBlockedAppsMeta("no brace", &usable), "no brace");
  EXPECT_EQ(EmbedBlockedAppsMeta("", &usable), "");
}

TEST(ConfigMeta, SixteenMebibytesOfUnbalancedBrackets) {
  // Linear: one pass per search and one bracket count, no rescans from each "[".
  std::string config = "{\"norvaneMeta\":{\"bypassSubnets\":";
  // Each repetition opens brackets that never close. No balanced value follows the key, so the
  // text keeps its size, and the bypassSubnets capture finds no "]", so no list is read.
  for (int i = 0; i < (1 << 20); ++i) config += "[\"directDomains\":[";
  const std::size_t size = config.size();
  const ConfigMeta meta = ExtractConfigMeta(config);
  EXPECT_TRUE(meta.bypassSubnets.empty());
  EXPECT_EQ(config.size(), size);
}

}  // namespace
}  // namespace norvane::config
