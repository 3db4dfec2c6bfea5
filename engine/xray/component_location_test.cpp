#include "engine/xray/component_location.h"

#include <gtest/gtest.h>

#include "engine/log/memory_sink.h"
#include "testing/fakes/fake_location_environment.h"

namespace norvane::xray::location {
namespace {

using norvane::testing::FakeEnvironment;
using norvane::testing::Kind;


TEST(ComponentLocationPaths, JoinAndParent) {
  EXPECT_EQ(Join(L"C:\\a", L"b"), L"C:\\a\\b");
  EXPECT_EQ(Join(L"C:\\", L"b"), L"C:\\b");
  struct Case {
    const wchar_t* path;
    const wchar_t* parent;
  } cases[] = {
      {L"C:\\a\\b\\xray.exe", L"C:\\a\\b"}, {L"C:\\a\\b\\", L"C:\\a"}, {L"C:\\a", L"C:\\"},
      {L"C:\\", L"C:\\"},                   {L"C:", L"C:"},           {L"\\\\srv\\share\\x", L"\\\\srv\\share"},
      {L"xray.exe", L""},                   {L"C:/a/b", L"C:/a"},     {L"\\x", L"\\"},
  };
  for (const Case& c : cases) EXPECT_EQ(ParentOf(c.path), c.parent) << std::wstring(c.path).size();
}

TEST(ComponentLocationPaths, QuotedFormEscapesBackslashesAndQuotes) {
  EXPECT_EQ(QuotedPath("C:\\A\\xray.exe"), "\"C:\\\\A\\\\xray.exe\"");
  EXPECT_EQ(QuotedPath("a\"b"), "\"a\\\"b\"");
  EXPECT_EQ(QuotedPath(""), "\"\"");
}

TEST(ComponentLocationCandidates, VpnListOrderAndUnknownExecutableDirectory) {
  FakeEnvironment env;
  env.current = L"C:\\w\\app";
  env.exe = L"D:\\n";
  const std::vector<std::wstring> expected = {
      L"C:\\w\\app\\tun2socks.exe",
      L"C:\\w\\app\\xray\\tun2socks.exe",
      L"C:\\w\\app\\windows\\xray\\tun2socks.exe",
      L"C:\\w\\xray\\tun2socks.exe",
      L"D:\\n\\tun2socks.exe",
      L"D:\\n\\xray\\tun2socks.exe",
      L"D:\\n\\data\\flutter_assets\\tun2socks.exe",
      L"D:\\n\\data\\flutter_assets\\xray\\tun2socks.exe",
      L"D:\\n\\data\\flutter_assets\\windows\\xray\\tun2socks.exe",
  };
  EXPECT_EQ(VpnExecutableCandidates(env, L"tun2socks.exe"), expected);
  env.exe.clear();
  EXPECT_EQ(VpnExecutableCandidates(env, L"tun2socks.exe"),
            std::vector<std::wstring>(expected.begin(), expected.begin() + 4));
}

TEST(ComponentLocationCandidates, ProxyListSkipsUnknownFolders) {
  FakeEnvironment env;
  env.current = L"C:\\w\\app";
  env.exe = L"D:\\n";
  env.app_data = L"E:\\ad";
  env.program_files = L"F:\\pf";
  const std::vector<std::wstring> expected = {
      L"C:\\w\\app\\xray.exe",
      L"C:\\w\\app\\xray\\xray.exe",
      L"C:\\w\\app\\windows\\xray\\xray.exe",
      L"C:\\w\\app\\example\\windows\\xray\\xray.exe",
      L"C:\\w\\xray.exe",
      L"C:\\w\\xray\\xray.exe",
      L"C:\\w\\windows\\xray\\xray.exe",
      L"E:\\ad\\tandril\\xray.exe",
      L"F:\\pf\\Xray\\xray.exe",
      L"D:\\n\\xray.exe",
      L"D:\\n\\xray\\xray.exe",
      L"D:\\n\\data\\flutter_assets\\xray.exe",
      L"D:\\n\\data\\flutter_assets\\xray\\xray.exe",
      L"D:\\n\\data\\flutter_assets\\assets\\xray.exe",
      L"D:\\n\\data\\flutter_assets\\assets\\xray\\xray.exe",
      L"D:\\n\\data\\flutter_assets\\windows\\xray\\xray.exe",
      L"D:\\n\\data\\flutter_assets\\windows\\runner\\xray\\xray.exe",
      L"D:\\n\\windows\\xray\\xray.exe",
  };
  EXPECT_EQ(ProxyXrayCandidates(env), expected);
  env.app_data.clear();
  env.program_files.clear();
  env.exe.clear();
  EXPECT_EQ(ProxyXrayCandidates(env),
            std::vector<std::wstring>(expected.begin(), expected.begin() + 7));
}

TEST(ComponentLocationCandidates, WintunAndAssetLists) {
  FakeEnvironment env;
  env.current = L"C:\\w\\app";
  env.exe = L"D:\\n";
  EXPECT_EQ(WintunCandidates(env), (std::vector<std::wstring>{
                                       L"C:\\w\\app\\xray\\wintun.dll",
                                       L"C:\\w\\app\\wintun.dll",
                                       L"C:\\w\\xray\\wintun.dll",
                                       L"D:\\n\\xray\\wintun.dll",
                                       L"D:\\n\\wintun.dll",
                                       L"D:\\n\\data\\flutter_assets\\xray\\wintun.dll",
                                   }));
  EXPECT_EQ(AssetDirectoryCandidates(env, L"G:\\core\\xray.exe"),
            (std::vector<std::wstring>{
                L"G:\\core",
                L"C:\\w\\app",
                L"D:\\n\\data\\flutter_assets",
                L"D:\\n\\data\\flutter_assets\\assets",
                L"D:\\n\\data\\flutter_assets\\xray",
                L"D:\\n\\data\\flutter_assets\\assets\\xray",
                L"D:\\n\\data\\flutter_assets\\windows\\xray",
            }));
}

TEST(ComponentLocationSearch, FirstRegularFileWinsAndLineIsWritten) {
  FakeEnvironment env;
  env.current = L"C:\\w";
  env.exe = L"D:\\n";
  env.File(L"D:\\n\\xray\\xray.exe");
  env.File(L"C:\\w\\xray\\xray.exe");
  env.Dir(L"C:\\w\\xray.exe");  // a folder of that name is no hit
  log::MemorySink err;
  EXPECT_EQ(FindXrayExecutable(env, err), L"C:\\w\\xray\\xray.exe");
  EXPECT_EQ(err.Errors(), "VpnService: using xray at \"C:\\\\w\\\\xray\\\\xray.exe\"\n");

  err.TakeErrors();
  EXPECT_EQ(FindTun2SocksExecutable(env, err), L"");
  EXPECT_EQ(err.Errors(), "");  // not found is silent

  env.File(L"D:\\n\\tun2socks.exe");
  EXPECT_EQ(FindTun2SocksExecutable(env, err), L"D:\\n\\tun2socks.exe");
  EXPECT_EQ(err.Errors(), "VpnService: using tun2socks at \"D:\\\\n\\\\tun2socks.exe\"\n");

  err.TakeErrors();
  EXPECT_EQ(FindProxyXrayExecutable(env, err), L"C:\\w\\xray\\xray.exe");
  EXPECT_EQ(err.Errors(), "Found Xray executable: \"C:\\\\w\\\\xray\\\\xray.exe\"\n");
}

TEST(ComponentLocationSearch, FailingQueryDisqualifiesOnlyThatCandidate) {
  FakeEnvironment env;
  env.current = L"C:\\w";
  env.entries[L"C:\\w\\xray\\wintun.dll"] = Kind::kDenied;
  env.File(L"C:\\w\\wintun.dll");
  EXPECT_EQ(FindWintunDll(env), L"C:\\w\\wintun.dll");
}

TEST(ComponentLocationSearch, AssetDirectoryNeedsOnlyGeoip) {
  FakeEnvironment env;
  env.current = L"C:\\w";
  env.exe = L"D:\\n";
  EXPECT_EQ(FindXrayAssetDirectory(env, L"G:\\core\\xray.exe"), L"");
  env.Dir(L"D:\\n\\data\\flutter_assets\\xray");
  env.Dir(L"D:\\n\\data\\flutter_assets\\xray\\geoip.dat");  // any kind of entry counts
  EXPECT_EQ(FindXrayAssetDirectory(env, L"G:\\core\\xray.exe"), L"D:\\n\\data\\flutter_assets\\xray");
  env.Dir(L"G:\\core");
  env.File(L"G:\\core\\geoip.dat");
  EXPECT_EQ(FindXrayAssetDirectory(env, L"G:\\core\\xray.exe"), L"G:\\core");
  EXPECT_EQ(FindXrayAssetDirectory(env, L""), L"D:\\n\\data\\flutter_assets\\xray");
}

}  // namespace
}  // namespace norvane::xray::location
