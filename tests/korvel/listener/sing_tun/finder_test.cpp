/*
 * Checks which interface the TUN listener chooses for outgoing traffic and when the cached
 * interface table is rebuilt. Each test first installs a fake table with eth0 and the TUN device
 * "Kalvo", then calls the finders or the monitor's callback. The table's build counter and the
 * captured log lines show the effects that return values don't.
 */
#include "korvel/listener/sing_tun/finder.h"

#include <gtest/gtest.h>

#include <atomic>

#include "tests/support/log_lines.h"

namespace korvel::listener::sing_tun {
namespace {

// The interface cache over a fixed table; lists counts how often it was built.
struct fakeInterfaces {
  std::atomic<int> lists{0};
  fakeInterfaces() {
    // The lister captures this object, so it must be removed before the object dies. The flush
    // drops entries cached from an earlier table.
    iface::SetListerForTest([this]() -> Result<std::vector<platform::netif::Interface>> {
      lists.fetch_add(1);
      platform::netif::Interface eth{2, 1500, "eth0", {}, platform::netif::kFlagUp, {*Prefix::Parse("10.1.0.5/24")}};
      platform::netif::Interface tun{9, 9000, "Kalvo", {}, platform::netif::kFlagUp, {*Prefix::Parse("172.19.0.1/30")}};
      return std::vector<platform::netif::Interface>{eth, tun};
    });
    iface::FlushCache();
  }
  ~fakeInterfaces() {
    // The lister goes first: flushing before that would let a lookup in between fill the cache
    // from the fake table again.
    iface::SetListerForTest(nullptr);
    iface::FlushCache();
  }
};

size_t countContaining(const std::vector<std::string>& lines, const std::string& what) {
  size_t n = 0;
  // Adds one for each matching line, however often the text occurs in it.
  for (const auto& l : lines) n += l.find(what) != std::string::npos;
  return n;
}

TEST(TunFinder, AnOwnAddressOrItsPrefixGivesTheInterfaceThatHasIt) {
  fakeInterfaces fi;
  cDialerInterfaceFinder f("Kalvo", [] { return std::string("eth0"); });
  EXPECT_EQ(f.FindInterfaceName(IP::V4(10, 1, 0, 5)), "eth0");
  EXPECT_EQ(f.FindInterfaceName(IP::V4(10, 1, 0, 77)), "eth0");
  // Anything else follows the monitor's default interface.
  EXPECT_EQ(f.FindInterfaceName(IP::V4(93, 184, 216, 34)), "eth0");
}

TEST(TunFinder, ADefaultRouteIntoTheTunWarnsThriceAndNamesNoInterface) {
  fakeInterfaces fi;
  struct tc {
    std::string current;
    IP dst;
    std::string warning;
  };
  // The TUN's own address belongs to the TUN too: no way out through it.
  for (const auto& c : std::vector<tc>{{"Kalvo", IP::V4(172, 19, 0, 1), "get same name with tun"},
                                       {"Kalvo", IP::V4(93, 184, 216, 34), "get same name with tun"},
                                       {"", IP::V4(93, 184, 216, 34), "get empty name."},
                                       {"<nil>", IP::V4(93, 184, 216, 34), "get empty name."}}) {
    tarvolen::test::logLines logs;
    cDialerInterfaceFinder f("Kalvo", [c] { return c.current; });
    EXPECT_EQ(f.FindInterfaceName(c.dst), "<invalid>");
    // This line closes the attempt, so once it has arrived the three warnings before it can be
    // counted.
    ASSERT_TRUE(logs.WaitFor([](const std::string& s) { return s.find("return '<invalid>' to avoid lookback") != std::string::npos; }));
    EXPECT_EQ(countContaining(logs.Lines(), c.warning), 3u) << c.current;
  }
}

TEST(TunFinder, ANameTheSystemKnowsButTheCacheMissesRefreshesOnce) {
  fakeInterfaces fi;
  auto& d = DefaultInterfaceFinder();
  // Fills the cache, so the count taken next already includes the first build.
  ASSERT_TRUE(d.ByName("eth0"));
  const int before = fi.lists.load();
  // "lo" exists on every Linux machine but not in the fake table.
  auto r = d.ByName("lo");
  EXPECT_FALSE(r);
  EXPECT_EQ(fi.lists.load(), before + 1) << "one refresh, no loop";
  EXPECT_FALSE(d.ByName("no-such-if0"));
  EXPECT_EQ(fi.lists.load(), before + 1) << "a name the system does not know is not worth a refresh";
  EXPECT_EQ(d.ByIndex(9)->Name, "Kalvo");
  EXPECT_EQ(d.ByAddr(IP::V4(10, 1, 0, 9))->Name, "eth0");
}

TEST(TunFinder, LosingTheDefaultInterfaceLogsAndClearsTheCache) {
  fakeInterfaces fi;
  // The cache has to be full before the loss; otherwise the build counted below could simply be
  // the first one.
  ASSERT_TRUE(iface::ResolveInterface("eth0"));
  const int before = fi.lists.load();
  tarvolen::test::logLines logs;
  defaultInterfaceChanged(std::nullopt);
  EXPECT_TRUE(logs.WaitFor([](const std::string& s) { return s.find("[TUN] default interface lost by monitor") != std::string::npos; }));
  ASSERT_TRUE(iface::ResolveInterface("eth0"));
  EXPECT_EQ(fi.lists.load(), before + 1) << "the cache was built anew";
  // Index and name match eth0 in the fake table; the log names the new interface.
  defaultInterfaceChanged(platform::tun::DefaultInterface{2, "eth0"});
  EXPECT_TRUE(logs.WaitFor([](const std::string& s) {
    return s.find("[TUN] default interface changed by monitor, => eth0") != std::string::npos;
  }));
}

}  // namespace
}  // namespace korvel::listener::sing_tun
