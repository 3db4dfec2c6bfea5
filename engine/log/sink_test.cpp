#include "engine/log/sink.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "engine/log/memory_sink.h"
#include "engine/log/tunnel_log.h"

namespace norvane::log {
namespace {

using ::testing::ElementsAre;

TEST(Sink, FreeFunctionsReachTheInstalledSinkAndScopesNest) {
  ScopedMemorySink outer;
  WriteTunnelLog("outer 1");
  {
    ScopedMemorySink inner;
    WriteTunnelLog("inner");
    WriteErrorLine("VPN Service: progress");
    WriteError("[Xray stdout] chunk");
    LogMessage("abc");
    EXPECT_THAT(inner->TakeTunnelLines(), ElementsAre("inner", "[plugin] abc"));
    EXPECT_EQ(inner->TakeErrors(), "VPN Service: progress\n[Xray stdout] chunk");
    EXPECT_EQ(inner->TakeOutput(), "[Tandril] abc\n");
  }
  WriteTunnelLog("outer 2");
  EXPECT_THAT(outer->TakeTunnelLines(), ElementsAre("outer 1", "outer 2"));
}

// A writer that fetched the sink before it was replaced finishes its write into it.
TEST(Sink, AReplacedSinkLivesUntilItsLastWriterIsDone) {
  std::shared_ptr<Sink> held;
  std::weak_ptr<MemorySink> gone;
  {
    ScopedMemorySink scoped;
    gone = scoped.shared();
    held = Current();
  }
  ASSERT_FALSE(gone.expired());
  held->WriteTunnelLine("late");
  EXPECT_THAT(gone.lock()->TunnelLines(), ElementsAre("late"));
  held.reset();
  EXPECT_TRUE(gone.expired());
}

TEST(Sink, WritersOnManyThreadsWhileTheSinkIsSwapped) {
  auto first = std::make_shared<MemorySink>();
  auto second = std::make_shared<MemorySink>();
  ScopedSink scope(first);
  constexpr int kThreads = 4;
  constexpr int kLines = 500;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        WriteTunnelLog(std::to_string(t) + " " + std::to_string(i));
        WriteErrorLine("e");
      }
    });
  }
  Install(second);
  for (std::thread& w : writers) w.join();
  Install(first);  // the scope puts back what it found
  EXPECT_EQ(first->TunnelLines().size() + second->TunnelLines().size(),
            static_cast<std::size_t>(kThreads * kLines));
  EXPECT_EQ(first->Errors().size() + second->Errors().size(),
            static_cast<std::size_t>(2 * kThreads * kLines));
}

}  // namespace
}  // namespace norvane::log
