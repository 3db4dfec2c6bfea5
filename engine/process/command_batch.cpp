/*
 * Joins commands greedily into " & "-separated batches, each recording the index of its first
 * command and how many it holds.
 */
#include "engine/process/command_batch.h"

namespace norvane::process {

std::vector<CommandBatch> BatchCommands(const std::vector<std::string>& commands, std::size_t limit) {
  constexpr char kThen[] = " & ";
  constexpr std::size_t kThenSize = sizeof kThen - 1;
  std::vector<CommandBatch> batches;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    const std::string& command = commands[i];
    // A command joins only while the text fits; otherwise it starts a new batch, even one past
    // limit on its own.
    if (!batches.empty() && batches.back().text.size() + kThenSize + command.size() <= limit) {
      batches.back().text.append(kThen).append(command);
      ++batches.back().count;
    } else {
      batches.push_back({command, i, 1});
    }
  }
  return batches;
}

}  // namespace norvane::process
