/*
 * Checks that a path containing a space comes out quoted and that the fixed arguments are spelled
 * out. Also checks the proxy URL at ports 1 and 65535.
 */
#include "engine/vpn/tun2socks.h"

#include <gtest/gtest.h>

namespace norvane::vpn {
namespace {

TEST(Tun2SocksCommandLine, QuotesItsPathAndSpellsTheFixedArguments) {
  EXPECT_EQ(Tun2SocksCommandLine("C:\\App Dir\\xray\\tun2socks.exe", 10808),
            "\"C:\\App Dir\\xray\\tun2socks.exe\" -device tun://Norvane -proxy "
            "socks5://127.0.0.1:10808 -loglevel info");
  EXPECT_EQ(Tun2SocksProxyUrl(65535), "socks5://127.0.0.1:65535");
  EXPECT_EQ(Tun2SocksProxyUrl(1), "socks5://127.0.0.1:1");
}

}  // namespace
}  // namespace norvane::vpn
