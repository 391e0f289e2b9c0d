/*
 * Checks how an address is picked from an interface and how interfaces are looked up by name or
 * address. The table test puts in its own lister and clock and counts the lister's calls to see
 * when a table is reused. The last test asks the real system.
 */
#include "korvel/component/iface/iface.h"

#include <gtest/gtest.h>

namespace korvel::iface {
namespace {

using namespace std::chrono_literals;

Prefix P(const char* s) { return *Prefix::Parse(s); }

TEST(Iface, PickAddr) {
  Interface i;
  // Link-local addresses are passed over unless the destination lies in their prefix; with no
  // destination, or one outside all prefixes, the first other address wins.
  i.Addresses = {P("169.254.1.1/16"), P("10.0.0.5/24"), P("192.168.1.9/24"), P("fe80::1/64")};
  EXPECT_EQ(i.PickIPv4Addr()->String(), "10.0.0.5/24");
  EXPECT_EQ(i.PickIPv4Addr(*IP::Parse("192.168.1.200"))->String(), "192.168.1.9/24");
  EXPECT_EQ(i.PickIPv4Addr(*IP::Parse("172.16.0.1"))->String(), "10.0.0.5/24") << "outside all prefixes";
  EXPECT_EQ(i.PickIPv4Addr(*IP::Parse("169.254.7.7"))->String(), "169.254.1.1/16") << "link-local that holds it";
  EXPECT_TRUE(i.PickIPv6Addr().error().Is(ErrAddrNotFound())) << "only link-local IPv6";
  EXPECT_EQ(i.PickIPv6Addr(*IP::Parse("fe80::9"))->String(), "fe80::1/64");
}

TEST(Iface, TableAndReusePeriod) {
  int calls = 0;
  bool failing = false;
  auto now = std::chrono::steady_clock::time_point(1h);
  SetNowForTest([&] { return now; });
  SetListerForTest([&]() -> Result<std::vector<platform::netif::Interface>> {
    ++calls;
    if (failing) return Fail("netlink down");
    platform::netif::Interface up{2, 1500, "eth0", {}, platform::netif::kFlagUp, {P("10.0.0.5/24")}};
    platform::netif::Interface down{3, 1500, "eth1", {}, 0, {P("10.9.0.5/16")}};
    return std::vector{up, down};
  });
  EXPECT_EQ((*ResolveInterface("eth0"))->Index, 2);
  EXPECT_EQ((*ResolveInterfaceByAddr(*IP::Parse("10.0.0.77")))->Name, "eth0");
  EXPECT_EQ((*ResolveInterface("eth1"))->Index, 3) << "a down interface is found by name";
  EXPECT_TRUE(ResolveInterfaceByAddr(*IP::Parse("10.9.0.5")).error().Is(ErrIfaceNotFound()));
  EXPECT_TRUE(*IsLocalIp(*IP::Parse("::ffff:10.0.0.5")));
  EXPECT_TRUE(ResolveInterface("eth9").error().Is(ErrIfaceNotFound()));
  EXPECT_EQ(calls, 1);

  failing = true;
  FlushCache();
  EXPECT_EQ(ResolveInterface("eth0").error().Text(), "netlink down");
  now += 10s;
  EXPECT_EQ(ResolveInterface("eth0").error().Text(), "netlink down");
  EXPECT_EQ(calls, 2) << "a failure is reused too";
  failing = false;
  // The failure was stored at 1 h, reused 10 s later and asked for anew at 21 s, so the reuse
  // period has to end between those two.
  now += 11s;
  EXPECT_TRUE(ResolveInterface("eth0"));
  EXPECT_EQ(calls, 3);
  // nullptr takes the test's lister and clock out again, as the next test expects the machine's
  // own lo.
  SetListerForTest(nullptr);
  SetNowForTest(nullptr);
}

TEST(Iface, SystemListHasLoopback) {
  auto lo = ResolveInterface("lo");
  ASSERT_TRUE(lo) << lo.error().Text();
  EXPECT_TRUE((*lo)->Flags & platform::netif::kFlagLoopback);
  EXPECT_EQ((*lo)->PickIPv4Addr()->String(), "127.0.0.1/8");
}

}  // namespace
}  // namespace korvel::iface
