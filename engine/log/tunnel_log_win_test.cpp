// The real tunnel log inside the test run's Wine prefix.
#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "engine/log/tunnel_log.h"
#include "engine/names.h"
#include "engine/win32/scoped_handle.h"
#include "testing/wine/wine_paths.h"

namespace norvane::log {
namespace {

// The paths come from names.h, so the tests touch the same files that the production code writes.
constexpr const wchar_t* kRoot = names::kLogRootDirW;
constexpr const wchar_t* kDir = names::kLogDirW;
constexpr const wchar_t* kLog = names::kTunnelLogW;
constexpr const wchar_t* kOld = names::kTunnelLogBackupW;

std::string ReadAll(const wchar_t* path) {
  // Binary mode reads the CR LF pairs exactly as the log wrote them.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteAll(const wchar_t* path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

bool Exists(const wchar_t* path) { return ::GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES; }

class TunnelLogTest : public ::testing::Test {
 protected:
  // Each test starts with no log folders, so the first WriteTunnelLog must create both levels; the
  // files go first because RemoveDirectoryW removes only empty folders.
  void SetUp() override {
    ::DeleteFileW(kLog);
    ::DeleteFileW(kOld);
    ::RemoveDirectoryW(kDir);
    ::RemoveDirectoryW(kRoot);
    ASSERT_FALSE(Exists(kRoot));
  }
};

// A stamp is 19 characters plus a space, so each message starts at offset 20.
const std::regex kStampedLine(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} )");

TEST_F(TunnelLogTest, CreatesTheFoldersAndWritesStampedCrLfLines) {
  WriteTunnelLog("NorvaneTunnel service starting");
  WriteTunnelLog("first\nsecond");
  ASSERT_TRUE(Exists(kDir));
  const std::string log = ReadAll(kLog);
  // Two 20-byte stamps, the 30-byte message with CR LF, then "first", LF, "second" grown from 12
  // to 13 bytes by the inner CR, plus the final CR LF.
  ASSERT_EQ(log.size(), 20 + 30 + 2 + 20 + 13 + 2) << log;
  EXPECT_TRUE(std::regex_search(log.substr(0, 20), kStampedLine));
  EXPECT_EQ(log.substr(20, 32), "NorvaneTunnel service starting\r\n");
  EXPECT_TRUE(std::regex_search(log.substr(52, 20), kStampedLine));
  EXPECT_EQ(log.substr(72), "first\r\nsecond\r\n");
}

TEST_F(TunnelLogTest, RotatesOnlyAboveFiveMebibytesToOneBackup) {
  WriteTunnelLog("make the folders");
  // The first write creates the folders; the file is then replaced with exactly 5 MiB of filler,
  // and a known backup is planted.
  WriteAll(kLog, std::string(5242880, 'a'));
  WriteAll(kOld, "an older backup");

  WriteTunnelLog("at the limit");  // exactly 5 MiB: appended
  std::string log = ReadAll(kLog);
  // 5 MiB plus stamp, the 12-byte message and CR LF, so no rotation happened.
  ASSERT_EQ(log.size(), 5242880u + 20 + 12 + 2);
  EXPECT_EQ(log.substr(5242880 + 20), "at the limit\r\n");
  EXPECT_EQ(ReadAll(kOld), "an older backup");

  WriteTunnelLog("fresh file");  // now above: rotated before the line is written
  // The whole previous log replaced the older backup; only one backup is kept.
  EXPECT_EQ(ReadAll(kOld), log);
  log = ReadAll(kLog);
  EXPECT_EQ(log.size(), 20u + 10 + 2);
  EXPECT_EQ(log.substr(20), "fresh file\r\n");
}

TEST_F(TunnelLogTest, AnUnopenableLogIsSkippedSilently) {
  WriteTunnelLog("before");
  const std::string before = ReadAll(kLog);
  {
    // Held without sharing, as another program could hold it.
    win32::UniqueHandle lock(::CreateFileW(kLog, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(lock);
    // Opening fails under the exclusive lock, so this call must return without writing anything.
    WriteTunnelLog("dropped");
  }
  EXPECT_EQ(ReadAll(kLog), before);
  // Once the lock handle closes, logging resumes on the same file.
  WriteTunnelLog("after");
  EXPECT_NE(ReadAll(kLog).find("after\r\n"), std::string::npos);
}

TEST_F(TunnelLogTest, LogMessageWritesPluginPrefixToTheLog) {
  ::testing::internal::CaptureStdout();
  LogMessage("abc");
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[Tandril] abc"), std::string::npos) << out;
  // substr(20) skips the stamp; matching the whole rest shows exactly one line was written.
  EXPECT_EQ(ReadAll(kLog).substr(20), "[plugin] abc\r\n");
}

TEST_F(TunnelLogTest, TwoProcessesAppendingAtOnceLoseAndMixNothing) {
  constexpr int kLines = 300;
  // The check below needs the helper, started as "child N", to write N distinct child lines while
  // this process writes its own.
  std::wstring command = L"\"" + testing::WinePathOf(NORVANE_LOG_WRITER) + L"\" child " +
                         std::to_wstring(kLines);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                               nullptr, &si, &pi));
  win32::UniqueHandle process(pi.hProcess), thread(pi.hThread);
  // Written while the child runs, so the two processes append at the same time.
  for (int i = 0; i < kLines; ++i) WriteTunnelLog("parent " + std::to_string(i));
  ASSERT_EQ(::WaitForSingleObject(process.Get(), 60000), WAIT_OBJECT_0);

  std::istringstream log(ReadAll(kLog));
  // getline strips the LF but keeps the CR, hence the trailing \r; a torn or mixed line fails this
  // match.
  const std::regex line_form(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} (parent|child) \d+\r)");
  std::set<std::string> seen;
  std::string line;
  while (std::getline(log, line)) {
    ASSERT_TRUE(std::regex_match(line, line_form)) << line;
    // Drops the stamp and the CR, leaving for example "parent 17"; 600 distinct keys means no line
    // was lost.
    seen.insert(line.substr(20, line.size() - 21));
  }
  EXPECT_EQ(seen.size(), 2u * kLines);
}

}  // namespace
}  // namespace norvane::log
