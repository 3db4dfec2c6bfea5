// The proxy-mode session against a host made of fakes: what it hands the system, in
// which order, and that every end of a session (a stop at any moment of the set-up,
// a failed launch, a core that dies) leaves the system as it found it.
#include "engine/proxy/xray_proxy_service.h"

#include "engine/config/config_structure.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include <atomic>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "engine/log/memory_sink.h"
#include "engine/proxy/proxy_config_file.h"

namespace norvane::proxy {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Keeps the last proxy server, bypass and flags it was given, and counts writes. A query returns
// the flags for every option that is not text.
class FakeInternet : public InternetSettings {
 public:
  bool SetPerConnection(const std::vector<ConnSetting>& options) override {
    std::lock_guard lock(mutex_);
    for (const ConnSetting& o : options) {
      if (o.option == ConnOption::kProxyServer) server_ = o.text;
      if (o.option == ConnOption::kProxyBypass) bypass_ = o.text;
      if (o.option == ConnOption::kFlags) flags_ = o.flags;
    }
    // Every write is counted, so a test can prove the settings were never touched.
    ++sets_;
    return true;
  }
  bool QueryPerConnection(std::vector<ConnSetting>& options) override {
    std::lock_guard lock(mutex_);
    for (ConnSetting& o : options) {
      if (o.option == ConnOption::kProxyServer) o.text = server_;
      if (o.option == ConnOption::kProxyBypass) o.text = bypass_;
      if (!o.IsText()) o.flags = flags_;
    }
    return true;
  }
  void NotifyChanged() override {}

  // What a user or their company had: a proxy of their own.
  void SetUserProxy() {
    std::lock_guard lock(mutex_);
    flags_ = kProxyTypeProxy;
    server_ = L"corp.example:8080";
    bypass_ = L"<local>";
  }
  std::optional<std::wstring> Server() {
    std::lock_guard lock(mutex_);
    return server_;
  }
  // True only for the exact settings SetUserProxy wrote, so any leftover of a session fails it.
  bool IsUsersProxy() {
    std::lock_guard lock(mutex_);
    return flags_ == kProxyTypeProxy && server_ == L"corp.example:8080" && bypass_ == L"<local>";
  }
  int Sets() {
    std::lock_guard lock(mutex_);
    return sets_;
  }

 private:
  std::mutex mutex_;
  std::uint32_t flags_ = kProxyTypeDirect;
  std::optional<std::wstring> server_;
  std::optional<std::wstring> bypass_;
  int sets_ = 0;
};

class FakePorts : public config::LocalPorts {
 public:
  // Only ports a test put in busy are taken, which decides whether kBusyOnly moves a port.
  bool IsFree(std::uint16_t port) override {
    std::lock_guard lock(mutex_);
    return busy.count(port) == 0;
  }
  std::uint16_t FindFree() override {
    std::lock_guard lock(mutex_);
    // Hands out 40001, 40002, and so on in order, so tests know in advance where a moved port
    // lands.
    return next_++;
  }
  std::set<std::uint16_t> busy;

 private:
  std::mutex mutex_;
  std::uint16_t next_ = 40001;
};

// Shared by the fake child and the test, so a test can still inspect a core after the service has
// dropped it.
struct CoreState {
  std::atomic<bool> alive{true};
  std::atomic<bool> terminated{false};
  std::string config;  // the file as the core read it
};

class FakeCore : public CoreChild {
 public:
  explicit FakeCore(std::shared_ptr<CoreState> state) : state_(std::move(state)) {}
  // A core that is only dropped still counts as ended.
  ~FakeCore() override { Terminate(0); }
  bool IsRunning() override { return state_->alive.load(); }
  void Terminate(std::uint32_t) override {
    state_->alive = false;
    state_->terminated = true;
  }
  // Polls every millisecond; true when the core is gone before the deadline.
  bool WaitForExit(std::uint32_t ms) override {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (state_->alive && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    return !state_->alive;
  }

 private:
  std::shared_ptr<CoreState> state_;
};

class FakeHost : public ProxyHost {
 public:
  recovery::MemoryJournalStore journal;
  explicit FakeHost(fs::path dir) : dir_(std::move(dir)) {
    // All temporary configuration files go into this one subdirectory, so FilesLeft counts only
    // them.
    fs::create_directories(dir_ / "tandril");
    xray_ = dir_ / "xray.exe";
    // A real file, so the service's FileExists check on the core passes.
    std::ofstream(xray_) << "core";
  }

