#pragma once
// Finding the outside components (xray.exe, tun2socks.exe, wintun.dll, the data
// files) by trying fixed candidate paths in order.
//
// The candidate lists and the search loop are portable and work on a
// LocationEnvironment; the Windows build supplies the real one
// (component_location_win.cpp) and the parameterless searches below, which write
// their lines to the process-wide log sink.

#include <string>
#include <vector>

#include "engine/log/sink.h"

namespace norvane::xray {

// ---- Searches on the real system (Windows build only). Every result is a full
// wide path, empty when nothing was found.

// Writes "VpnService: using xray at " and the quoted path to stderr on a hit.
std::wstring FindXrayExecutable();
// Writes "VpnService: using tun2socks at " and the quoted path to stderr on a hit.
std::wstring FindTun2SocksExecutable();
// Writes "Found Xray executable: " and the quoted path to stderr on a hit.
std::wstring FindProxyXrayExecutable();
// The folder holding "geoip.dat", starting with the given core's own folder. Silent.
std::wstring FindXrayAssetDirectory(const std::wstring& xray_executable);
// Silent; the adapter holder logs the outcome.
std::wstring FindWintunDll();

// When set, the searches above leave out the current directory, its parent and the
// per-user and program-files folders: only the executable's own folder and those
// below it are tried. An elevated process sets it, so that it never runs or loads
// a file that a user put into its working folder. Process-wide; off by default.
void SetApplicationFoldersOnly(bool only);

// ---- Portable part.

// Answer of a file-system query. kError is a failure other than "not found"
// (access denied, a broken network share, ...).
enum class PathQuery { kNo, kYes, kError };

// What the searches need from the system. Bases that cannot be determined are
// returned empty, and the candidates built on them are left out.
class LocationEnvironment {
 public:
  virtual ~LocationEnvironment() = default;
  virtual PathQuery Exists(const std::wstring& path) = 0;
  virtual PathQuery IsRegularFile(const std::wstring& path) = 0;
  virtual std::wstring CurrentDirectory() = 0;
  virtual std::wstring ExecutableDirectory() = 0;
  virtual std::wstring AppDataDirectory() = 0;
  virtual std::wstring ProgramFilesDirectory() = 0;
  // The path as narrow text for the stderr lines (system code page on Windows).
  virtual std::string Narrow(const std::wstring& path) = 0;
};

#ifdef _WIN32
// The real system; stateless, so one object serves every thread.
LocationEnvironment& SystemLocationEnvironment();
#endif

namespace location {

// `base` \ `name`, with one backslash between them (none added after a trailing one).
std::wstring Join(const std::wstring& base, const std::wstring& name);
// The folder containing `path` (its text up to the last separator); a root such as
// "C:\" is its own parent; a path without separator has the empty parent.
std::wstring ParentOf(const std::wstring& path);

// The candidate lists, in the order they are tried.
std::vector<std::wstring> VpnExecutableCandidates(LocationEnvironment& env, const std::wstring& name);
std::vector<std::wstring> ProxyXrayCandidates(LocationEnvironment& env);
std::vector<std::wstring> WintunCandidates(LocationEnvironment& env);
std::vector<std::wstring> AssetDirectoryCandidates(LocationEnvironment& env,
                                                   const std::wstring& xray_executable);

// The first candidate that exists and is a regular file; empty when none.
std::wstring FirstRegularFile(LocationEnvironment& env, const std::vector<std::wstring>& candidates);
// The first candidate directory in which "geoip.dat" exists; empty when none.
std::wstring FirstAssetDirectory(LocationEnvironment& env, const std::vector<std::wstring>& candidates);

// The path as it appears when written to a text stream: in double quotes, with
// every backslash and double quote inside preceded by a backslash.
std::string QuotedPath(const std::string& path);

// The searches with their standard-error lines written to `log`.
std::wstring FindXrayExecutable(LocationEnvironment& env, log::Sink& log);
std::wstring FindTun2SocksExecutable(LocationEnvironment& env, log::Sink& log);
std::wstring FindProxyXrayExecutable(LocationEnvironment& env, log::Sink& log);
std::wstring FindXrayAssetDirectory(LocationEnvironment& env, const std::wstring& xray_executable);
std::wstring FindWintunDll(LocationEnvironment& env);

}  // namespace location
}  // namespace norvane::xray
