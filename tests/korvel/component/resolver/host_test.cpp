/*
 * Checks how host entries are built from text and how a table of them is searched. Texts become
 * values through NewHostValue, table() files them in a domain trie, and Search answers either with
 * addresses, following domain entries on the way, or with the domain itself. The last test also
 * turns on the process-wide system hosts file, points it at a temporary file and puts both
 * settings back before it ends.
 */
#include "korvel/component/resolver/host.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "korvel/component/resolver/hosts/hosts.h"

namespace korvel::resolver {
namespace {

// A failure is recorded but does not stop the test: the caller goes on with an empty HostValue.
HostValue must(Result<HostValue> r) {
  EXPECT_TRUE(r.has_value()) << r.error().Text();
  return r.value_or(HostValue{});
}

Hosts table(std::initializer_list<std::pair<const char*, std::vector<std::string>>> entries) {
  trie::DomainTrie<HostValue> t;
  for (auto& [pattern, texts] : entries) EXPECT_FALSE(t.Insert(pattern, must(NewHostValue(texts))));
  return Hosts(std::move(t));
}

TEST(HostValue, Construction) {
  EXPECT_EQ(must(NewHostValue({".x.y."})), (HostValue{true, {}, "x.y"}));
  EXPECT_EQ(must(NewHostValue({"::ffff:1.2.3.4"})), (HostValue{false, {IP::V4(1, 2, 3, 4)}, ""}));
  EXPECT_EQ(must(NewHostValue({"1.2.3.4", "::ffff:5.6.7.8"})),
            (HostValue{false, {IP::V4(1, 2, 3, 4), IP::V4(5, 6, 7, 8)}, ""}));
  struct {
    std::vector<std::string> in;
    const char* err;
  } bad[] = {
      {{}, "value is empty"},
      {{"localhost"}, "invalid domain"},
      {{"..."}, "invalid domain"},
      {{"1.2.3.4", "name.x"}, "ParseAddr(\"name.x\"): unable to parse IP"},
  };
  for (auto& c : bad) {
    auto r = NewHostValue(c.in);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.err);
  }
  EXPECT_EQ(NewHostValueByIPs({}).error().Text(), "ip list is empty");
  EXPECT_EQ(must(NewHostValue({"a.x"})).RandIP().error().Text(), "value type is error");
}

TEST(HostValue, RandIPCoversEveryAddress) {
  auto v = must(NewHostValue({"10.0.0.1", "10.0.0.2", "10.0.0.3"}));
  std::set<IP> seen;
  // With a uniform pick, the chance that 300 draws miss one of three addresses is about 3 *
  // (2/3)^300, practically zero.
  for (int i = 0; i < 300; ++i) seen.insert(*v.RandIP());
  EXPECT_EQ(seen.size(), 3u);
}

TEST(Hosts, SearchFollowsChains) {
  // d.x.y points at a name with no entry, and +.loop.x also covers its own target w.loop.x, so
  // following it would go round forever without a bound.
  auto h = table({{"a.x.y", {"b.x.y"}},
                  {"b.x.y", {"10.0.0.2"}},
                  {"d.x.y", {"c.x.y"}},
                  {"+.loop.x", {"w.loop.x"}},
                  {"ip.x.y", {"10.0.0.5"}}});
  auto [addr, ok1] = h.Search("a.x.y", false);
  EXPECT_TRUE(ok1);
  EXPECT_EQ(addr->IPs, std::vector<IP>{IP::V4(10, 0, 0, 2)});

  auto [dom, ok2] = h.Search("a.x.y", true);
  EXPECT_TRUE(ok2);
  EXPECT_EQ(dom->Domain, "b.x.y");

  // A dangling chain comes back as the domain entry, not ok.
  auto [dangling, ok3] = h.Search("d.x.y", false);
  EXPECT_FALSE(ok3);
  ASSERT_TRUE(dangling);
  EXPECT_EQ(dangling->Domain, "c.x.y");

  EXPECT_FALSE(h.Search("ip.x.y", true).second);
  EXPECT_FALSE(h.Search("z.loop.x", false).second) << "a wildcard loop ends";
  EXPECT_FALSE(h.Search("absent.x", false).first);
}

TEST(Hosts, SystemFileOnlyForUncoveredAddressLookups) {
  // mkdtemp writes the chosen name over the X characters, so the template must be a writable
  // array.
  char tmpl[] = "/tmp/hosttabXXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  // The temporary stream closes at the end of this statement, so the text is in the file before
  // the first lookup.
  std::ofstream(dir + "/hosts") << "10.9.9.9 sys.x c.x.y\n";
  hosts::SetSystemHostsPath(dir + "/hosts");
  SetSystemHostsEnabled(true);
  auto h = table({{"d.x.y", {"c.x.y"}}});

  auto [sys, ok] = h.Search("sys.x", false);
  EXPECT_TRUE(ok);
  EXPECT_EQ(sys->IPs, std::vector<IP>{IP::V4(10, 9, 9, 9)});
  EXPECT_FALSE(h.Search("sys.x", true).second);
  EXPECT_FALSE(h.Search("d.x.y", false).second) << "the file does not continue a configured chain";

  SetSystemHostsEnabled(false);
  EXPECT_FALSE(h.Search("sys.x", false).second);
  hosts::SetSystemHostsPath("/etc/hosts");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace korvel::resolver
