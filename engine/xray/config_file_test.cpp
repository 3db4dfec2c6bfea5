#include "engine/xray/config_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "engine/log/memory_sink.h"

namespace norvane::xray::config_file {
namespace {

namespace fs = std::filesystem;

std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // Unique per run: several build trees may run these tests at the same time.
    root_ = fs::temp_directory_path() /
            ("norvane_config_file_" + std::to_string(std::random_device{}()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(ConfigFile, NamesFoldersAndKeepsBytes) {
  log::MemorySink err;
  fs::path first, second;
  const std::string crlf = "{\r\n  \"a\": 1\r\n}\r\n";
  const std::string lf = std::string("{\n\"b\": \"\xC3\xA9\"\n}", 14);
  ASSERT_TRUE(WriteConfigFile(root_, kVpn, crlf, 1700000000123, &first, err));
  ASSERT_TRUE(WriteConfigFile(root_, kVpn, lf, 1700000000124, &second, err));
  EXPECT_EQ(first, root_ / "tandril_vpn" / "vpn_config_1700000000123.json");
  EXPECT_EQ(second, root_ / "tandril_vpn" / "vpn_config_1700000000124.json");
  EXPECT_EQ(Slurp(first), crlf);
  EXPECT_EQ(Slurp(second), lf);

  fs::path proxy;
  ASSERT_TRUE(WriteConfigFile(root_, kProxy, lf, -5, &proxy, err));
  EXPECT_EQ(proxy, root_ / "tandril" / "xray_config_-5.json");
  // Same name again: the later text replaces the earlier one completely.
  ASSERT_TRUE(WriteConfigFile(root_, kProxy, "{}", -5, &proxy, err));
  EXPECT_EQ(Slurp(proxy), "{}");
  EXPECT_EQ(err.Errors(), "");
}

TEST(DistinctStampMs, NeverRepeatsAcrossThreads) {
  const std::int64_t now = NowMs();
  std::vector<std::int64_t> stamps(4 * 500);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) stamps[t * 500 + i] = DistinctStampMs(now);
    });
  }
  for (std::thread& t : threads) t.join();
  std::sort(stamps.begin(), stamps.end());
  EXPECT_EQ(std::adjacent_find(stamps.begin(), stamps.end()), stamps.end());
  EXPECT_GE(stamps.front(), now);
  EXPECT_GT(DistinctStampMs(now + 100000), stamps.back());  // the clock wins when it is ahead
  EXPECT_EQ(DistinctStampMs(now + 200000), now + 200000);
}

TEST_F(ConfigFile, FolderThatCannotBeCreated) {
  std::ofstream(root_ / "tandril_vpn") << "a file in the way";
  std::ofstream(root_ / "tandril") << "a file in the way";
  log::MemorySink err;
  fs::path path;
  EXPECT_FALSE(WriteConfigFile(root_, kVpn, "{}", 1, &path, err));
  EXPECT_EQ(err.Errors(), "");
  EXPECT_FALSE(WriteConfigFile(root_, kProxy, "{}", 1, &path, err));
  EXPECT_EQ(err.Errors().rfind("Error writing config file: ", 0), 0u) << err.Errors();
  EXPECT_GT(err.Errors().size(), sizeof "Error writing config file: ");
}

TEST(ConfigFileClock, NowIsMillisecondsSinceEpoch) {
  EXPECT_GT(NowMs(), 1'600'000'000'000);  // after 2020, in milliseconds
}

}  // namespace
}  // namespace norvane::xray::config_file
