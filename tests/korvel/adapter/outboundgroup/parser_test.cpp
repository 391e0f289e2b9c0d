/*
 * Feeds small YAML groups to ParseProxyGroup and checks the groups it returns, the exact errors it
 * refuses with, and what it leaves in the provider table and in the providers' health checks. A
 * tables object holds the proxy and provider maps of one scenario. Its parse only runs the parser,
 * while add also stores the finished group in the proxy table, so that a later group can name it
 * as a member. Parsing a group with its own proxies registers a provider under the group's name,
 * so groups parsed on the same tables affect one another.
 */
#include "korvel/adapter/outboundgroup/parser.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "tests/korvel/adapter/outboundgroup/fixtures.h"

namespace korvel::outboundgroup {
namespace {

using Names = std::vector<std::string>;

// The sub member and the "sub" entry of providers are the same object, so a test can read through
// sub what parsing registered with its health check. DIRECT and COMPATIBLE are in the proxy map
// but not in allProxies, which keeps them out of the include-all lists.
struct tables {
  ProxyTable proxies;
  ProviderTable providers;
  std::shared_ptr<fakeProvider> sub = std::make_shared<fakeProvider>("sub", nodes({"s1"}), "http://p/");
  Names allProxies{"HK-2", "HK-JP-1", "US-3", "a", "b"};
  tables() {
    proxies["DIRECT"] = adapter::NewProxy(outbound::NewDirect());
    proxies["COMPATIBLE"] = adapter::NewProxy(outbound::NewCompatible());
    for (auto& n : allProxies) proxies[n] = node(n);
    providers["sub"] = sub;
  }
  Result<outbound::ProxyAdapterPtr> parse(const std::string& yaml) {
    // The last two arguments are the names that the include-all options draw from: proxies first,
    // then providers.
    return ParseProxyGroup(yamlValue(yaml), proxies, providers, allProxies, {"sub"});
  }
  // Parses a group and adds it to the proxy table, as the loader does.
  std::shared_ptr<Selector> add(const std::string& yaml) {
    auto g = parse(yaml);
    EXPECT_TRUE(g) << g.error().Text();
    // EXPECT_TRUE does not stop the test, so the null return lets the caller's ASSERT do it.
    if (!g) return nullptr;
    proxies[(*g)->Name()] = adapter::NewProxy(*g);
    // The cast gives null for a group that is not a Selector, so groups of other types go through
    // parse instead.
    return std::dynamic_pointer_cast<Selector>(*g);
  }
};

TEST(ParseProxyGroup, Refusals) {
  std::string ranges;
  // Builds "200/201/.../228", which is 29 ranges and so one more than the 28 allowed.
  for (int i = 0; i < 29; ++i) ranges += (i ? "/" : "") + std::to_string(200 + i);
  struct Case {
    std::string yaml;
    std::string error;
  } cases[] = {
      {"{type: select, proxies: [a]}", "format error"},
      {"{name: g, proxies: [a]}", "format error"},
      {"{name: '', type: select, proxies: [a]}", "format error"},
      {"{name: g, type: select, proxies: {a: 1}}", "format error"},
      {"{name: g, type: select, proxies: [a], empty-fallback: nope}", "g: empty fallback proxy 'nope' not found"},
      {"{name: g, type: relay, proxies: [a]}",
       "unsupported type: The group [g] with relay type was removed, please using dialer-proxy instead"},
      {"{name: g, type: Select, proxies: [a]}", "unsupported type: Select"},
      {"{name: g, type: load-balance, proxies: [a], strategy: Round-Robin}", "unsupported strategy: Round-Robin"},
      {"{name: g, type: select}", "g: `use` or `proxies` missing"},
      {"{name: g, type: select, proxies: [a, nope]}", "g: 'nope' not found"},
      {"{name: g, type: select, use: [nope]}", "g: 'nope' not found"},
      {"{name: g, type: select, use: [other]}", "g: proxy group other can't contains in `use`"},
      {"{name: sub, type: select, proxies: [a]}", "sub: duplicate provider name"},
      {"{name: g, type: select, proxies: [a], expected-status: '" + ranges + "'}",
       "g: intRanges error, too many ranges to use, maximum support 28 ranges"},
      {"{name: g, type: select, proxies: [a], expected-status: '200-x'}", "g: invalid range: 200-x"},
  };
  // Each case gets fresh tables, since an earlier group named g could leave a provider behind and
  // turn a later error into a duplicate name. The group "other" is there for the row that puts a
  // group into `use`.
  for (auto& c : cases) {
    tables t;
    ASSERT_TRUE(t.add("{name: other, type: select, proxies: [b]}"));
    auto g = t.parse(c.yaml);
    ASSERT_FALSE(g) << c.yaml;
    EXPECT_EQ(g.error().Text(), c.error) << c.yaml;
  }
  tables t;
  auto missing = t.parse("{name: g, type: select}");
  // The group name is put in front of the text, yet the error must still be recognisable by Is.
  EXPECT_TRUE(missing.error().Is(ErrMissProxy()));
  // The backtick separates patterns, so this filter is "HK" and "(", and the message quotes only
  // the broken second one.
  auto filter = t.parse("{name: g, type: select, include-all-proxies: true, filter: 'HK`('}");
  ASSERT_FALSE(filter);
  EXPECT_TRUE(filter.error().Text().starts_with("g: invalid filter \"(\"")) << filter.error().Text();
}

TEST(ParseProxyGroup, UseOnlyTakesTheProvidersUrlAndUrlRegistersWithThem) {
  tables t;
  auto g = t.add("{name: g, type: select, use: [sub]}");
  ASSERT_TRUE(g);
  auto j = boost::json::parse(*g->MarshalJSON()).as_object();
  EXPECT_EQ(j.at("testUrl").as_string(), "http://p/");
  // The group took over the provider's own URL, which the provider tests anyway, so there is
  // nothing extra to register.
  EXPECT_TRUE(t.sub->healthCheck()->extra().empty());
  EXPECT_FALSE(t.providers.contains("g")) << "no own list, no own provider";
  EXPECT_EQ(namesOf(g->Proxies()), (Names{"s1"}));

  auto second = std::make_shared<fakeProvider>("second", nodes({"s2"}));
  t.providers["second"] = second;
  // Neither s1 nor s2 matches HK or JP, so the group is left with COMPATIBLE alone. The URL,
  // filters, status and interval are still registered with both used providers.
  auto h = t.add("{name: h, type: select, use: [second, sub], url: 'http://q/', filter: 'HK`JP', interval: 600, "
                 "expected-status: '204'}");
  ASSERT_TRUE(h);
  EXPECT_EQ(namesOf(h->Proxies()), Names{"COMPATIBLE"}) << "the group filter applies to used providers";
  for (auto& pd : {t.sub, second}) {
    auto extra = pd->healthCheck()->extra();
    ASSERT_EQ(extra.size(), 1u) << pd->Name();
    EXPECT_EQ(extra.at("http://q/").filters, (std::set<std::string>{"HK", "JP"}));
    EXPECT_EQ(extra.at("http://q/").expectedStatus.String(), "204");
    EXPECT_EQ(pd->healthCheck()->interval(), std::chrono::seconds(600));
  }

  // A negative interval registers none.
  tables t2;
  // The first tables' sub already has the 600 s interval from group h, so this check needs a
  // provider that no group has touched.
  ASSERT_TRUE(t2.add("{name: h, type: select, use: [sub], url: 'http://q/', interval: -1}"));
  EXPECT_EQ(t2.sub->healthCheck()->interval(), std::chrono::seconds(0));
}

TEST(ParseProxyGroup, OwnProxiesGetACompatibleProviderAndTimedChecksOnlyOutsideSelect) {
  tables t;
  auto g = t.add("{name: g, type: select, proxies: [a, DIRECT], use: [sub], empty-fallback: DIRECT}");
  ASSERT_TRUE(g);
  // The group's own proxies come in the order written, ahead of those from used providers, because
  // its own provider stands first in the provider list.
  EXPECT_EQ(namesOf(g->Proxies()), (Names{"a", "DIRECT", "s1"}));
  EXPECT_EQ(g->Now(), "DIRECT") << "the empty fallback is chosen first wherever it stands";
  auto own = std::dynamic_pointer_cast<provider::CompatibleProvider>(t.providers.at("g"));
  ASSERT_TRUE(own);
  EXPECT_EQ(g->Providers().front(), t.providers.at("g"));
  EXPECT_FALSE(own->healthCheck()->isAuto()) << "select groups get no timed checks";
  // The group gives no URL itself. The next group uses no provider either, so it ends with the
  // default test URL.
  EXPECT_EQ(own->healthCheck()->url(), "http://p/") << "the used provider's URL serves the own list too";
  ASSERT_TRUE(t.add("{name: plain, type: select, proxies: [a]}"));
  auto plain = std::dynamic_pointer_cast<provider::CompatibleProvider>(t.providers.at("plain"));
  EXPECT_EQ(plain->healthCheck()->url(), DefaultTestURL());

  // Groups other than select get timed checks every 300 s by default.
  auto u = t.parse("{name: u, type: url-test, proxies: [a], timeout: 800, lazy: false}");
  ASSERT_TRUE(u) << u.error().Text();
  auto uOwn = std::dynamic_pointer_cast<provider::CompatibleProvider>(t.providers.at("u"));
  ASSERT_TRUE(uOwn);
  EXPECT_EQ(uOwn->healthCheck()->interval(), std::chrono::seconds(300));
  EXPECT_EQ(uOwn->healthCheck()->timeout(), std::chrono::milliseconds(800));
  EXPECT_FALSE(uOwn->healthCheck()->lazy());

  // A group in a later group's proxies; a group in its `use` is refused (see Refusals).
  auto outer = t.add("{name: outer, type: select, proxies: [g, b]}");
  ASSERT_TRUE(outer);
  // The inner group counts as one member under its own name; its members a, DIRECT and s1 are not
  // pulled up into the outer list.
  EXPECT_EQ(namesOf(outer->Proxies()), (Names{"g", "b"}));
}

TEST(ParseProxyGroup, IncludeAllProxiesThroughTheFilter) {
  tables t;
  auto g = t.add("{name: g, type: select, include-all-proxies: true, filter: 'HK`JP'}");
  ASSERT_TRUE(g);
  // HK-JP-1 matches both patterns but is listed once, at the place the first matching pattern
  // gives it.
  EXPECT_EQ(namesOf(g->Proxies()), (Names{"HK-2", "HK-JP-1"}));
  auto none = t.add("{name: n, type: select, include-all-proxies: true, filter: 'XX'}");
  ASSERT_TRUE(none);
  // A filter that matches nothing is not an error: the group falls back to COMPATIBLE, so it still
  // has a member.
  EXPECT_EQ(namesOf(none->Proxies()), (Names{"COMPATIBLE"}));
  auto all = t.add("{name: all, type: select, include-all: true}");
  ASSERT_TRUE(all);
  // Without a filter the proxies keep the order of allProxies, and the members of the providers
  // follow.
  EXPECT_EQ(namesOf(all->Proxies()), (Names{"HK-2", "HK-JP-1", "US-3", "a", "b", "s1"}));
}

}  // namespace
}  // namespace korvel::outboundgroup