  fs::path FindXray() override {
    ++finds;
    return find_nothing ? fs::path() : xray_;
  }
  bool WriteConfigFile(const std::string& config, fs::path* path) override {
    if (fail_write) return false;
    *path = dir_ / "tandril" / ("xray_config_" + std::to_string(++files_) + ".json");
    std::ofstream(*path, std::ios::binary) << config;
    return true;
  }
  config::LocalPorts& Ports() override { return ports; }
  InternetSettings& Internet() override { return internet; }
  recovery::JournalStore& Journal() override { return journal; }
  std::unique_ptr<CoreChild> LaunchSessionCore(const fs::path&, const fs::path& config) override {
    return Launch(config, session_cores);
  }
  std::unique_ptr<CoreChild> LaunchProbeCore(const fs::path&, const fs::path& config) override {
    return Launch(config, probe_cores);
  }
  xray::CoreRun RunCore(const fs::path&, const std::string& arguments, std::string& output, std::uint32_t) override {
    {
      std::lock_guard lock(mutex_);
      runs.push_back(arguments);
    }
    // "version" is what the API client asks during a session, and "-version" the run without one;
    // anything else is treated as a statistics query and answers 300 up and 700 down unless told
    // to time out.
    if (arguments == "version") {
      output = "Xray 1.8.24 (Xray, Penetrates Everything.) Custom\nmore\n";
    } else if (arguments == "-version") {
      output = version_output;
    } else if (stats_time_out) {
      return xray::CoreRun::kTimedOut;
    } else {
      output = "{\n \"name\": \"outbound>>>proxy>>>traffic>>>uplink\",\n \"value\": 300\n},\n"
               "{\n \"name\": \"outbound>>>proxy>>>traffic>>>downlink\",\n \"value\": 700\n}\n";
    }
    return xray::CoreRun::kDone;
  }
  int ProbeProxyDelay(std::uint16_t socks_port, const std::string&) override {
    std::lock_guard lock(mutex_);
    probed_ports.push_back(socks_port);
    return 42;
  }

  std::vector<std::shared_ptr<CoreState>> SessionCores() {
    std::lock_guard lock(mutex_);
    return session_cores;
  }
  std::vector<std::string> Runs() {
    std::lock_guard lock(mutex_);
    return runs;
  }
  std::vector<std::uint16_t> ProbedPorts() {
    std::lock_guard lock(mutex_);
    return probed_ports;
  }
  std::vector<std::shared_ptr<CoreState>> ProbeCores() {
    std::lock_guard lock(mutex_);
    return probe_cores;
  }
  // Temporary files still on disk.
  std::size_t FilesLeft() const { return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_ / "tandril"), {})); }

  FakeInternet internet;
  FakePorts ports;
  std::atomic<bool> fail_write{false};
  std::atomic<bool> fail_launch{false};
  std::atomic<bool> die_at_once{false};  // the core exits right after it was started
  std::atomic<bool> stats_time_out{false};
  std::atomic<bool> find_nothing{false};
  std::atomic<int> finds{0};
  std::string version_output = "Xray 1.8.24 (Xray, Penetrates Everything.) 3ac8d2c\n";

 private:
  // The file's content is copied at launch, so a test sees exactly what the preparation had
  // written when the core started.
  std::unique_ptr<CoreChild> Launch(const fs::path& config, std::vector<std::shared_ptr<CoreState>>& list) {
    if (fail_launch) return nullptr;
    auto state = std::make_shared<CoreState>();
    state->config = ReadWholeFile(config).value_or("");
    // The core exists but is already dead, so the launch check or WaitForExit sees it gone.
    if (die_at_once) state->alive = false;
    std::lock_guard lock(mutex_);
    list.push_back(state);
    return std::make_unique<FakeCore>(state);
  }

  fs::path dir_;
  fs::path xray_;
  std::atomic<int> files_{0};
  std::mutex mutex_;
  std::vector<std::shared_ptr<CoreState>> session_cores;
  std::vector<std::shared_ptr<CoreState>> probe_cores;
  std::vector<std::string> runs;
  std::vector<std::uint16_t> probed_ports;
};

