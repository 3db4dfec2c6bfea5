// The temporary files and the core's test run, with the stand-in core.

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "engine/log/memory_sink.h"
#include "engine/names.h"
#include "engine/win32/private_folder_win.h"
#include "engine/xray/config_file.h"
#include "testing/wine/wine_paths.h"

namespace norvane::xray {
namespace {

namespace fs = std::filesystem;

const fs::path kCore = norvane::testing::WinePathOf(NORVANE_FAKE_XRAY);

std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(ConfigFileWin, FilesLandInTheSystemTemporaryFolder) {
  wchar_t temp[MAX_PATH + 1];
  const fs::path root(std::wstring(temp, ::GetTempPathW(MAX_PATH + 1, temp)));
  std::wstring vpn, proxy;
  ASSERT_TRUE(WriteVpnConfigFile("{\r\n}\r\n", &vpn));
  ASSERT_TRUE(WriteProxyConfigFile("{\n}\n", &proxy));
  EXPECT_TRUE(fs::equivalent(fs::path(vpn).parent_path(), root / "tandril_vpn"));
  EXPECT_TRUE(fs::equivalent(fs::path(proxy).parent_path(), root / "tandril"));
  EXPECT_EQ(fs::path(vpn).filename().wstring().rfind(L"vpn_config_", 0), 0u);
  EXPECT_EQ(fs::path(proxy).filename().wstring().rfind(L"xray_config_", 0), 0u);
  EXPECT_EQ(Slurp(vpn), "{\r\n}\r\n");
  EXPECT_EQ(Slurp(proxy), "{\n}\n");
  fs::remove(vpn);
  fs::remove(proxy);
}

// In the service the files go to its private folder, never to the shared
// temporary folder; a folder somebody prepared there is not used.
TEST(ConfigFileWin, TheServiceWritesToItsPrivateFolder) {
  const fs::path base(names::kServiceConfigDirW);
  std::error_code ignored;
  fs::remove_all(base, ignored);
  fs::create_directories(base / "tandril_vpn");  // prepared by "another user"
  std::ofstream(base / "tandril_vpn" / "planted.json") << "{}";
  SetConfigFolder(ConfigFolder::kServicePrivate);
  std::wstring vpn, proxy;
  const bool vpn_written = WriteVpnConfigFile("{\"vpn\": 1}", &vpn);
  const bool proxy_written = WriteProxyConfigFile("{\"proxy\": 1}", &proxy);
  SetConfigFolder(ConfigFolder::kTemporary);
  ASSERT_TRUE(vpn_written && proxy_written);
  EXPECT_TRUE(fs::equivalent(fs::path(vpn).parent_path(), base / "tandril_vpn"));
  EXPECT_TRUE(fs::equivalent(fs::path(proxy).parent_path(), base / "tandril"));
  EXPECT_EQ(Slurp(vpn), "{\"vpn\": 1}");
  EXPECT_TRUE(win32::IsPrivateFolder(base.wstring()));
  EXPECT_FALSE(fs::exists(base / "tandril_vpn" / "planted.json"));
  int aside = 0;
  for (const auto& entry : fs::directory_iterator(base.parent_path())) {
    if (entry.path().filename().wstring().rfind(L"config.untrusted-", 0) == 0) {
      ++aside;
      fs::remove_all(entry.path(), ignored);
    }
  }
  EXPECT_EQ(aside, 1);
  fs::remove_all(base, ignored);
}

class ValidateXrayConfigWin : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("norvane_validate_" + std::to_string(::GetCurrentProcessId()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    ::SetEnvironmentVariableA("NORVANE_FAKE_XRAY_RECORD", nullptr);
    ::SetEnvironmentVariableA("NORVANE_FAKE_XRAY_TEST_DELAY_MS", nullptr);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  std::string Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::binary) << text;
    return (dir_ / name).string();
  }
  fs::path dir_;
};

TEST_F(ValidateXrayConfigWin, AcceptsAndRejectsThroughTheCore) {
  const std::string record = (dir_ / "record.txt").string();
  ::SetEnvironmentVariableA("NORVANE_FAKE_XRAY_RECORD", record.c_str());
  log::MemorySink err;
  const std::string good = Write("good.json", "{\"inbounds\": []}");
  EXPECT_TRUE(ValidateXrayConfig(kCore.wstring(), good, err));
  EXPECT_EQ(err.Errors(), "");
  const std::string recorded = Slurp(record);
  EXPECT_NE(recorded.find("cwd=" + kCore.parent_path().string() + "\n"), std::string::npos) << recorded;
  EXPECT_NE(recorded.find("cmd=\"" + kCore.string() + "\" run -test -config \"" + good + "\"\n"),
            std::string::npos)
      << recorded;

  EXPECT_FALSE(ValidateXrayConfig(kCore.wstring(), Write("bad.json", "{\"inbounds\": [}"), err));
  EXPECT_EQ(err.Errors(), "VPN Service: Xray config validation failed (exit 23)\n");
}

TEST_F(ValidateXrayConfigWin, CoreMissingOrNotRunnable) {
  const std::string good = Write("good.json", "{}");
  log::MemorySink err;
  EXPECT_FALSE(ValidateXrayConfig(L"", good, err));
  EXPECT_EQ(err.Errors(), "");  // no core known: no line
  EXPECT_FALSE(ValidateXrayConfig((dir_ / "absent" / "xray.exe").wstring(), good, err));
  EXPECT_EQ(err.Errors(), "VPN Service: Could not run xray config validation\n");
  err.TakeErrors();
  Write("xray.exe", "not a program");
  EXPECT_FALSE(ValidateXrayConfig((dir_ / "xray.exe").wstring(), good, err));
  EXPECT_EQ(err.Errors(), "VPN Service: Could not run xray config validation\n");
}

TEST_F(ValidateXrayConfigWin, HangingTestRunIsBoundedAndEnded) {
  ::SetEnvironmentVariableA("NORVANE_FAKE_XRAY_TEST_DELAY_MS", "60000");
  const std::string record = (dir_ / "record.txt").string();
  ::SetEnvironmentVariableA("NORVANE_FAKE_XRAY_RECORD", record.c_str());
  log::MemorySink err;
  // The bound leaves the core ample time to start even on a loaded machine: Wine
  // can leave a console host behind (holding our output open) when a child is
  // killed while still starting up.
  const ULONGLONG start = ::GetTickCount64();
  EXPECT_FALSE(ValidateXrayConfig(kCore.wstring(), Write("good.json", "{}"), err, 4000));
  EXPECT_LT(::GetTickCount64() - start, 20'000u);
  EXPECT_EQ(err.Errors(), "VPN Service: Xray config validation timed out after 4000 ms\n");
  // The overrunning test process is gone.
  const std::string recorded = Slurp(record);
  const std::size_t at = recorded.find("pid=");
  ASSERT_NE(at, std::string::npos) << "the core never started";
  HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, std::stoul(recorded.substr(at + 4)));
  if (process != nullptr) {
    EXPECT_EQ(::WaitForSingleObject(process, 0), WAIT_OBJECT_0);
    ::CloseHandle(process);
  }
}

}  // namespace
}  // namespace norvane::xray
