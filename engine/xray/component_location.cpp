#include "engine/xray/component_location.h"

#include <initializer_list>
#include <utility>

namespace norvane::xray::location {
namespace {

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// Appends base \ parts... to `out` when the base is known.
void Add(std::vector<std::wstring>& out, const std::wstring& base,
         std::initializer_list<const wchar_t*> parts) {
  if (base.empty()) return;
  std::wstring path = base;
  for (const wchar_t* part : parts) path = Join(path, part);
  out.push_back(std::move(path));
}

}  // namespace

std::wstring Join(const std::wstring& base, const std::wstring& name) {
  if (base.empty()) return name;
  if (IsSeparator(base.back())) return base + name;
  return base + L'\\' + name;
}

std::wstring ParentOf(const std::wstring& path) {
  std::size_t end = path.size();
  while (end > 0 && IsSeparator(path[end - 1])) --end;
  if (end == 0) return path.substr(0, path.empty() ? 0 : 1);  // "\" is its own parent
  if (end == 2 && path[1] == L':') return path.substr(0, path.size() > 2 ? 3 : 2);  // "C:\"
  std::size_t cut = end;
  while (cut > 0 && !IsSeparator(path[cut - 1])) --cut;
  if (cut == 0) {
    // "C:" keeps itself; a bare name has no known parent.
    return end == 2 && path[1] == L':' ? path.substr(0, 2) : std::wstring();
  }
  std::size_t keep = cut - 1;  // drop the separator before the last name...
  while (keep > 0 && IsSeparator(path[keep - 1])) --keep;
  // ...unless it is the root's own: "C:\x" -> "C:\", "\x" -> "\".
  if (keep == 0 || (keep == 2 && path[1] == L':')) return path.substr(0, keep + 1);
  return path.substr(0, keep);
}

std::vector<std::wstring> VpnExecutableCandidates(LocationEnvironment& env,
                                                  const std::wstring& name) {
  const std::wstring cur = env.CurrentDirectory();
  const std::wstring exe = env.ExecutableDirectory();
  const wchar_t* n = name.c_str();
  std::vector<std::wstring> out;
  Add(out, cur, {n});
  Add(out, cur, {L"xray", n});
  Add(out, cur, {L"windows", L"xray", n});
  Add(out, cur.empty() ? cur : ParentOf(cur), {L"xray", n});
  Add(out, exe, {n});
  Add(out, exe, {L"xray", n});
  Add(out, exe, {L"data", L"flutter_assets", n});
  Add(out, exe, {L"data", L"flutter_assets", L"xray", n});
  Add(out, exe, {L"data", L"flutter_assets", L"windows", L"xray", n});
  return out;
}

std::vector<std::wstring> ProxyXrayCandidates(LocationEnvironment& env) {
  const std::wstring cur = env.CurrentDirectory();
  const std::wstring parent = cur.empty() ? cur : ParentOf(cur);
  const std::wstring exe = env.ExecutableDirectory();
  const wchar_t* n = L"xray.exe";
  std::vector<std::wstring> out;
  Add(out, cur, {n});
  Add(out, cur, {L"xray", n});
  Add(out, cur, {L"windows", L"xray", n});
  Add(out, cur, {L"example", L"windows", L"xray", n});
  Add(out, parent, {n});
  Add(out, parent, {L"xray", n});
  Add(out, parent, {L"windows", L"xray", n});
  Add(out, env.AppDataDirectory(), {L"tandril", n});
  Add(out, env.ProgramFilesDirectory(), {L"Xray", n});
  Add(out, exe, {n});
  Add(out, exe, {L"xray", n});
  Add(out, exe, {L"data", L"flutter_assets", n});
  Add(out, exe, {L"data", L"flutter_assets", L"xray", n});
  Add(out, exe, {L"data", L"flutter_assets", L"assets", n});
  Add(out, exe, {L"data", L"flutter_assets", L"assets", L"xray", n});
  Add(out, exe, {L"data", L"flutter_assets", L"windows", L"xray", n});
  Add(out, exe, {L"data", L"flutter_assets", L"windows", L"runner", L"xray", n});
  Add(out, exe, {L"windows", L"xray", n});
  return out;
}

std::vector<std::wstring> WintunCandidates(LocationEnvironment& env) {
  const std::wstring cur = env.CurrentDirectory();
  const std::wstring exe = env.ExecutableDirectory();
  const wchar_t* n = L"wintun.dll";
  std::vector<std::wstring> out;
  Add(out, cur, {L"xray", n});
  Add(out, cur, {n});
  Add(out, cur.empty() ? cur : ParentOf(cur), {L"xray", n});
  Add(out, exe, {L"xray", n});
  Add(out, exe, {n});
  Add(out, exe, {L"data", L"flutter_assets", L"xray", n});
  return out;
}

std::vector<std::wstring> AssetDirectoryCandidates(LocationEnvironment& env,
                                                   const std::wstring& xray_executable) {
  const std::wstring exe = env.ExecutableDirectory();
  const std::wstring assets = exe.empty() ? exe : Join(Join(exe, L"data"), L"flutter_assets");
  std::vector<std::wstring> out;
  Add(out, xray_executable.empty() ? xray_executable : ParentOf(xray_executable), {});
  Add(out, env.CurrentDirectory(), {});
  Add(out, assets, {});
  Add(out, assets, {L"assets"});
  Add(out, assets, {L"xray"});
  Add(out, assets, {L"assets", L"xray"});
  Add(out, assets, {L"windows", L"xray"});
  return out;
}

// A query that fails for a reason other than "not found" (access denied on one
// candidate, say) disqualifies that candidate only: the search goes on, because a
// later candidate may well be usable and nothing here may throw or give up early.
std::wstring FirstRegularFile(LocationEnvironment& env, const std::vector<std::wstring>& candidates) {
  for (const std::wstring& candidate : candidates) {
    if (env.Exists(candidate) != PathQuery::kYes) continue;
    if (env.IsRegularFile(candidate) == PathQuery::kYes) return candidate;
  }
  return {};
}

std::wstring FirstAssetDirectory(LocationEnvironment& env,
                                 const std::vector<std::wstring>& candidates) {
  for (const std::wstring& candidate : candidates) {
    if (env.Exists(candidate) != PathQuery::kYes) continue;
    if (env.Exists(Join(candidate, L"geoip.dat")) == PathQuery::kYes) return candidate;
  }
  return {};
}

std::string QuotedPath(const std::string& path) {
  std::string out = "\"";
  for (char c : path) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

namespace {

std::wstring FindWithLine(LocationEnvironment& env, log::Sink& log,
                          const std::vector<std::wstring>& candidates, const char* prefix) {
  std::wstring hit = FirstRegularFile(env, candidates);
  if (!hit.empty()) log.WriteErrorLine(prefix + QuotedPath(env.Narrow(hit)));
  return hit;
}

}  // namespace

std::wstring FindXrayExecutable(LocationEnvironment& env, log::Sink& log) {
  return FindWithLine(env, log, VpnExecutableCandidates(env, L"xray.exe"),
                      "VpnService: using xray at ");
}

std::wstring FindTun2SocksExecutable(LocationEnvironment& env, log::Sink& log) {
  return FindWithLine(env, log, VpnExecutableCandidates(env, L"tun2socks.exe"),
                      "VpnService: using tun2socks at ");
}

std::wstring FindProxyXrayExecutable(LocationEnvironment& env, log::Sink& log) {
  return FindWithLine(env, log, ProxyXrayCandidates(env), "Found Xray executable: ");
}

std::wstring FindXrayAssetDirectory(LocationEnvironment& env, const std::wstring& xray_executable) {
  return FirstAssetDirectory(env, AssetDirectoryCandidates(env, xray_executable));
}

std::wstring FindWintunDll(LocationEnvironment& env) {
  return FirstRegularFile(env, WintunCandidates(env));
}

}  // namespace norvane::xray::location
