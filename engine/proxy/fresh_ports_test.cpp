#include "engine/proxy/fresh_ports.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

namespace norvane::proxy {
namespace {

using ::testing::ElementsAre;

// A system that assigns the ports of a script, then 0.
class ScriptedPorts : public config::LocalPorts {
 public:
  explicit ScriptedPorts(std::vector<std::uint16_t> answers) : answers_(std::move(answers)) {}
  bool IsFree(std::uint16_t port) override { return port != 1; }
  std::uint16_t FindFree() override { return next_ < answers_.size() ? answers_[next_++] : 0; }

 private:
  std::vector<std::uint16_t> answers_;
  std::size_t next_ = 0;
};

TEST(FreshPorts, HandsEachFreePortOutOnce) {
  ScriptedPorts system({5000, 5000, 5001, 5000, 5001, 5002});
  FreshPorts ports(system);
  std::vector<std::uint16_t> given;
  for (int i = 0; i < 4; ++i) given.push_back(ports.FindFree());
  EXPECT_THAT(given, ElementsAre(5000, 5001, 5002, 0));
  EXPECT_FALSE(ports.IsFree(1));
  EXPECT_TRUE(ports.IsFree(2));
}

TEST(FreshPorts, ASystemThatKeepsRepeatingItselfStillGetsAnAnswer) {
  ScriptedPorts system(std::vector<std::uint16_t>(1 + FreshPorts::kTries, 7000));
  FreshPorts ports(system);
  EXPECT_EQ(ports.FindFree(), 7000);
  EXPECT_EQ(ports.FindFree(), 7000);  // after kTries repeats
}

}  // namespace
}  // namespace norvane::proxy
