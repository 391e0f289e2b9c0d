#include <gtest/gtest.h>

#include "korvel/config/raw.h"

namespace korvel::config {
namespace {

TEST(RawConfig, DefaultsHoldTheDocumentedValues) {
  auto a = DefaultRawConfig();
  EXPECT_EQ(a.BindAddress, "*");
  EXPECT_EQ(a.LanAllowedIPs.size(), 2u);
  EXPECT_EQ(a.Tun.Inet6Address.at(0).String(), "fdfe:dcba:9876::1/126");
  EXPECT_EQ(a.DNS.FakeIPFilter.size(), windowsConnectivityHosts.size());
  EXPECT_EQ(a.DNS.EnhancedMode, constant::DNSMode::Mapping);
  // Two calls share nothing.
  auto b = DefaultRawConfig();
  b.DNS.NameServer.push_back("8.8.8.8");
  EXPECT_NE(a, b);
  EXPECT_EQ(a, DefaultRawConfig());
}

}  // namespace
}  // namespace korvel::config