// In field order: 5 ms each for launch_check, settle, watch, stats and probe_startup; 0 ms probe
// end wait; 3000 ms for API and version runs; 0 ms terminate wait.
constexpr ProxyTimings kFast{5ms, 5ms, 5ms, 5ms, 5ms, 0, 3000, 3000, 0};

// One SOCKS inbound on 10808, the port a session points the system at unless it is busy.
const std::string kConfig =
    R"({"log": {"loglevel": "warning"}, "inbounds": [{"tag": "in_proxy", "port": 10808, "protocol": "socks"}],)"
    R"( "outbounds": [{"protocol": "vless", "settings": {"vnext": [{"address": "203.0.113.5", "port": 443}]}}]})";

// Bounded in real time; the assertion's own text names the awaited condition.
template <typename Condition>
::testing::AssertionResult Eventually(Condition condition) {
  // A generous real-time bound, so slow machines do not fail while a hung condition still ends the
  // test.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return ::testing::AssertionFailure() << "gave up after 15 s";
    std::this_thread::sleep_for(1ms);
  }
  return ::testing::AssertionSuccess();
}

class ProxyService : public ::testing::Test {
 protected:
  // A random directory per test, so parallel runs do not share files.
  ProxyService()
      : dir_(fs::temp_directory_path() / ("norvane_proxy_service_" + std::to_string(std::random_device{}()))),
        host_(dir_) {}
  ~ProxyService() override { fs::remove_all(dir_); }

  // The system as the session found it: the user's proxy, no core, no file.
  void ExpectUndone() {
    EXPECT_TRUE(host_.internet.IsUsersProxy());
    for (const auto& core : host_.SessionCores()) EXPECT_FALSE(core->alive);
    EXPECT_EQ(host_.FilesLeft(), 0u);
  }

  fs::path dir_;
  log::ScopedMemorySink sink_;
  FakeHost host_;
};

// "{[}]" passes because each kind is counted on its own; R"(\{)" passes because the backslash
// hides the brace; "[]]" fails when brackets go to -1.
TEST(IsBalancedJson, ShapesThatPassAndFail) {
  struct Case {
    const char* text;
    bool passes;
  };
  const Case cases[] = {
      {"", true},          {"{", false},           {"}{", false},           {R"({"a": "}"})", true},
      {R"({"a": "x)", false}, {"{[}]", true},       {R"(\{)", true},         {R"({"a\"}": 1})", true},
      {"[]]", false},      {R"({"a": [1, {"b": []}]})", true},
  };
  for (const Case& c : cases) EXPECT_EQ(IsBalancedJson(c.text), c.passes) << c.text;
}

