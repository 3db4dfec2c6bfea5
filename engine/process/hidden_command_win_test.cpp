// The command runner and the output forwarders against our own test child.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/log/memory_sink.h"
#include "engine/process/child_output.h"
#include "engine/process/hidden_command.h"
#include "engine/win32/scoped_handle.h"
#include "testing/wait/wait.h"
#include "testing/wine/wine_paths.h"

namespace norvane::process {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

std::string Child() {
  const std::wstring wide = norvane::testing::WinePathOf(NORVANE_HIDDEN_CHILD);
  return std::string(wide.begin(), wide.end());
}

class HiddenCommandTest : public ::testing::Test {
 protected:
  std::vector<std::string> ReadTunnelLogMessages() { return log_->TakeTunnelLines(); }
  log::ScopedMemorySink log_;
};

TEST_F(HiddenCommandTest, ExitZeroIsTrueAndSilent) {
  EXPECT_TRUE(RunHiddenCommand(Child() + " exit 0", 15000, true));
  EXPECT_TRUE(ReadTunnelLogMessages().empty());
}

TEST_F(HiddenCommandTest, NonZeroExitIsLoggedOnlyWithTheFlag) {
  const std::string command = Child() + " exit 2";
  EXPECT_FALSE(RunHiddenCommand(command, 15000, false));
  EXPECT_TRUE(ReadTunnelLogMessages().empty());
  EXPECT_FALSE(RunHiddenCommand(command, 15000, true));
  EXPECT_THAT(ReadTunnelLogMessages(), ElementsAre("CMD exit=2: " + command));
}

TEST_F(HiddenCommandTest, LargestExitCodeIsLoggedUnsigned) {
  const std::string command = Child() + " exit 4294967295";
  EXPECT_FALSE(RunHiddenCommand(command, 15000, true));
  EXPECT_THAT(ReadTunnelLogMessages(), ElementsAre("CMD exit=4294967295: " + command));
}

bool SleeperAlive() {
  win32::UniqueHandle mutex(::OpenMutexA(SYNCHRONIZE, FALSE, "NorvaneHiddenChildSleep20000"));
  return mutex.IsValid();
}

TEST_F(HiddenCommandTest, CommandPastItsTimeOutIsTerminatedWithWhatItStarted) {
  const std::string command = Child() + " sleep 20000";
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_FALSE(RunHiddenCommand(command, 300, true));
  // Ended, not sat out: well before the child's own 20 s.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(18));
  EXPECT_THAT(ReadTunnelLogMessages(),
              ElementsAre("CMD timeout: " + command, "CMD exit=1: " + command));
  // The tool under the interpreter is gone too, not left running.
  EXPECT_TRUE(norvane::testing::Eventually("the sleeping tool's end", [&] { return !SleeperAlive(); }));
}

TEST_F(HiddenCommandTest, IndependentCommandsEachHaveTheirOwnOutcomeAndLines) {
  const std::string ok = Child() + " exit 0";
  const std::string failing = Child() + " exit 3";
  const std::string overrunning = Child() + " sleep 20000";
  const std::string unstartable = "echo " + std::string(40000, 'x');
  EXPECT_THAT(RunHiddenCommands({ok, failing, overrunning, unstartable}, 2000, true),
              ElementsAre(true, false, false, false));
  EXPECT_THAT(ReadTunnelLogMessages(),
              ElementsAre(StartsWith("CMD spawn fail ("), "CMD exit=3: " + failing, "CMD timeout: " + overrunning,
                          "CMD exit=1: " + overrunning));
  // The overrunning one was ended with what it started, as a single command is.
  EXPECT_TRUE(norvane::testing::Eventually("the sleeping tool's end", [&] { return !SleeperAlive(); }));
  EXPECT_THAT(RunHiddenCommands({}, 2000, true), ::testing::IsEmpty());
}

// A file in the temporary folder, removed at the end; its lines with the blanks
// around them trimmed (the interpreter's echo keeps the space before "&").
class ScratchFile {
 public:
  explicit ScratchFile(const std::string& name = "batch") {
    char folder[MAX_PATH];
    ::GetTempPathA(MAX_PATH, folder);
    path_ = std::string(folder) + "norvane_" + name + "_" + std::to_string(::GetCurrentProcessId()) + ".txt";
    ::DeleteFileA(path_.c_str());
  }
  ~ScratchFile() { ::DeleteFileA(path_.c_str()); }
  const std::string& path() const { return path_; }
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    FILE* file = std::fopen(path_.c_str(), "rb");
    if (file == nullptr) return lines;
    std::string text;
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, got);
    std::fclose(file);
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(start, end - start);
      const auto first = line.find_first_not_of(" \r");
      if (first != std::string::npos) lines.push_back(line.substr(first, line.find_last_not_of(" \r") - first + 1));
      start = end + 1;
    }
    return lines;
  }

 private:
  std::string path_;
};

TEST_F(HiddenCommandTest, BatchRunsEveryCommandInOrderWithItsQuotesAndQuietly) {
  ScratchFile file;
  RunHiddenCommandBatch({Child() + " exit 3", "echo one>>" + file.path(), "echo name=\"Norvane\">>" + file.path(),
                         "echo three>>" + file.path()},
                        15000);
  // A failing command does not keep the next from running, and nothing is logged.
  EXPECT_THAT(file.Lines(), ElementsAre("one", "name=\"Norvane\"", "three"));
  EXPECT_TRUE(ReadTunnelLogMessages().empty());
}

