// The component searches and the VPN preflight against real folders: a scratch
// tree as the current directory and this test program's own folder (built apart
// from every other test) as the executable directory.

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "engine/log/memory_sink.h"
#include "engine/vpn/vpn_preflight.h"
#include "engine/xray/component_location.h"

namespace norvane::vpn {
namespace {

namespace fs = std::filesystem;
using namespace xray;

// The folder of the running test program, from the module path of the process itself (null module
// handle), cut to the length the call returned.
fs::path OwnDirectory() {
  wchar_t buffer[MAX_PATH];
  DWORD length = ::GetModuleFileNameW(nullptr, buffer, MAX_PATH);
  return fs::path(std::wstring(buffer, length)).parent_path();
}

// Only existence matters to the searches, so one byte of content is enough; parent folders are
// created as needed.
void Touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "x";
}

// Each test runs with the current directory inside a scratch tree and with no xray folder beside
// the test program, so leftovers from an earlier run cannot decide a search.
class ComponentLocationWin : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps concurrent runs apart, and remove_all clears what a crashed
    // run with the same id left behind.
    root_ = fs::temp_directory_path() / ("norvane_location_" + std::to_string(::GetCurrentProcessId()));
    fs::remove_all(root_);
    cwd_ = root_ / "cwd";
    fs::create_directories(cwd_);
    // Saved before switching so TearDown can switch back. Windows does not delete a folder that is
    // a process's current directory, which is why TearDown restores the directory before removing
    // the tree.
    saved_cwd_ = fs::current_path();
    fs::current_path(cwd_);
    exe_xray_ = OwnDirectory() / "xray";
    // The search also looks beside the executable, so this copy is cleared both before and after
    // each test.
    fs::remove_all(exe_xray_);
  }
  void TearDown() override {
    fs::current_path(saved_cwd_);
    fs::remove_all(root_);
    fs::remove_all(exe_xray_);
  }

  fs::path root_, cwd_, saved_cwd_, exe_xray_;
};

// With only the executable-directory copy, that copy is found. After a copy appears in the current
// directory, that one wins, and the search writes exactly one line on the error channel naming it.
TEST_F(ComponentLocationWin, CurrentDirectoryBeatsExecutableDirectory) {
  Touch(exe_xray_ / "xray.exe");
  EXPECT_EQ(fs::path(FindXrayExecutable()), exe_xray_ / "xray.exe");
  Touch(cwd_ / "xray.exe");
  log::ScopedMemorySink log;
  const std::wstring found = FindXrayExecutable();
  const std::string line = log->TakeErrors();
  EXPECT_TRUE(fs::equivalent(found, cwd_ / "xray.exe"));
  // The log line quotes the path with backslashes doubled; for example, C:\t\x.exe is expected as
  // C:\\t\\x.exe.
  std::string expected_path;
  for (char c : fs::path(found).string()) {
    if (c == '\\') expected_path += '\\';
    expected_path += c;
  }
  EXPECT_EQ(line, "VpnService: using xray at \"" + expected_path + "\"\n");
}

// Folders named like the executables are not accepted as files. The search moves on to the xray
// subfolder, and tun2socks, which has no real file anywhere, is not found.
TEST_F(ComponentLocationWin, DirectoryNamedLikeTheExecutableIsSkipped) {
  fs::create_directories(cwd_ / "xray.exe");
  fs::create_directories(cwd_ / "tun2socks.exe");
  Touch(cwd_ / "xray" / "xray.exe");
  EXPECT_TRUE(fs::equivalent(FindXrayExecutable(), cwd_ / "xray" / "xray.exe"));
  EXPECT_EQ(FindTun2SocksExecutable(), L"");
  EXPECT_TRUE(fs::equivalent(FindProxyXrayExecutable(), cwd_ / "xray" / "xray.exe"));
}

// Preflight reports missing geo data before a missing wintun.dll. A wintun.dll in the xray folder
// one level up is found by FindWintunDll, but preflight still wants it in the same folder as the
// core. Once everything sits together, preflight returns empty and fills in the paths.
TEST_F(ComponentLocationWin, WintunAssetsAndPreflight) {
  EXPECT_EQ(FindWintunDll(), L"");
  const fs::path dir = cwd_ / "xray";
  Touch(dir / "xray.exe");
  Touch(dir / "tun2socks.exe");
  std::wstring xray, tun2socks;
  EXPECT_EQ(RunVpnPreflight(&xray, &tun2socks), kGeoDataMissingError);
  Touch(dir / "geoip.dat");
  Touch(dir / "geosite.dat");
  EXPECT_EQ(RunVpnPreflight(&xray, &tun2socks), kWintunMissingError);
  Touch(root_ / "xray" / "wintun.dll");  // parent\xray: found, but not beside the core
  EXPECT_TRUE(fs::equivalent(FindWintunDll(), root_ / "xray" / "wintun.dll"));
  EXPECT_EQ(RunVpnPreflight(&xray, &tun2socks), kWintunMissingError);
  Touch(dir / "wintun.dll");
  EXPECT_TRUE(fs::equivalent(FindWintunDll(), dir / "wintun.dll"));
  EXPECT_EQ(RunVpnPreflight(&xray, &tun2socks), "");
  EXPECT_TRUE(fs::equivalent(tun2socks, dir / "tun2socks.exe"));
  EXPECT_TRUE(fs::equivalent(FindXrayAssetDirectory(xray), dir));
  // The core elsewhere: the current directory holds geoip.dat next.
  Touch(cwd_ / "geoip.dat");
  // With the core in a folder that holds no geo data, the asset folder becomes the current
  // directory, which now holds geoip.dat.
  EXPECT_TRUE(fs::equivalent(FindXrayAssetDirectory((root_ / "other" / "xray.exe").wstring()), cwd_));
}

TEST_F(ComponentLocationWin, ApplicationFoldersOnlyIgnoresWhatLiesInTheWorkingFolder) {
  for (const char* name : {"xray.exe", "tun2socks.exe", "geoip.dat"}) Touch(cwd_ / "xray" / name);
  Touch(cwd_ / "xray" / "wintun.dll");
  Touch(exe_xray_ / "xray.exe");
  // The switch stays in effect across calls until it is turned off. All results are taken while it
  // is on, and it is turned off before any check, so later lines and tests see the default again.
  SetApplicationFoldersOnly(true);
  const std::wstring xray = FindXrayExecutable();
  const std::wstring proxy_xray = FindProxyXrayExecutable();
  const std::wstring tun2socks = FindTun2SocksExecutable();
  const std::wstring wintun = FindWintunDll();
  const std::wstring assets = FindXrayAssetDirectory(L"");
  SetApplicationFoldersOnly(false);
  EXPECT_TRUE(fs::equivalent(xray, exe_xray_ / "xray.exe"));
  EXPECT_TRUE(fs::equivalent(proxy_xray, exe_xray_ / "xray.exe"));
  EXPECT_EQ(tun2socks, L"");
  EXPECT_EQ(wintun, L"");
  EXPECT_EQ(assets, L"");
  // Off again: the working folder wins as before.
  EXPECT_TRUE(fs::equivalent(FindXrayExecutable(), cwd_ / "xray" / "xray.exe"));
}

}  // namespace
}  // namespace norvane::vpn
