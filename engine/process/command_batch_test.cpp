/*
 * Checks where BatchCommands cuts, and that the batches, read back through first and count,
 * rebuild the command list in order.
 */
#include "engine/process/command_batch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace norvane::process {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Keeps only each batch's text, so the texts can be compared with ElementsAre.
std::vector<std::string> Texts(const std::vector<CommandBatch>& batches) {
  std::vector<std::string> texts;
  for (const CommandBatch& batch : batches) texts.push_back(batch.text);
  return texts;
}

TEST(BatchCommandsTest, JoinsInOrderAndCutsAtTheLimit) {
  EXPECT_THAT(BatchCommands({}), IsEmpty());
  EXPECT_THAT(Texts(BatchCommands({"route delete 1.1.1.1"})), ElementsAre("route delete 1.1.1.1"));
  EXPECT_THAT(Texts(BatchCommands({"a", "b", "c"})), ElementsAre("a & b & c"));
  // "aaaa & bbbb" is 11 characters: exactly at the limit it stays one text.
  EXPECT_THAT(Texts(BatchCommands({"aaaa", "bbbb", "cc"}, 11)), ElementsAre("aaaa & bbbb", "cc"));
  // A command past the limit alone is not cut or dropped, and what follows it
  // starts a new batch.
  const std::string long_one(20, 'x');
  // With limit 10, "a" cannot take the 20-character command, which stands alone, while "b & c" is
  // 5 characters.
  const std::vector<CommandBatch> batches = BatchCommands({"a", long_one, "b", "c"}, 10);
  EXPECT_THAT(Texts(batches), ElementsAre("a", long_one, "b & c"));
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[2].first, 2u);
  EXPECT_EQ(batches[2].count, 2u);
}

TEST(BatchCommandsTest, EveryTextOfAManyRouteCleanupFitsTheInterpreter) {
  std::vector<std::string> commands;
  // Each command is 22 to 24 characters, so 2000 of them far exceed one 8000-character text.
  for (int i = 0; i < 2000; ++i) commands.push_back("route DELETE 203.0." + std::to_string(i % 250) + ".1");
  const std::vector<CommandBatch> batches = BatchCommands(commands);
  ASSERT_GT(batches.size(), 1u);
  std::size_t next = 0;
  for (const CommandBatch& batch : batches) {
    EXPECT_LE(batch.text.size(), kInterpreterLineLimit);
    // Batches must follow one another with no gap or overlap: each first equals the previous first
    // plus count.
    EXPECT_EQ(batch.first, next);
    std::string expected;
    for (std::size_t i = batch.first; i < batch.first + batch.count; ++i) {
      expected += (expected.empty() ? "" : " & ") + commands[i];
    }
    EXPECT_EQ(batch.text, expected);
    next += batch.count;
  }
  // Every command landed in exactly one batch.
  EXPECT_EQ(next, commands.size());
}

}  // namespace
}  // namespace norvane::process