TEST_F(HiddenCommandTest, ABatchEndsOnlyWhenEveryToolItStartedHasEnded) {
  // Closing the batch's job ends whatever is still in it, so a tool the
  // interpreter did not wait for ("start /b" here) would be cut off mid-work.
  const auto begin = std::chrono::steady_clock::now();
  RunHiddenCommandBatch({Child() + " exit 0", "start \"\" /b " + Child() + " sleep 1500"}, 15000);
  EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(1500));
  EXPECT_TRUE(ReadTunnelLogMessages().empty());
}

TEST_F(HiddenCommandTest, AWedgedBatchIsEndedAndItsCommandsRunEachOnItsOwn) {
  // A file each: the second runs are started together, and two appends to one
  // file at once would collide.
  ScratchFile before("before"), after("after");
  const std::string wedged = Child() + " sleep 20000";
  const std::vector<std::string> commands{"echo one>>" + before.path(), wedged, "echo two>>" + after.path()};
  RunHiddenCommandBatch(commands, 2000);
  // The batch's own line, then the wedged command's own time-out on its second run.
  EXPECT_THAT(ReadTunnelLogMessages(),
              ElementsAre("CMD timeout: " + commands[0] + " & " + wedged + " & " + commands[2], "CMD timeout: " + wedged));
  // "two", behind the wedged tool in the batch, ran after all; "one" ran twice.
  EXPECT_THAT(before.Lines(), ElementsAre("one", "one"));
  EXPECT_THAT(after.Lines(), ElementsAre("two"));
  EXPECT_TRUE(norvane::testing::Eventually("the sleeping tool's end", [&] { return !SleeperAlive(); }));
}

TEST_F(HiddenCommandTest, SpawnFailureIsReportedWhateverTheFlag) {
  // A command line past the 32,767-character limit cannot be started.
  const std::string command = "echo " + std::string(40000, 'x');
  EXPECT_FALSE(RunHiddenCommand(command, 15000, false));
  const std::string err = log_->TakeErrors();
  const std::vector<std::string> log = ReadTunnelLogMessages();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].rfind("CMD spawn fail (", 0), 0u) << log[0].substr(0, 40);
  EXPECT_EQ(log[0].substr(log[0].size() - command.size()), command);
  EXPECT_EQ(err.rfind("RunHiddenCommand failed (", 0), 0u) << err.substr(0, 40);
  EXPECT_EQ(err.substr(err.size() - command.size() - 1), command + "\n");
}

// Starts the child with its standard output on a pipe and returns the read end.
win32::UniqueHandle StartWriter(const std::vector<std::string>& hex_chunks) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  if (!::CreatePipe(&read, &write, &inherit, 0)) return {};
  win32::UniqueHandle read_end(read);
  win32::UniqueHandle write_end(write);
  ::SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
  std::string line = Child() + " write";
  for (const std::string& chunk : hex_chunks) line += " " + chunk;
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = write;
  startup.hStdError = write;
  startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  PROCESS_INFORMATION info{};
  if (!::CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                        nullptr, &startup, &info)) {
    return {};
  }
  ::CloseHandle(info.hThread);
  ::CloseHandle(info.hProcess);
  return read_end;  // our copy of the write end closes here, so EOF follows the child
}

TEST_F(HiddenCommandTest, Tun2SocksChunksAreTrimmedAndLogged) {
  // "\r\n" alone; "one\r\ntwo\r\n" in one chunk; "abc\0def\n".
  win32::UniqueHandle read = StartWriter({"0d0a", "6f6e650d0a74776f0d0a", "61626300646566"});
  ASSERT_TRUE(read);
  ForwardTun2SocksOutput(std::move(read), "stdout", log_.shared());
  EXPECT_EQ(log_->TakeErrors(),
            "[Tun2Socks stdout] one\r\ntwo\n[Tun2Socks stdout] abc\n");
  // A chunk of several lines is one entry; only its trailing line breaks go.
  EXPECT_THAT(ReadTunnelLogMessages(),
              ElementsAre("[tun2socks stdout] one\r\ntwo", "[tun2socks stdout] abc"));
}

TEST_F(HiddenCommandTest, XrayChunksPassThroughUpToANul) {
  win32::UniqueHandle read = StartWriter({"610d0a62", "0d0a", "7800790a"});
  ASSERT_TRUE(read);
  ForwardXrayOutput(std::move(read), "stderr", log_.shared());
  EXPECT_EQ(log_->TakeErrors(),
            "[Xray stderr] a\r\nb[Xray stderr] \r\n[Xray stderr] x");
  EXPECT_TRUE(ReadTunnelLogMessages().empty());
}

TEST_F(HiddenCommandTest, ForwardersIgnoreInvalidHandles) {
  ForwardXrayOutput(win32::UniqueHandle(nullptr), "stdout", log_.shared());
  ForwardXrayOutput(win32::UniqueHandle(INVALID_HANDLE_VALUE), "stdout", log_.shared());
  ForwardTun2SocksOutput(win32::UniqueHandle(nullptr), "stderr", log_.shared());
  ForwardTun2SocksOutput(win32::UniqueHandle(INVALID_HANDLE_VALUE), "stderr", log_.shared());
  EXPECT_EQ(log_->TakeErrors(), "");
}

}  // namespace
}  // namespace norvane::process
