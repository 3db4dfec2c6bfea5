/*
 * Runs the preflight's errors in order over a fake file system. The current folder is C:\w and the
 * executable's folder is D:\n.
 */
#include "engine/vpn/vpn_preflight.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/log/memory_sink.h"
#include "testing/fakes/fake_location_environment.h"

namespace norvane::vpn {
namespace {

using norvane::testing::FakeEnvironment;

// In the case "wintun only next to tun2socks", tun2socks and wintun.dll sit in D:\n, yet the
// result is still the Wintun error. The check looks only in the core's folder.
TEST(VpnPreflight, ErrorsInOrder) {
  struct Case {
    const char* name;
    std::vector<std::wstring> files;
    std::string error;
    std::string last_line;
  } cases[] = {
      {"nothing", {}, kXrayNotFoundError, "Xray executable not found.\n"},
      {"no tun2socks", {L"C:\\w\\xray\\xray.exe"}, kTun2SocksNotFoundError,
       "Tun2Socks executable not found.\n"},
      {"geosite missing",
       {L"C:\\w\\xray\\xray.exe", L"C:\\w\\xray\\tun2socks.exe", L"C:\\w\\xray\\geoip.dat",
        L"C:\\w\\xray\\wintun.dll"},
       kGeoDataMissingError, ""},
      {"geoip missing",
       {L"C:\\w\\xray\\xray.exe", L"C:\\w\\xray\\tun2socks.exe", L"C:\\w\\xray\\geosite.dat"},
       kGeoDataMissingError, ""},
      {"wintun only next to tun2socks",
       {L"C:\\w\\xray\\xray.exe", L"C:\\w\\xray\\geoip.dat", L"C:\\w\\xray\\geosite.dat",
        L"D:\\n\\tun2socks.exe", L"D:\\n\\wintun.dll"},
       kWintunMissingError, ""},
      {"all there",
       {L"C:\\w\\xray\\xray.exe", L"C:\\w\\xray\\geoip.dat", L"C:\\w\\xray\\geosite.dat",
        L"C:\\w\\xray\\wintun.dll", L"D:\\n\\tun2socks.exe"},
       "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEnvironment env;
    env.current = L"C:\\w";
    env.exe = L"D:\\n";
    for (const std::wstring& f : c.files) env.File(f);
    // The "stale" starting values prove that the preflight overwrites both out-parameters, with
    // the empty text when a path was not found.
    std::wstring xray = L"stale", tun2socks = L"stale";
    log::MemorySink err;
    EXPECT_EQ(RunVpnPreflight(env, err, &xray, &tun2socks), c.error);
    const std::string out = err.Errors();
    // This is an ends-with check on the captured error lines, so an empty last_line always passes.
    EXPECT_TRUE(out.size() >= c.last_line.size() &&
                out.compare(out.size() - c.last_line.size(), c.last_line.size(), c.last_line) == 0)
        << out;
    // xray is empty only in the "nothing" case; tun2socks is empty in that case and in "no
    // tun2socks".
    EXPECT_EQ(xray.empty(), c.error == kXrayNotFoundError);
    EXPECT_EQ(tun2socks.empty(), c.error == kXrayNotFoundError || c.error == kTun2SocksNotFoundError);
  }
}

}  // namespace
}  // namespace norvane::vpn
