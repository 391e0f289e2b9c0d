// The hosts mapping: the built-in localhost, aliases and their loops, "lan", and values that are refused.
#include <gtest/gtest.h>

#include <algorithm>

#include "korvel/component/resolver/host.h"
#include "korvel/config/hosts.h"
#include "korvel/config/raw.h"
#include "platform/netif/netif.h"
#include "tests/korvel/config/dns/ip_literal.h"

namespace korvel::config {
namespace {

using structure::Value;

// Replaces the hosts of a default configuration, parses them and wraps the resulting tree for
// lookups. A parse error is handed back unchanged, so the tests can compare its text.
Result<resolver::Hosts> hosts(std::map<std::string, Value> entries) {
  auto raw = DefaultRawConfig();
  raw.Hosts = std::move(entries);
  auto t = parseHosts(raw);
  if (!t) return Fail(t.error());
  return resolver::Hosts(std::move(*t));
}

// Searches with the flag off, which follows aliases until addresses are found. A name that is not
// mapped gives an empty list.
std::vector<IP> addrs(const resolver::Hosts& h, std::string_view name) {
  auto [v, ok] = h.Search(name, false);
  if (!ok || !v) return {};
  return v->IPs;
}

TEST(Hosts, LocalhostAndItsOverride) {
  auto h = hosts({});
  ASSERT_TRUE(h) << h.error().Text();
  EXPECT_EQ(addrs(*h, "localhost"), std::vector<IP>{ip("127.0.0.1")});

  // The user's entry replaces the built-in one; the two are not joined into a list.
  h = hosts({{"localhost", "::1"}});
  ASSERT_TRUE(h) << h.error().Text();
  EXPECT_EQ(addrs(*h, "localhost"), std::vector<IP>{ip("::1")});
}

TEST(Hosts, AddressesAndAliases) {
  // The chain leads over two aliases to the one address of "target.example". An IPv4 address
  // written in mapped IPv6 form is stored as plain IPv4.
  auto h = hosts({
      {"+.multi.example", Value::List{"10.0.0.1", "::ffff:10.0.0.2"}},
      {"alias.example", ".target.example."},
      {"target.example", "10.0.0.9"},
      {"chain.example", "alias.example"},
      {"bad..pattern", "10.0.0.3"},
  });
  ASSERT_TRUE(h) << h.error().Text();
  EXPECT_EQ(addrs(*h, "a.multi.example"), (std::vector<IP>{ip("10.0.0.1"), ip("10.0.0.2")}));
  // With the flag on, the search stops at the alias entry itself, so its target can be read.
  auto [v, ok] = h->Search("alias.example", true);
  ASSERT_TRUE(ok && v);
  EXPECT_EQ(v->Domain, "target.example") << "dots trimmed at both ends";
  EXPECT_EQ(addrs(*h, "chain.example"), std::vector<IP>{ip("10.0.0.9")});
  EXPECT_TRUE(addrs(*h, "bad..pattern").empty()) << "an invalid pattern is dropped";
}

TEST(Hosts, Refusals) {
  // In the two-entry loop the error names "b.example": the first alias is harmless by itself, and
  // the second closes the circle. One bad item refuses a whole list, and the message prints all
  // its items.
  const std::pair<std::map<std::string, Value>, std::string> cases[] = {
      // Aliases that lead back to the entry, directly or through another.
      {{{"a.example", "b.example"}, {"b.example", "a.example"}}, "b.example, there is a cycle in domain name mapping"},
      {{{"self.example", "self.example"}}, "self.example, there is a cycle in domain name mapping"},
      // A wildcard whose own pattern covers its target would send every lookup round forever.
      {{{"*.w.example", "x.w.example"}}, "*.w.example, there is a cycle in domain name mapping"},
      {{{"word.example", "word"}}, "word is not a valid value"},
      {{{"list.example", Value::List{"10.0.0.1", "nope"}}}, "[10.0.0.1 nope] is not a valid value"},
      {{{"empty.example", Value::List{}}}, "[] is not a valid value"},
      {{{"map.example", Value::Map{}}}, "value format error, must be string or array"},
  };
  for (const auto& [entries, want] : cases) {
    auto h = hosts(entries);
    ASSERT_FALSE(h) << want;
    // The whole text is compared, so the entry or value named in it counts too.
    EXPECT_EQ(h.error().Text(), want);
  }
}

TEST(Hosts, LanIsThisMachinesAddresses) {
  // The expected list is gathered in the order the system reports it, and the comparison below
  // depends on that order.
  std::vector<IP> want;
  auto ifs = platform::netif::List();
  ASSERT_TRUE(ifs) << ifs.error().Text();
  for (const auto& i : *ifs) {
    for (const auto& p : i.addrs) {
      // Loopback and link-local addresses are of no use to other machines and are left out; Unmap
      // brings mapped IPv4 to its plain form.
      if (!p.Addr().IsLoopback() && !p.Addr().IsLinkLocalUnicast()) want.push_back(p.Addr().Unmap());
    }
  }
  auto h = hosts({{"me.example", "lan"}});
  if (want.empty()) {
    // Only loopback here: "lan" stands for nothing and the entry is refused.
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().Text(), "lan is not a valid value");
    return;
  }
  ASSERT_TRUE(h) << h.error().Text();
  EXPECT_EQ(addrs(*h, "me.example"), want);
  for (const auto& a : addrs(*h, "me.example")) EXPECT_FALSE(a.IsLoopback()) << a.String();
}

}  // namespace
}  // namespace korvel::config