TEST_F(ProxyService, ASessionPointsTheSystemAtTheMovedPortAndPutsTheUsersProxyBack) {
  host_.internet.SetUserProxy();
  // Busy 10808 makes the preparation move the inbound to the first free port FindFree hands out,
  // 40001.
  host_.ports.busy = {10808};  // another program holds the configured SOCKS port
  XrayProxyService service(host_, kFast);
  ASSERT_TRUE(service.Start(kConfig));
  ASSERT_TRUE(Eventually([&] { return host_.internet.Server() == L"socks=localhost:40001"; }));
  ASSERT_TRUE(Eventually([&] {
    std::int64_t up = 0, down = 0;
    service.GetTrafficStats(up, down);
    return up == 300 && down == 700;
  }));
  // The statistics query uses the default API address, since kConfig names none.
  EXPECT_THAT(host_.Runs(), testing::Contains("api statsquery -s 127.0.0.1:10085 -pattern \"\""));
  // The delay goes through the port the core really serves, not the configured one.
  EXPECT_EQ(service.MeasureDelay("https://probe.norvane.test/"), 42);
  EXPECT_THAT(host_.ProbedPorts(), testing::ElementsAre(40001));
  EXPECT_EQ(service.SessionSocksPort(), 40001);
  // During the session the API client's "version" answer gives the whole first line.
  EXPECT_EQ(service.GetCoreVersion(), "Xray 1.8.24 (Xray, Penetrates Everything.) Custom");
  // The core read the rewritten file: moved port, statistics, api member.
  const std::string& served = host_.SessionCores().at(0)->config;
  EXPECT_THAT(served, HasSubstr(R"("port": 40001)"));
  EXPECT_THAT(served, HasSubstr("\"listen\": \"127.0.0.1:10085\""));
  EXPECT_THAT(served, HasSubstr(R"("address": "203.0.113.5", "port": 443)"));

  service.Stop();
  EXPECT_FALSE(service.IsRunning());
  EXPECT_EQ(service.SessionSocksPort(), 0);
  ExpectUndone();
  std::int64_t up = -1, down = -1;
  service.GetTrafficStats(up, down);
  EXPECT_EQ(up, 0);
  EXPECT_EQ(down, 0);
  EXPECT_EQ(service.MeasureDelay("https://probe.norvane.test/"), -1);
  // After the stop the client is gone, so the version comes from "-version" and only the number is
  // kept.
  EXPECT_EQ(service.GetCoreVersion(), "1.8.24");
  const std::string lines = sink_->TakeErrors();
  EXPECT_THAT(lines, HasSubstr("Detected Xray API address: 127.0.0.1:10085\n"));
  EXPECT_THAT(lines, HasSubstr("System proxy set to localhost:40001\n"));
}

