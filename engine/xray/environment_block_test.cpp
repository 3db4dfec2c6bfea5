#include "engine/xray/environment_block.h"

#include <gtest/gtest.h>

namespace norvane::xray {
namespace {

using namespace std::string_literals;

TEST(EnvironmentBlockWith, ReplacesOrInsertsInOrder) {
  struct Case {
    std::wstring block;
    std::wstring expected;
  };
  const Case cases[] = {
      // Inserted between its neighbours; "=C:" entries stay first.
      {L"=C:=C:\\x\0PATH=C:\\w\0TEMP=C:\\t\0\0"s,
       L"=C:=C:\\x\0PATH=C:\\w\0TEMP=C:\\t\0XRAY_LOCATION_ASSET=C:\\App\\xray\0\0"s},
      {L"ALLUSERSPROFILE=a\0zone=C:\\w\0\0"s,
       L"ALLUSERSPROFILE=a\0XRAY_LOCATION_ASSET=C:\\App\\xray\0zone=C:\\w\0\0"s},
      // An existing value, whatever its case, is replaced in place.
      {L"A=1\0xray_location_asset=D:\\old\0Z=2\0\0"s, L"A=1\0XRAY_LOCATION_ASSET=C:\\App\\xray\0Z=2\0\0"s},
      // A name that merely starts the same is another variable.
      {L"XRAY_LOCATION=1\0XRAY_LOCATION_ASSETS=2\0\0"s,
       L"XRAY_LOCATION=1\0XRAY_LOCATION_ASSET=C:\\App\\xray\0XRAY_LOCATION_ASSETS=2\0\0"s},
      {L"\0"s, L"XRAY_LOCATION_ASSET=C:\\App\\xray\0\0"s},
      {L""s, L"XRAY_LOCATION_ASSET=C:\\App\\xray\0\0"s},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EnvironmentBlockWith(c.block, L"XRAY_LOCATION_ASSET", L"C:\\App\\xray"), c.expected);
  }
}

}  // namespace
}  // namespace norvane::xray
