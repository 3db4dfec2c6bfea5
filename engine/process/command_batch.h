#pragma once
// Several commands for one run of the command interpreter. Starting a process is
// most of what a short tool run costs (under Wine, whose server starts processes
// one at a time, all the more), so removals that need no answer run in one
// interpreter, in order, instead of each in its own.

#include <cstddef>
#include <string>
#include <vector>

namespace norvane::process {

// cmd.exe takes at most 8,191 characters; kept below for the "/S /C" and quotes.
inline constexpr std::size_t kInterpreterLineLimit = 8000;

struct CommandBatch {
  std::string text;        // "c1 & c2 & ...": each runs whatever the one before answered
  std::size_t first = 0;   // index of its first command
  std::size_t count = 0;   // how many it holds
};

// The commands in their order, cut into as few batches as keep each text within
// `limit`; a command longer than that on its own is a batch of its own.
std::vector<CommandBatch> BatchCommands(const std::vector<std::string>& commands,
                                        std::size_t limit = kInterpreterLineLimit);

}  // namespace norvane::process