// The process of a session dies with the system proxy on its dead port: the
// next start (of the service, or of a session) puts back what the user had, but
// leaves settings the user changed since, and shrugs off a damaged journal.
TEST_F(ProxyService, RecoveryPutsBackWhatADeadSessionHadSaved) {
  host_.internet.SetUserProxy();
  {
    XrayProxyService service(host_, kFast);
    ASSERT_TRUE(service.Start(kConfig));
    ASSERT_TRUE(Eventually([&] { return host_.internet.Server() == L"socks=localhost:10808"; }));
  }
  ExpectUndone();
  // A session that ended cleanly leaves no journal behind.
  EXPECT_FALSE(host_.journal.Read());  // a clean end removes it

  host_.internet.SetUserProxy();
  // Simulates a process killed mid-session: a real session saves the journal, then after its stop
  // the test writes the dead proxy back and restores that journal.
  const auto die_during_a_session = [&] {
    XrayProxyService service(host_, kFast);
    ASSERT_TRUE(service.Start(kConfig));
    ASSERT_TRUE(Eventually([&] { return host_.internet.Server() == L"socks=localhost:10808"; }));
    const std::optional<std::string> journal = host_.journal.Read();
    ASSERT_TRUE(journal);
    service.Stop();
    // What the machine looks like after the kill: our dead proxy, the journal.
    host_.internet.SetPerConnection({{ConnOption::kFlags, kProxyTypeDirect | kProxyTypeProxy, std::nullopt},
                                     {ConnOption::kProxyServer, 0, L"socks=localhost:10808"},
                                     {ConnOption::kProxyBypass, 0, std::wstring(kBypassList)}});
    host_.journal.Put(journal);
  };

  const struct {
    const char* what;
    std::function<void()> then;  // between the death and the next start
    bool users_proxy_back;
    const char* line;
  } cases[] = {
      {"untouched since", [] {}, true, "system proxy put back as it was before"},
      {"the user set another proxy since",
       [&] { host_.internet.SetPerConnection({{ConnOption::kProxyServer, 0, L"other.example:3128"}}); }, false,
       "changed since and is left as it is"},
      {"a damaged journal", [&] { host_.journal.Put("norvane-journal 1\nmode pro"); }, false,
       "WARNING: recovery: proxy session journal unreadable (truncated)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    host_.internet.SetUserProxy();
    die_during_a_session();
    c.then();
    // Drains earlier lines, so the check below sees only what recovery logged.
    sink_->TakeTunnelLines();
    XrayProxyService next(host_, kFast);
    // No run thread exists in this new service, so recovery proceeds.
    next.RecoverLeftovers();
    EXPECT_EQ(host_.internet.IsUsersProxy(), c.users_proxy_back);
    EXPECT_THAT(sink_->TakeTunnelLines(), testing::Contains(HasSubstr(c.line)));
    EXPECT_FALSE(host_.journal.Read());
  }

  // A session start recovers too, before it saves the settings it will put back.
  host_.internet.SetUserProxy();
  // This time a session Start does the recovery, before the session saves the settings it will
  // restore.
  die_during_a_session();
  {
    XrayProxyService next(host_, kFast);
    ASSERT_TRUE(next.Start(kConfig));
    ASSERT_TRUE(Eventually([&] { return host_.internet.Server() == L"socks=localhost:10808"; }));
  }
  ExpectUndone();
}

TEST_F(ProxyService, ACoreThatDiesTakesItsSessionDownWithinATick) {
  host_.internet.SetUserProxy();
  XrayProxyService service(host_, kFast);
  std::atomic<int> ends{0};
  service.SetEndCallback([&] {
    // running_ is cleared before the callback, so IsRunning is already false here.
    EXPECT_FALSE(service.IsRunning());  // told after the teardown
    ++ends;
  });
  ASSERT_TRUE(service.Start(kConfig));
  ASSERT_TRUE(Eventually([&] { return host_.internet.Server() == L"socks=localhost:10808"; }));
  // The watch loop notices within one 5 ms tick and tears the session down.
  host_.SessionCores().at(0)->alive = false;  // killed from outside
  ASSERT_TRUE(Eventually([&] { return ends.load() == 1; }));
  EXPECT_FALSE(service.IsRunning());
  ExpectUndone();
  EXPECT_THAT(sink_->TakeErrors(), HasSubstr("Xray process terminated unexpectedly\n"));
  // Teardown dropped the API client, so no delay is measured.
  EXPECT_EQ(service.MeasureDelay("https://probe.norvane.test/"), -1);

  // The ended session is reaped; the next one starts cleanly, and its asked-for
  // stop is no end by itself.
  ASSERT_TRUE(service.Start(kConfig));
  ASSERT_TRUE(Eventually([&] { return host_.internet.Server() == L"socks=localhost:10808"; }));
  service.Stop();
  ExpectUndone();
  EXPECT_EQ(host_.SessionCores().size(), 2u);
  // The second session ended by Stop, which fires no callback, so the count stays 1.
  EXPECT_EQ(ends.load(), 1);
}

TEST_F(ProxyService, AStopDuringTheSetUpEndsInTheSameState) {
  host_.internet.SetUserProxy();
  ProxyTimings timings = kFast;
  timings.launch_check = 3ms;
  timings.settle = 3ms;
  XrayProxyService service(host_, timings);
  // A fixed seed makes the sequence of stop moments the same on every run.
  std::mt19937 random(7);
  for (int i = 0; i < 60; ++i) {
    ASSERT_TRUE(service.Start(kConfig));
    // Sleeps of 0 to 12 ms, against 3 ms launch and settle waits and a 5 ms watch, land the stop
    // in different phases of the set-up.
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 12000));
    service.Stop();
    EXPECT_FALSE(service.IsRunning());
    ExpectUndone();
  }
}

