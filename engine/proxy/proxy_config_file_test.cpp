#include "engine/proxy/proxy_config_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <set>

namespace norvane::proxy {
namespace {

namespace fs = std::filesystem;

class BusyPorts : public config::LocalPorts {
 public:
  explicit BusyPorts(std::set<std::uint16_t> busy) : busy_(std::move(busy)) {}
  bool IsFree(std::uint16_t port) override { return busy_.count(port) == 0; }
  std::uint16_t FindFree() override { return 31000; }

 private:
  std::set<std::uint16_t> busy_;
};

class ProxyConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("norvane_proxy_file_" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path Write(const std::string& text) {
    const fs::path path = dir_ / "xray_config_1.json";
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  fs::path dir_;
};

TEST_F(ProxyConfigFile, RewritesInPlaceAndReportsTheApiAddress) {
  BusyPorts ports({10808});
  const fs::path path = Write(R"({"log": {}, "inbounds": [{"port": 10808, "protocol": "socks"}]})");
  std::string api = "unchanged";
  ASSERT_TRUE(PrepareProxyConfigFile(path, ports, config::PortMoves::kBusyOnly, &api));
  const std::string text = *ReadWholeFile(path);
  EXPECT_NE(text.find(R"("inbounds": [{"port": 31000, "protocol": "socks"}])"), std::string::npos) << text;
  EXPECT_NE(text.find("\"stats\": {}"), std::string::npos);
  EXPECT_EQ(api, "127.0.0.1:10085");
  EXPECT_EQ(DetectApiAddress(path), "127.0.0.1:10085");
}

TEST_F(ProxyConfigFile, AFileWithNothingToChangeIsNotWritten) {
  BusyPorts ports({});
  const std::string config =
      R"({"stats": {}, "policy": {}, "api": {"listen": "127.0.0.1:7777"}, "inbounds": [{"protocol": "socks", "port": 1080}]})";
  const fs::path path = Write(config);
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(24));
  const auto old = fs::last_write_time(path);  // as the file system keeps it
  std::string api = "unchanged";
  ASSERT_TRUE(PrepareProxyConfigFile(path, ports, config::PortMoves::kBusyOnly, &api));
  EXPECT_EQ(fs::last_write_time(path), old);
  EXPECT_EQ(api, "unchanged");
  EXPECT_EQ(DetectApiAddress(path), "127.0.0.1:7777");
}

TEST_F(ProxyConfigFile, MissingFile) {
  BusyPorts ports({});
  std::string api = "unchanged";
  EXPECT_FALSE(PrepareProxyConfigFile(dir_ / "none.json", ports, config::PortMoves::kBusyOnly, &api));
  EXPECT_EQ(api, "unchanged");
  EXPECT_EQ(DetectApiAddress(dir_ / "none.json"), std::nullopt);
  EXPECT_EQ(ReadWholeFile(dir_ / "none.json"), std::nullopt);
}

}  // namespace
}  // namespace norvane::proxy
