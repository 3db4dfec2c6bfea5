#include "engine/xray/xray_core.h"

#include <gtest/gtest.h>

namespace norvane::xray {
namespace {

TEST(XrayCore, CommandLines) {
  const std::string core = "C:\\Program Files\\Norvane\\xray\\xray.exe";
  const std::string q = "\"C:\\Program Files\\Norvane\\xray\\xray.exe\" ";
  const std::string file = "C:\\Temp\\tandril_vpn\\vpn_config_1700000000000.json";
  struct Case {
    std::string got, want;
  } cases[] = {
      {RunCommandLine(core, file), q + "-config \"" + file + "\""},
      {TestCommandLine(core, file), q + "run -test -config \"" + file + "\""},
      {CommandLine(core, StatsQueryServerArguments(kVpnApiAddress)),
       q + "api statsquery -server=127.0.0.1:10086"},
      {CommandLine(core, StatsQueryPatternArguments("127.0.0.1", 10085)),
       q + "api statsquery -s 127.0.0.1:10085 -pattern \"\""},
      {CommandLine(core, kVersionArguments), q + "version"},
      {CommandLine(core, kDashVersionArguments), q + "-version"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
  EXPECT_STREQ(kAssetLocationVariable, "XRAY_LOCATION_ASSET");
}

}  // namespace
}  // namespace norvane::xray