TEST_F(ProxyService, SetUpFailuresUndoWhatWasDone) {
  struct Case {
    const char* name;
    // A pointer to the fake's failure switch, so one loop flips each failure on and off.
    std::atomic<bool> FakeHost::*failure;
    const char* line;
    std::size_t cores;
  };
  const Case cases[] = {
      {"file", &FakeHost::fail_write, "Failed to write Xray configuration file\n", 0},
      {"launch", &FakeHost::fail_launch, "Failed to start Xray process\n", 0},
      {"early exit", &FakeHost::die_at_once, "Failed to start Xray process\n", 1},
  };
  host_.internet.SetUserProxy();
  for (const Case& c : cases) {
    host_.*c.failure = true;
    XrayProxyService service(host_, kFast);
    const std::size_t before = host_.SessionCores().size();
    // Start succeeds because the failure only happens later on the run thread.
    ASSERT_TRUE(service.Start(kConfig)) << c.name;  // the set-up runs after Start returns
    ASSERT_TRUE(Eventually([&] { return !service.IsRunning(); })) << c.name;
    EXPECT_EQ(host_.SessionCores().size() - before, c.cores) << c.name;
    EXPECT_EQ(sink_->TakeErrors().find(c.line) != std::string::npos, true) << c.name;
    ExpectUndone();
    // Each failure happens before the system proxy is created, so nothing was written.
    EXPECT_EQ(host_.internet.Sets(), 0) << c.name;  // the settings were never touched
    host_.*c.failure = false;
  }
}

// The system proxy only ever names a port the core was given: a configuration
// without a usable SOCKS inbound gets ours; where no port can be known (a text that
// does not parse and names none) the settings stay as the user had them.
TEST_F(ProxyService, TheSystemProxyNamesOnlyAPortTheCoreWasGiven) {
  host_.internet.SetUserProxy();
  {
    // No SOCKS inbound at all: the preparation gives the core one of its own on the first free
    // port, 40001.
    const std::string http_only = R"({"inbounds": [{"tag": "http", "port": 8080, "protocol": "http"}],)"
                                  R"( "outbounds": [{"protocol": "vless", "settings": {"vnext": [{"address": "203.0.113.5", "port": 443}]}}]})";
    XrayProxyService service(host_, kFast);
    ASSERT_TRUE(service.Start(http_only));
    ASSERT_TRUE(Eventually([&] { return host_.internet.Server() == L"socks=localhost:40001"; }));
    const config::ConfigSummary served = config::SummarizeConfig(host_.SessionCores().back()->config);
    ASSERT_TRUE(served.socks);
    EXPECT_EQ(served.socks->port, 40001);
    EXPECT_EQ(served.socks->tag, config::kOwnSocksTag);
    EXPECT_EQ(service.MeasureDelay("https://probe.norvane.test/"), 42);
    EXPECT_THAT(host_.ProbedPorts(), testing::ElementsAre(40001));
    service.Stop();
    ExpectUndone();
  }
  const int sets = host_.internet.Sets();
  XrayProxyService service(host_, kFast);
  // Balanced, so Start accepts it, but no SOCKS port can be found, so the set-up stops before
  // touching settings.
  ASSERT_TRUE(service.Start(R"({"outbounds": [],})"));
  ASSERT_TRUE(Eventually([&] { return !service.IsRunning(); }));
  EXPECT_THAT(sink_->TakeErrors(),
              HasSubstr("No SOCKS inbound for the system proxy in the configuration; the system proxy is left unchanged\n"));
  EXPECT_EQ(host_.internet.Sets(), sets);  // never touched
  ExpectUndone();
}

TEST_F(ProxyService, StartRefusals) {
  XrayProxyService service(host_, kFast);
  // An open bracket fails IsBalancedJson before any core is looked for.
  EXPECT_FALSE(service.Start("{\"inbounds\": ["));
  EXPECT_EQ(sink_->TakeErrors(), "Invalid Xray configuration JSON\n");
  host_.find_nothing = true;
  XrayProxyService without_core(host_, kFast);
  EXPECT_FALSE(without_core.Start(kConfig));
  EXPECT_EQ(sink_->TakeErrors(), "Xray executable not found. Please ensure xray.exe is available.\n");
  EXPECT_EQ(without_core.GetCoreVersion(), "Unknown");
  // Neither refusal nor the version query ran the core, because no core path was found.
  EXPECT_TRUE(host_.Runs().empty());
}

