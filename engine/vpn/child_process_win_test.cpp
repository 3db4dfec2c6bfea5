// Launch, supervision and capture of real child processes under Wine: our fake
// tun2socks, a small test child standing in for the core, and the sweep for
// leftovers run from an application folder of its own.
#include <gtest/gtest.h>
#include <winsock2.h>
#include <windows.h>
#include <tlhelp32.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/log/memory_sink.h"
#include "engine/log/standard_streams.h"
#include "engine/process/child_launch_win.h"
#include "engine/process/child_process.h"
#include "engine/process/child_process_text.h"
#include "engine/vpn/tun2socks.h"
#include "engine/win32/scoped_handle.h"
#include "engine/xray/xray_core.h"
#include "engine/xray/xray_process.h"
#include "testing/wine/wine_paths.h"

namespace norvane::vpn {
namespace {

using namespace process;
using std::chrono::milliseconds;
using win32::UniqueHandle;
namespace fs = std::filesystem;
using xray::RunXrayAndCapture;
using xray::StartXray;

// Helper executables named at build time, turned into paths the Wine side can launch; each test
// starts its children from these.
const std::wstring kFakeTun2Socks = testing::WinePathOf(NORVANE_FAKE_TUN2SOCKS);
const std::wstring kProcChild = testing::WinePathOf(NORVANE_PROC_CHILD);
const std::wstring kStraySweeper = testing::WinePathOf(NORVANE_STRAY_SWEEPER);
const std::wstring kFakeXray = testing::WinePathOf(NORVANE_FAKE_XRAY);

// Generous: only a broken launch ever gets near them, and Wine starts slowly on a
// busy machine.
constexpr milliseconds kPatience{10000};
// The bound for queries that are expected to answer; the bound itself is tested
// with cores that never do.
constexpr DWORD kQueryPatience = static_cast<DWORD>(kPatience.count());

std::string Narrow(const std::wstring& text) {
  std::string out;
  for (wchar_t c : text) out.push_back(static_cast<char>(c));  // our paths are ASCII
  return out;
}

// Checks before each sleep, so a condition that is already true returns at once; otherwise it
// polls every 10 ms until the deadline, about 50 polls for a 500 ms patience, and then returns
// false.
bool WaitUntil(const std::function<bool()>& done, milliseconds patience = kPatience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    ::Sleep(10);
  }
  return true;
}

// For runs whose lines a test does not look at.
log::NullSink quiet;

// The children's forwarded output goes to the process-wide sink: here the real
// standard streams, never the prefix's tunnel log.
class StreamsOnly : public ::testing::Environment {
  void SetUp() override { log::Install(std::make_shared<log::StandardStreamsSink>()); }
};
// Registered during static initialization; gtest takes ownership of the environment and calls
// SetUp once before the first test.
[[maybe_unused]] const auto* const kStreamsOnly = ::testing::AddGlobalTestEnvironment(new StreamsOnly);

// Reads the whole file in binary mode; a file that cannot be opened or has nothing in it yet gives
// an empty string, which the polling callers treat as not ready.
std::string ReadText(const std::wstring& path) {
  std::ifstream in(path.c_str(), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The value of the first "<key>=" line of a child's record file.
std::string RecordValue(const std::string& record, const std::string& key) {
  // Worked example: for "pid=42\ncmd=x" and key "pid", at is 0, start is 4 and the value is "42";
  // for cmd on the last line, with no newline after it, find yields npos and substr takes the rest
  // of the text.
  const std::size_t at = record.find(key + "=");
  if (at == std::string::npos) return {};
  const std::size_t start = at + key.size() + 1;
  return record.substr(start, record.find('\n', start) - start);
}

class ScopedEnv {
 public:
  // Sets the variable in this process, so children launched while the object lives inherit it.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    ::SetEnvironmentVariableA(name, value.c_str());
  }
  // Deletes the variable rather than restoring an earlier value; name_ must outlive the object, as
  // the string literals passed here do.
  ~ScopedEnv() { ::SetEnvironmentVariableA(name_, nullptr); }

 private:
  const char* name_;
};

// A handle to wait on a child we do not own the record handles of.
UniqueHandle Watch(DWORD pid) {
  // Opened separately so the test can still wait on the child after the record has closed its own
  // handles; null if the process is already gone or cannot be opened.
  return UniqueHandle(::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
}

bool HasEnded(HANDLE process) { return ::WaitForSingleObject(process, 0) == WAIT_OBJECT_0; }


// Counts the entries of a process snapshot taken now whose image name matches case-insensitively,
// e.g. L"proc_child.exe".
int CountProcesses(const wchar_t* name) {
  UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  int count = 0;
  for (BOOL more = ::Process32FirstW(snapshot.Get(), &entry); more;
       more = ::Process32NextW(snapshot.Get(), &entry)) {
    if (_wcsicmp(entry.szExeFile, name) == 0) ++count;
  }
  return count;
}

// True once the pipe reports its end: no write end is left anywhere. Output that
// is still coming is read and dropped.
bool PipeEnds(HANDLE read_end, milliseconds patience) {
  return WaitUntil(
      [&] {
        DWORD available = 0;
        // PeekNamedPipe fails with ERROR_BROKEN_PIPE once every write end is closed and nothing is
        // left to read; any other failure just keeps the polling going.
        if (!::PeekNamedPipe(read_end, nullptr, 0, nullptr, &available, nullptr)) {
          return ::GetLastError() == ERROR_BROKEN_PIPE;
        }
        char sink[4096];
        DWORD got = 0;
        // Reads at most what is available, capped at the buffer size, so ReadFile does not block;
        // draining keeps a writing child from stalling on a full pipe.
        if (available > 0) ::ReadFile(read_end, sink, sizeof sink < available ? sizeof sink : available, &got, nullptr);
        return false;
      },
      patience);
}

// A folder of our own under the prefix's temp folder, removed with everything in it.
class ScratchFolder {
 public:
  explicit ScratchFolder(const std::wstring& name) {
    wchar_t temp[MAX_PATH];
    ::GetTempPathW(MAX_PATH, temp);
    // The process id in the name keeps the folders of concurrent test runs apart.
    path_ = std::wstring(temp) + L"norvane-proc-" + std::to_wstring(::GetCurrentProcessId()) + L"-" + name;
    ::CreateDirectoryW(path_.c_str(), nullptr);
  }
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::wstring& path() const { return path_; }
  // Copies `source` to the relative path `target`, creating its folders.
  std::wstring Place(const std::wstring& source, const std::wstring& target) const {
    std::wstring full = path_ + L"\\" + target;
    // Creates each folder along the target: for App Dir\xray\xray.exe it creates <path>\App Dir,
    // then <path>\App Dir\xray; starting past path_ and its separator skips folders that already
    // exist.
    for (std::size_t at = path_.size() + 1; (at = full.find(L'\\', at)) != std::wstring::npos; ++at) {
      ::CreateDirectoryW(full.substr(0, at).c_str(), nullptr);
    }
    // EXPECT rather than ASSERT because the helper returns a value; the path is returned even if
    // the copy failed.
    EXPECT_TRUE(::CopyFileW(source.c_str(), full.c_str(), FALSE)) << Narrow(full);
    return full;
  }

 private:
  std::wstring path_;
};

TEST(ChildProcess, AnEmptyRecordIsNotRunningAndTerminatesHarmlessly) {
  ChildProcess record;
  EXPECT_FALSE(record.IsRunning());
  EXPECT_EQ(record.ProcessId(), 0u);
  record.Terminate();
  // A second Terminate on an empty record must be as harmless as the first.
  record.Terminate();
  EXPECT_FALSE(record.IsRunning());
}

TEST(ChildProcess, Tun2SocksStartsWithItsCommandLineInItsFolderAndEndsOnTerminate) {
  ScratchFolder scratch(L"t2s");
  const std::wstring record_file = scratch.path() + L"\\record.txt";
  // The fake tun2socks writes its pid, command line and working folder to the file named by this
  // variable.
  ScopedEnv record_env("NORVANE_FAKE_TUN2SOCKS_RECORD", Narrow(record_file));
  std::unique_ptr<ChildProcess> slot;
  log::MemorySink err;
  ASSERT_TRUE(StartTun2Socks(slot, kFakeTun2Socks, 10808, err));
  ASSERT_TRUE(slot);
  ASSERT_TRUE(slot->IsRunning());
  const DWORD pid = slot->ProcessId();
  ASSERT_NE(pid, 0u);

  const std::string path = Narrow(kFakeTun2Socks);
  const std::string command_line =
      "\"" + path + "\" -device tun://Norvane -proxy socks5://127.0.0.1:10808 -loglevel info";
  // On success exactly two lines are expected: the command before the launch and the PID after it.
  EXPECT_EQ(err.Errors(), "VPN Service: Starting Tun2Socks with command: " + command_line +
                           "\nVPN Service: Tun2Socks process started successfully (PID: " +
                           std::to_string(pid) + ")\n");
  std::string record;
  // The child writes its record asynchronously, so the file is read again on each poll until cmd
  // appears; record keeps the last read for the checks below.
  ASSERT_TRUE(WaitUntil([&] { return !RecordValue(record = ReadText(record_file), "cmd").empty(); }));
  EXPECT_EQ(RecordValue(record, "pid"), std::to_string(pid));
  EXPECT_EQ(RecordValue(record, "cmd"), command_line);
  EXPECT_EQ(RecordValue(record, "cwd"), WorkingDirectoryOf(path));

  // The watch is opened before Terminate, after which the record's ProcessId returns 0.
  UniqueHandle watch = Watch(pid);
  ASSERT_TRUE(watch);
  slot->Terminate();
  EXPECT_FALSE(slot->IsRunning());
  EXPECT_EQ(slot->ProcessId(), 0u);
  // Terminate returns once the child is gone, so a next start finds its port free.
  EXPECT_TRUE(HasEnded(watch.Get()));
}

TEST(ChildProcess, XrayQuotesPathsWithSpacesAndANewStartEndsTheEarlierChild) {
  ScratchFolder scratch(L"xray");
  // proc_child is copied under the core's name into folders with a space, so both the executable
  // and the config path need quoting.
  const std::wstring xray = scratch.Place(kProcChild, L"App Dir\\xray\\xray.exe");
  const std::string config = Narrow(scratch.path()) + "\\App Dir\\my config.json";
  const std::wstring record_file = scratch.path() + L"\\record.txt";
  ScopedEnv record_env("NORVANE_PROC_CHILD_RECORD", Narrow(record_file));

  std::unique_ptr<ChildProcess> slot;
  log::MemorySink err;
  ASSERT_TRUE(StartXray(slot, xray, config, err));
  const DWORD first = slot->ProcessId();
  std::string record;
  ASSERT_TRUE(WaitUntil([&] { return !RecordValue(record = ReadText(record_file), "cmd").empty(); }));
  EXPECT_EQ(RecordValue(record, "cmd"), "\"" + Narrow(xray) + "\" -config \"" + config + "\"");
  EXPECT_EQ(RecordValue(record, "cwd"), Narrow(scratch.path()) + "\\App Dir\\xray");
  EXPECT_EQ(err.Errors(), "");  // the connect sequence writes its own lines

  UniqueHandle first_watch = Watch(first);
  ASSERT_TRUE(first_watch);
  // Kept only to compare addresses; it is never dereferenced after the second start destroys it.
  ChildProcess* const earlier = slot.get();
  ASSERT_TRUE(StartXray(slot, xray, config, err));
  EXPECT_NE(slot.get(), earlier);
  // Already ended when StartXray returns, because the old record's Terminate waits for the child.
  EXPECT_TRUE(HasEnded(first_watch.Get()));
  EXPECT_TRUE(slot->IsRunning());

  UniqueHandle second_watch = Watch(slot->ProcessId());
  slot.reset();  // dropping a record ends its child
  EXPECT_TRUE(HasEnded(second_watch.Get()));
}

TEST(ChildProcess, IsRunningTurnsFalseWhenTheChildExitsByItself) {
  // 259 is the value of STILL_ACTIVE: an ended child must not pass for a live one.
  for (const char* code : {"0", "3", "259"}) {
    SCOPED_TRACE(code);
    // The fake exits by itself after 200 ms with the given code, so IsRunning has to turn false
    // without any Terminate.
    ScopedEnv after("NORVANE_FAKE_TUN2SOCKS_EXIT_AFTER_MS", "200");
    ScopedEnv exit_code("NORVANE_FAKE_TUN2SOCKS_EXIT_CODE", code);
    std::unique_ptr<ChildProcess> slot;
    log::MemorySink err;
    ASSERT_TRUE(StartTun2Socks(slot, kFakeTun2Socks, 10808, err));
    EXPECT_TRUE(WaitUntil([&] { return !slot->IsRunning(); }));
    slot->Terminate();  // on an ended child: handles closed, nothing else
    EXPECT_FALSE(slot->IsRunning());
  }
}

TEST(FakeTun2Socks, RefusesACommandLineItDoesNotKnow) {
  const std::string path = "\"" + Narrow(kFakeTun2Socks) + "\"";
  // Each line is wrong in one way: no arguments, no proxy, a tap device, port 70000 above 65535,
  // an http proxy, an unknown log level, an extra flag; the fake must exit with code 2 for every
  // one.
  for (const char* arguments :
       {"", " -device tun://Norvane", " -device tap://Norvane -proxy socks5://127.0.0.1:1080",
        " -device tun://Norvane -proxy socks5://127.0.0.1:70000",
        " -device tun://Norvane -proxy http://127.0.0.1:1080",
        " -device tun://Norvane -proxy socks5://127.0.0.1:1080 -loglevel loud",
        " -device tun://Norvane -proxy socks5://127.0.0.1:1080 -udp"}) {
    SCOPED_TRACE(arguments);
    // Launched directly, with no working folder and one shared pipe, since only the exit code is
    // checked.
    LaunchedChild child = LaunchChild(path + arguments, {}, ChildOutput::kOnePipe);
    ASSERT_TRUE(child);
    ASSERT_EQ(::WaitForSingleObject(child.process.Get(), static_cast<DWORD>(kPatience.count())),
              WAIT_OBJECT_0);
    DWORD code = 0;
    ASSERT_TRUE(::GetExitCodeProcess(child.process.Get(), &code));
    EXPECT_EQ(code, 2u);
  }
}

TEST(ChildProcess, FailedLaunchesLeaveAnEmptyRecordAndTun2SocksSaysWhy) {
  ScratchFolder scratch(L"fail");
  // A path that does not exist, so the launch fails with ERROR_FILE_NOT_FOUND.
  const std::wstring missing = scratch.path() + L"\\xray\\tun2socks.exe";
  std::unique_ptr<ChildProcess> slot;
  log::MemorySink ok_err;
  ASSERT_TRUE(StartTun2Socks(slot, kFakeTun2Socks, 1080, ok_err));
  UniqueHandle earlier = Watch(slot->ProcessId());

  log::MemorySink err;
  EXPECT_FALSE(StartTun2Socks(slot, missing, 1080, err));
  // The slot still holds a record: the empty one put in before the launch.
  ASSERT_TRUE(slot);
  EXPECT_FALSE(slot->IsRunning());
  EXPECT_EQ(slot->ProcessId(), 0u);
  EXPECT_TRUE(HasEnded(earlier.Get()));  // the earlier record went before the launch
  EXPECT_EQ(err.Errors(),
            "VPN Service: Starting Tun2Socks with command: \"" + Narrow(missing) +
                "\" -device tun://Norvane -proxy socks5://127.0.0.1:1080 -loglevel info\n"
                "VPN Service: Failed to launch tun2socks. Error code: " +
                std::to_string(ERROR_FILE_NOT_FOUND) +
                "\nVPN Service: Make sure the application is running as Administrator!\n");

  std::unique_ptr<ChildProcess> xray;
  log::MemorySink xray_err;
  EXPECT_FALSE(StartXray(xray, scratch.path() + L"\\xray.exe", "C:\\c.json", xray_err));
  ASSERT_TRUE(xray);
  EXPECT_FALSE(xray->IsRunning());
  const std::string xray_line = "VPN Service: Failed to launch Xray. Error code: " + std::to_string(ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(xray_err.Errors(), xray_line + "\n");
  // The test expects the core's failure line both on err and among the sink's tunnel lines.
  EXPECT_EQ(xray_err.TunnelLines(), std::vector<std::string>{xray_line});
}

TEST(ChildProcess, StopChildProcessesEndsBothAndEmptiesTheSlots) {
  std::unique_ptr<ChildProcess> tun2socks;
  std::unique_ptr<ChildProcess> xray;
  log::MemorySink err;
  ASSERT_TRUE(StartTun2Socks(tun2socks, kFakeTun2Socks, 10808, err));
  ASSERT_TRUE(StartXray(xray, kProcChild, "C:\\none.json", err));
  UniqueHandle t = Watch(tun2socks->ProcessId());
  UniqueHandle x = Watch(xray->ProcessId());
  StopChildProcesses(tun2socks, xray);
  EXPECT_FALSE(tun2socks);
  EXPECT_FALSE(xray);
  EXPECT_TRUE(HasEnded(t.Get()));
  EXPECT_TRUE(HasEnded(x.Get()));
  StopChildProcesses(tun2socks, xray);  // nothing left: harmless
}

TEST(StrayComponents, OnlyOurComponentNamesUnderTheHostFolderAreEnded) {
  ScratchFolder app(L"app");
  ScratchFolder other(L"other");
  // The sweeper runs as App.exe, which makes the app folder the host folder whose tree is swept.
  const std::wstring sweeper = app.Place(kStraySweeper, L"App.exe");
  // Every component is a copy of the fake tun2socks; only its name and folder decide whether the
  // sweep must end it, so xray2.exe in the app tree and both names in the other folder survive.
  const struct {
    std::wstring path;
    bool ended;
  } components[] = {
      {app.Place(kFakeTun2Socks, L"xray\\xray.exe"), true},
      {app.Place(kFakeTun2Socks, L"xray\\tun2socks.exe"), true},
      {app.Place(kFakeTun2Socks, L"tun2socks.exe"), true},
      {app.Place(kFakeTun2Socks, L"xray\\xray2.exe"), false},
      {other.Place(kFakeTun2Socks, L"xray.exe"), false},
      {other.Place(kFakeTun2Socks, L"tun2socks.exe"), false},
  };
  std::vector<std::unique_ptr<ChildProcess>> running;
  for (const auto& component : components) {
    // A null slot that StartTun2Socks fills; StartTun2Socks serves only as a launcher here,
    // whatever the image is named.
    running.emplace_back();
    log::MemorySink err;
    ASSERT_TRUE(StartTun2Socks(running.back(), component.path, 10808, err)) << Narrow(component.path);
  }

  // The sweeper ends the matching processes and exits; the test waits for it to exit before
  // checking.
  LaunchedChild sweep = LaunchChild("\"" + Narrow(sweeper) + "\"", {}, ChildOutput::kOnePipe);
  ASSERT_TRUE(sweep);
  ASSERT_EQ(::WaitForSingleObject(sweep.process.Get(), static_cast<DWORD>(kPatience.count())),
            WAIT_OBJECT_0);
  for (std::size_t i = 0; i < running.size(); ++i) {
    SCOPED_TRACE(Narrow(components[i].path));
    // Ended ones are polled because termination by another process is asynchronous; survivors are
    // checked at once.
    if (components[i].ended) {
      EXPECT_TRUE(WaitUntil([&] { return !running[i]->IsRunning(); }));
    } else {
      EXPECT_TRUE(running[i]->IsRunning());
    }
  }
}

TEST(XrayCapture, CollectsBothStreamsInterleavedAndWholly) {
  const struct {
    std::string arguments;
    std::string output;
  } cases[] = {
      {"say one two three four", "onetwothreefour"},  // "two", "four" on stderr
      {"flood 300000", ""},  // filled below: far beyond a pipe's buffer
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    // Starts non-empty to show that a successful capture replaces the string rather than appending
    // to it.
    std::string output = "stale";
    log::MemorySink err;
    ASSERT_TRUE(RunXrayAndCapture(kProcChild, c.arguments, output, kQueryPatience, err));
    if (c.arguments.starts_with("flood")) {
      // 300000 bytes cannot sit in a pipe's buffer, so this passes only if output is read while
      // the child is still writing; the tail shows that nothing was lost.
      ASSERT_EQ(output.size(), 300000u);
      EXPECT_EQ(output.substr(299990), "0123456789");
    } else {
      EXPECT_EQ(output, c.output);
    }
    EXPECT_EQ(err.Errors(), "");
  }
}

// A loopback listener of the test's own, standing in for the core's API inbound.
class ApiListener {
 public:
  // Connections are never accepted; they wait in the backlog of 8, and the fake core's dial
  // completes there.
  ApiListener() {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
    socket_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port is left at 0, so bind takes any free loopback port, which getsockname then reads
    // back into address.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(socket_, 8);
    ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~ApiListener() {
    Close();
    ::WSACleanup();
  }
  // After Close the port refuses connections, which the last part of the stats test relies on.
  void Close() {
    if (socket_ != INVALID_SOCKET) ::closesocket(socket_);
    socket_ = INVALID_SOCKET;
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  SOCKET socket_ = INVALID_SOCKET;
  int port_ = 0;
};

TEST(XrayCapture, ReturnsTheFakeCoresStatsQueryOrItsError) {
  ScratchFolder scratch(L"stats");
  const std::wstring stats_file = scratch.path() + L"\\stats.txt";
  // Each stats line is a counter name and its value; the fake core reports them as the JSON
  // expected below.
  std::ofstream(stats_file.c_str()) << "outbound>>>proxy>>>traffic>>>uplink 100\n"
                                       "outbound>>>proxy>>>traffic>>>downlink 200\n";
  ScopedEnv stats("NORVANE_FAKE_XRAY_STATS", Narrow(stats_file));
  ApiListener api;
  std::string output;
  ASSERT_TRUE(RunXrayAndCapture(kFakeXray, xray::StatsQueryServerArguments(api.Address()), output,
                                kQueryPatience, quiet));
  EXPECT_EQ(output,
            "{\n    \"stat\": [\n"
            "        {\n            \"name\": \"outbound>>>proxy>>>traffic>>>uplink\",\n"
            "            \"value\": 100\n        },\n"
            "        {\n            \"name\": \"outbound>>>proxy>>>traffic>>>downlink\",\n"
            "            \"value\": 200\n        }\n    ]\n}\n");

  // An answer after the bound is no answer.
  {
    // The fake answers after 60 s, far past the 500 ms bound given below, so the call fails and
    // output keeps its earlier value.
    ScopedEnv slow("NORVANE_FAKE_XRAY_STATS_DELAY_MS", "60000");
    output = "kept";
    log::MemorySink err;
    EXPECT_FALSE(RunXrayAndCapture(kFakeXray, xray::StatsQueryServerArguments(api.Address()),
                                   output, 500, err));
    EXPECT_EQ(output, "kept");
  }

  // The core ran: its complaint on standard error is the output.
  const std::string address = api.Address();
  // With the listener closed the dial is refused; the core still ran and exited, so the call
  // succeeds with the core's error text as output.
  api.Close();
  ASSERT_TRUE(RunXrayAndCapture(kFakeXray, xray::StatsQueryServerArguments(address), output,
                                kQueryPatience, quiet));
  EXPECT_EQ(output, "failed to dial " + address + ": connection refused\n");
}

TEST(XrayCapture, AHungCoreIsEndedAtTheBoundAndNothingIsStored) {
  std::string output = "kept";
  log::MemorySink err;
  EXPECT_FALSE(RunXrayAndCapture(kProcChild, "hang", output, 500, err));
  EXPECT_EQ(output, "kept");
  EXPECT_EQ(err.Errors(), "VPN Service: Xray did not finish in time, ended: hang\n");
  // No other test of this program leaves a proc_child running.
  EXPECT_TRUE(WaitUntil([] { return CountProcesses(L"proc_child.exe") == 0; }));
}

TEST(XrayCapture, FailsWithoutACore) {
  std::string output = "kept";
  log::MemorySink err;
  // An empty path and a missing executable both fail to start; the test expects no line on err for
  // either.
  EXPECT_FALSE(RunXrayAndCapture(L"", "version", output, xray::kXrayCaptureTimeoutMs, err));
  EXPECT_FALSE(RunXrayAndCapture(L"C:\\no\\such\\xray.exe", "version", output,
                                 xray::kXrayCaptureTimeoutMs, err));
  EXPECT_EQ(err.Errors(), "");
  EXPECT_EQ(output, "kept");
}

// An inheritable pipe of the test stands for another thread's launch in progress.
// A child that inherited its write end would keep the pipe from ending.
TEST(ChildHandles, AChildInheritsOnlyItsOwnHandles) {
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  HANDLE read = nullptr;
  HANDLE write = nullptr;

  // The probe itself: a plain launch with inheritance on does keep the pipe open.
  ASSERT_TRUE(::CreatePipe(&read, &write, &inheritable, 0));
  // The test's own inheritable pipe; its write end goes to any child started with handle
  // inheritance on.
  UniqueHandle control_read(read), control_write(write);
  const std::string command_line = Tun2SocksCommandLine(Narrow(kFakeTun2Socks), 10808);
  std::vector<char> buffer(command_line.begin(), command_line.end());
  buffer.push_back('\0');
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  ASSERT_TRUE(::CreateProcessA(nullptr, buffer.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                               nullptr, nullptr, &startup, &info));
  UniqueHandle plain_process(info.hProcess), plain_thread(info.hThread);
  // Closing the test's copy leaves only the child's inherited one, so the pipe must not end within
  // 500 ms.
  control_write.Reset();
  EXPECT_FALSE(PipeEnds(control_read.Get(), milliseconds(500)));
  ::TerminateProcess(plain_process.Get(), 0);

  ASSERT_TRUE(::CreatePipe(&read, &write, &inheritable, 0));
  UniqueHandle foreign_read(read), foreign_write(write);
  std::unique_ptr<ChildProcess> tun2socks;
  std::unique_ptr<ChildProcess> xray;
  log::MemorySink err;
  ASSERT_TRUE(StartTun2Socks(tun2socks, kFakeTun2Socks, 10808, err));
  ASSERT_TRUE(StartXray(xray, kProcChild, "C:\\none.json", err));
  // If either launch had passed foreign_write to its child, the pipe would stay open and PipeEnds
  // would time out.
  foreign_write.Reset();
  EXPECT_TRUE(PipeEnds(foreign_read.Get(), kPatience));
  EXPECT_TRUE(tun2socks->IsRunning());
  EXPECT_TRUE(xray->IsRunning());
}

// This program started again as a children's owner: it launches a child that
// never ends, writes the child's id to the file the variable names, and waits to
// be killed.
const bool kOwnerRole = [] {
  // Runs during static initialization, before gtest starts; without the variable it returns false
  // and the program runs its tests as usual.
  char file[MAX_PATH] = {};
  if (::GetEnvironmentVariableA("NORVANE_JOB_OWNER_FILE", file, sizeof file) == 0) return false;
  LaunchedChild child = LaunchChild(xray::CommandLine(Narrow(kProcChild), "hang"), {}, ChildOutput::kOnePipe);
  std::ofstream(file) << child.process_id << "\n";
  ::Sleep(INFINITE);
  return true;
}();

TEST(OwnerJob, ChildrenEndWhenTheirOwnerIsKilled) {
  // The test requires OwnerJob to return a job handle before it relaunches the program.
  ASSERT_NE(OwnerJob(), nullptr);
  wchar_t self[MAX_PATH] = {};
  ASSERT_GT(::GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
  const std::string file = Narrow(fs::temp_directory_path().wstring()) + "\\norvane_owner_" +
                           std::to_string(::GetCurrentProcessId()) + ".txt";
  std::remove(file.c_str());
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  std::string line = "\"" + Narrow(self) + "\"";
  ::SetEnvironmentVariableA("NORVANE_JOB_OWNER_FILE", file.c_str());
  // With inheritance off, the owner gets the environment but none of this test's handles.
  const BOOL started = ::CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                                        nullptr, &startup, &info);
  ::SetEnvironmentVariableA("NORVANE_JOB_OWNER_FILE", nullptr);
  ASSERT_TRUE(started);
  const win32::UniqueHandle owner(info.hProcess);
  ::CloseHandle(info.hThread);
  DWORD child_id = 0;
  // Polls until the owner has written a non-zero id; an empty or half-written file fails the read
  // and is tried again.
  ASSERT_TRUE(WaitUntil([&] {
    std::ifstream in(file);
    return static_cast<bool>(in >> child_id) && child_id != 0;
  }));
  const win32::UniqueHandle child(::OpenProcess(SYNCHRONIZE, FALSE, child_id));
  ASSERT_TRUE(child);
  // A 300 ms wait that times out shows the child is alive while its owner is.
  EXPECT_EQ(::WaitForSingleObject(child.Get(), 300), static_cast<DWORD>(WAIT_TIMEOUT));  // lives with its owner
  ::TerminateProcess(owner.Get(), 1);  // no clean-up of any kind
  // Ending the owner abruptly must still end its child within kPatience.
  EXPECT_EQ(::WaitForSingleObject(child.Get(), static_cast<DWORD>(kPatience.count())),
            static_cast<DWORD>(WAIT_OBJECT_0));
  std::remove(file.c_str());
}

// Short-lived children on one thread, long-lived ones and core queries on another,
// all at once: every short-lived child's pipes must end when it does.
TEST(ChildHandles, LaunchesFromTwoThreadsAtOnceLeaveEveryPipeFreeToEnd) {
  // Each thread makes kRounds launches; the counters shared with the short-lived thread are
  // atomic.
  constexpr int kRounds = 10;
  std::atomic<int> pipes_ended{0};
  std::atomic<int> launches_failed{0};
  std::thread short_lived([&] {
    for (int i = 0; i < kRounds; ++i) {
      LaunchedChild child =
          LaunchChild(xray::CommandLine(Narrow(kProcChild), "say out err"), {}, ChildOutput::kSeparatePipes);
      if (!child) {
        ++launches_failed;
        continue;
      }
      // Both pipes end only if no child launched meanwhile on the other thread inherited either
      // write end.
      if (PipeEnds(child.stdout_read.Get(), kPatience) && PipeEnds(child.stderr_read.Get(), kPatience)) {
        ++pipes_ended;
      }
    }
  });
  // Ten null slots, one filled per round; all those children keep running until the vector is
  // destroyed at the end of the test.
  std::vector<std::unique_ptr<ChildProcess>> long_lived(kRounds);
  int captures_ok = 0;
  for (int i = 0; i < kRounds; ++i) {
    log::MemorySink err;
    EXPECT_TRUE(StartTun2Socks(long_lived[i], kFakeTun2Socks, 10808, err));
    std::string output;
    // "say a b" writes a on stdout and b on stderr, so "ab" shows that both streams were captured.
    if (RunXrayAndCapture(kProcChild, "say a b", output, kQueryPatience, quiet) && output == "ab") ++captures_ok;
  }
  short_lived.join();
  EXPECT_EQ(launches_failed.load(), 0);
  EXPECT_EQ(pipes_ended.load(), kRounds);
  EXPECT_EQ(captures_ok, kRounds);
}

}  // namespace
}  // namespace norvane::vpn
