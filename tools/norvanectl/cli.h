#pragma once
// norvanectl: the tunnel service from the command line, for people and scripts.
// The commands talk to the service through VpnIpcClient; everything else they
// need from the system comes through CliSystem, so the whole tool runs natively
// against fakes. main_win.cpp and system_win.cpp supply the real system.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace norvane::ctl {

enum ExitCode : int {
  kExitOk = 0,
  kExitFailure = 1,       // the service's or the client's reason is on standard error
  kExitUsage = 2,         // unknown command or option, missing argument
  kExitNotInstalled = 3,  // the NorvaneTunnel service is not installed
  kExitAccessDenied = 5,  // administrator rights needed (as ERROR_ACCESS_DENIED)
};

// What registering or removing the service came to.
struct Registration {
  enum class Result {
    kInstalled,
    kUpdated,  // an existing registration now points at our program
    kRemoved,
    kNotInstalled,  // nothing to remove
    kAccessDenied,
    kProgramMissing,  // no NorvaneTunnel.exe beside norvanectl
    kFailed,
  };
  Result result = Result::kFailed;
  std::string detail;                 // the program's path, or the failure's text
  std::vector<std::string> warnings;  // done, but not all of it
};

enum class LogFile { kCurrent, kBackup };

// Proxy mode in norvanectl's own process (`connect FILE --proxy`): the Xray core,
// and the system proxy of the account that runs norvanectl. The service is not
// involved; proxy mode needs no administrator rights.
class ProxySession {
 public:
  // Ends a session that still runs, which puts the previous proxy settings back.
  virtual ~ProxySession() = default;
  // Starts the session with `config`; false with the reason.
  virtual bool Start(const std::string& config, std::string* error) = 0;
  // False once the session has ended by itself (its core exited or never came up).
  virtual bool IsRunning() = 0;
  // The SOCKS port the system proxy points at; 0 while the session still sets up.
  virtual std::uint16_t SocksPort() = 0;
  // Bytes through the core so far.
  virtual void GetTrafficStats(std::int64_t* up, std::int64_t* down) = 0;
  // Ends the session; the previous proxy settings are back when it returns.
  virtual void Stop() = 0;
};

class CliSystem {
 public:
  virtual ~CliSystem() = default;
  virtual void Out(std::string_view text) = 0;
  virtual void Err(std::string_view text) = 0;
  // Whether standard output is a console (a person watching) rather than a file
  // or pipe (a script): a spinner line for the first, plain lines for the second.
  virtual bool OutIsTerminal() = 0;
  // The whole file at `path` (UTF-8); false with a reason.
  virtual bool ReadFile(const std::string& path, std::string* content, std::string* error) = 0;
  // Registers the service for the NorvaneTunnel.exe beside this program (own
  // process, automatic start, restart on failure), or removes it.
  virtual Registration InstallService() = 0;
  virtual Registration UninstallService() = 0;
  // The tunnel log (or its backup) from byte `offset` on, and the file's size.
  // False when the file cannot be read.
  virtual bool ReadLog(LogFile file, std::uint64_t offset, std::string* text,
                       std::uint64_t* size) = 0;
  virtual std::string LogPath() = 0;
  virtual std::unique_ptr<ProxySession> NewProxySession() = 0;
  // Ctrl+C or Ctrl+Break was pressed, or the console is closing or the user
  // logging off.
  virtual bool Interrupted() = 0;
  virtual void SleepMs(std::uint32_t ms) = 0;
  // Wall-clock seconds since the epoch.
  virtual std::int64_t NowSeconds() = 0;
};

// Runs one command line (without the program's name); returns the exit code.
int RunCli(const std::vector<std::string>& args, CliSystem& system);

}  // namespace norvane::ctl