TEST_F(ProxyService, ATimedOutQueryKeepsTheLastTotals) {
  XrayProxyService service(host_, kFast);
  ASSERT_TRUE(service.Start(kConfig));
  ASSERT_TRUE(Eventually([&] {
    std::int64_t up = 0, down = 0;
    service.GetTrafficStats(up, down);
    return up == 300;
  }));
  // From now on every statistics query times out, so store is never called again.
  host_.stats_time_out = true;
  // Waits until a timed-out query has been logged, which proves at least one failed round.
  ASSERT_TRUE(Eventually([&] { return sink_->Errors().find("RunXrayApiCommand: Timeout") != std::string::npos; }));
  std::int64_t up = 0, down = 0;
  service.GetTrafficStats(up, down);
  EXPECT_EQ(up, 300);
  EXPECT_EQ(down, 700);
  service.Stop();
}

TEST_F(ProxyService, ConfigurationDelayRunsACoreOfItsOwnOnFreshPorts) {
  host_.internet.SetUserProxy();
  XrayProxyService service(host_, kFast);
  ASSERT_TRUE(service.Start(kConfig));
  ASSERT_TRUE(Eventually([&] { return host_.internet.Server() == L"socks=localhost:10808"; }));

  // The same configuration while its session runs: the probe's core gets other ports.
  EXPECT_EQ(service.MeasureConfigDelay(kConfig, "https://probe.norvane.test/"), 42);
  ASSERT_EQ(host_.ProbeCores().size(), 1u);
  const std::string& probed = host_.ProbeCores()[0]->config;
  // kAll moved every port: the SOCKS inbound gets 40001 and the API listener 40002, since the
  // session moved none and took no fresh port.
  EXPECT_THAT(probed, HasSubstr(R"("tag": "in_proxy", "port": 40001)"));
  EXPECT_THAT(probed, HasSubstr("\"listen\": \"127.0.0.1:40002\""));
  EXPECT_THAT(probed, HasSubstr(R"("address": "203.0.113.5", "port": 443)"));
  EXPECT_THAT(host_.ProbedPorts(), testing::ElementsAre(40001));
  EXPECT_TRUE(host_.ProbeCores()[0]->terminated);
  EXPECT_EQ(host_.internet.Server(), L"socks=localhost:10808");  // the session is untouched
  // The probe removed its own file; only the session's file remains.
  EXPECT_EQ(host_.FilesLeft(), 1u);                              // only the session's file
  service.Stop();
  ExpectUndone();

  EXPECT_EQ(service.MeasureConfigDelay("{", "https://probe.norvane.test/"), -1);
  host_.die_at_once = true;  // a core that cannot serve the configuration
  // The dead core exits within probe_startup, so it is never probed.
  EXPECT_EQ(service.MeasureConfigDelay(kConfig, "https://probe.norvane.test/"), -1);
  host_.die_at_once = false;
  host_.fail_launch = true;
  EXPECT_EQ(service.MeasureConfigDelay(kConfig, "https://probe.norvane.test/"), -1);
  // Only the first, successful probe reached ProbeProxyDelay.
  EXPECT_EQ(host_.ProbedPorts().size(), 1u);
  EXPECT_EQ(host_.FilesLeft(), 0u);
}

TEST_F(ProxyService, ConfigurationDelayLooksForACoreInstalledLater) {
  host_.find_nothing = true;
  XrayProxyService service(host_, kFast);
  EXPECT_EQ(service.MeasureConfigDelay(kConfig, "https://probe.norvane.test/"), -1);
  host_.find_nothing = false;
  EXPECT_EQ(service.MeasureConfigDelay(kConfig, "https://probe.norvane.test/"), 42);
  // One search in the constructor, one in the first probe (still nothing), and one in the second,
  // which finds the core: 3.
  EXPECT_EQ(host_.finds, 3);
}

TEST_F(ProxyService, VersionWithoutASession) {
  XrayProxyService service(host_, kFast);
  EXPECT_EQ(service.GetCoreVersion(), "1.8.24");
  // An output with no version number in it yields "Unknown".
  host_.version_output = "Xray v2 preview\n";
  EXPECT_EQ(service.GetCoreVersion(), "Unknown");
  // No session means no API client, so both queries ran "-version".
  EXPECT_THAT(host_.Runs(), testing::ElementsAre("-version", "-version"));
}

}  // namespace
}  // namespace norvane::proxy
