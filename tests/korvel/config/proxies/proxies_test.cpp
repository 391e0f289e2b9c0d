/*
 * Exercises the step that turns the proxies, proxy groups and proxy providers of a raw
 * configuration into a name mapping, a provider table and an ordered name list. YAML text becomes
 * a RawConfig laid over the defaults, parseProxies builds from it, and small helpers reduce the
 * result to lists of names that compare by value. Refusals are pinned by their full message text.
 * The group sort and the dialer-proxy walk are also called directly, because their loop results
 * show more there than through the whole step. The last test works on the stored name list, which
 * lives outside any single parse.
 */
#include "korvel/config/proxies.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "korvel/adapter/outboundgroup/group_base.h"
#include "korvel/adapter/provider/provider.h"
#include "korvel/common/structure/yaml.h"
#include "korvel/config/raw.h"

namespace korvel::config {
namespace {

using constant::AdapterType;
using Names = std::vector<std::string>;

// The three keys this step reads, from a YAML text, over the defaults.
RawConfig rawFrom(const std::string& yaml) {
  RawConfig raw = DefaultRawConfig();
  YAML::Node doc = YAML::Load(yaml);
  // The conversion result is dereferenced unchecked, so the texts given here must convert; the
  // callers test that the key is present first.
  auto value = [&](const char* key) { return *structure::FromYAML(doc[key]); };
  if (doc["proxies"]) raw.Proxy = value("proxies").AsList();
  if (doc["proxy-groups"]) raw.ProxyGroup = value("proxy-groups").AsList();
  if (doc["proxy-providers"]) {
    // Held in a local so that the converted value stays alive for the whole loop over its entries.
    structure::Value providers = value("proxy-providers");
    for (auto& e : providers.AsMap()) raw.ProxyProvider[e.key.AsString()] = e.value;
  }
  return raw;
}

// An accepted document yields "no error", so a refusal case that unexpectedly passes shows up as a
// plain text mismatch.
std::string parseError(const std::string& yaml) {
  RawConfig raw = rawFrom(yaml);
  auto r = parseProxies(raw);
  return r ? std::string("no error") : r.error().Text();
}

Names namesOf(const std::vector<constant::ProxyPtr>& list) {
  Names out;
  for (auto& p : list) out.push_back(p->Name());
  return out;
}

// Names come in the container's own iteration order, not in the order of insertion.
Names keysOf(const auto& map) {
  Names out;
  for (auto& [k, v] : map) out.push_back(k);
  return out;
}

// The group behind a proxy of the mapping.
std::shared_ptr<outboundgroup::ProxyGroup> groupOf(const ProxyMap& proxies, const std::string& name) {
  auto it = proxies.find(name);
  if (it == proxies.end()) return nullptr;
  // The cast gives null for an adapter that is no group, so callers get the same null for a
  // missing name and for a plain proxy.
  return std::dynamic_pointer_cast<outboundgroup::ProxyGroup>(it->second->Adapter());
}

Names groupMembers(const ProxyMap& proxies, const std::string& name) {
  auto g = groupOf(proxies, name);
  // The marker keeps a missing group apart from a group that has no members.
  return g ? namesOf(g->Proxies()) : Names{"<no group>"};
}

// Writes one flow mapping. The extra text lands right before the closing brace, so it has to bring
// its own leading comma, as in ", dialer-proxy: b".
std::string socks(const std::string& name, const std::string& extra = "") {
  return "{name: " + name + ", type: socks5, server: 127.0.0.1, port: 1080" + extra + "}";
}

TEST(ParseProxies, EmptyDocumentHasTheBuiltinsDefaultAndGlobal) {
  RawConfig raw = DefaultRawConfig();
  auto r = parseProxies(raw);
  ASSERT_TRUE(r) << r.error().Text();

  struct Builtin {
    const char* name;
    AdapterType type;
  } builtins[] = {{"DIRECT", AdapterType::Direct},         {"REJECT", AdapterType::Reject},
                  {"REJECT-DROP", AdapterType::RejectDrop}, {"COMPATIBLE", AdapterType::Compatible},
                  {"PASS", AdapterType::Pass},             {"PASS-RULE", AdapterType::PassRule}};
  for (auto& b : builtins) {
    auto it = r->Proxies.find(b.name);
    ASSERT_NE(it, r->Proxies.end()) << b.name;
    EXPECT_EQ(it->second->Type(), b.type) << b.name;
    EXPECT_EQ(it->second->Name(), b.name);
  }
  EXPECT_EQ(r->Proxies.size(), 7u) << "six built-ins and GLOBAL";
  // Of the six built-ins only these two enter the name list, and the GLOBAL made by the step stays
  // out of it as well.
  EXPECT_EQ(r->ProxyNameList, (Names{"DIRECT", "REJECT"}));

  ASSERT_EQ(keysOf(r->Providers), Names{"default"});
  auto& def = r->Providers.at("default");
  EXPECT_EQ(def->VehicleType(), constant::provider::VehicleType::Compatible);
  EXPECT_EQ(namesOf(def->Proxies()), (Names{"DIRECT", "REJECT"}));
  // The health check is reached through the concrete provider type, hence the cast from the
  // table's entry.
  auto handle = std::dynamic_pointer_cast<provider::CompatibleProvider>(def);
  ASSERT_TRUE(handle);
  auto& hc = handle->healthCheck();
  EXPECT_EQ(hc->url(), "");
  EXPECT_EQ(hc->timeout(), std::chrono::milliseconds(5000));
  EXPECT_FALSE(hc->isAuto());
  EXPECT_TRUE(hc->lazy());

  auto global = groupOf(r->Proxies, "GLOBAL");
  ASSERT_TRUE(global);
  EXPECT_EQ(r->Proxies.at("GLOBAL")->Type(), AdapterType::Selector);
  ASSERT_EQ(global->Providers().size(), 1u);
  // Compares pointers: GLOBAL holds the very provider of the table, not an equal copy.
  EXPECT_EQ(global->Providers()[0], def);
  // Nothing has been chosen yet, so the selector stands on the first member of the default
  // provider.
  EXPECT_EQ(global->Now(), "DIRECT");
}

TEST(ParseProxies, BuildsProxiesProvidersAndGroupsInDependencyOrder) {
  // The groups are written against their dependencies: top needs mid, and mid needs inner, which
  // comes last. Building them in file order would meet names that do not exist yet.
  RawConfig raw = rawFrom(
      "proxies: [" + socks("b") + ", " + socks("a") +
      "]\n"
      "proxy-providers:\n"
      "  sub: {type: inline, payload: [" + socks("s1") + "]}\n"
      "  extra: {type: inline, payload: [" + socks("e1") + "]}\n"
      "proxy-groups:\n"
      "  - {name: top, type: select, proxies: [mid, DIRECT]}\n"
      "  - {name: all, type: select, include-all: true}\n"
      "  - {name: mid, type: select, proxies: [inner, a]}\n"
      "  - {name: inner, type: select, proxies: [b]}\n");
  auto r = parseProxies(raw);
  ASSERT_TRUE(r) << r.error().Text();

  // The name list keeps the document's order (top, all, mid, inner) although the groups are built
  // in another one.
  EXPECT_EQ(r->ProxyNameList, (Names{"DIRECT", "REJECT", "b", "a", "top", "all", "mid", "inner"}));
  // Every group follows the groups it lists.
  Names order;
  // Read after the parse on purpose: the sort reorders the group list inside the record handed to
  // parseProxies, so raw now shows the build order.
  for (auto& g : raw.ProxyGroup) order.push_back(g.Find("name")->AsString());
  auto pos = [&](const std::string& n) { return std::find(order.begin(), order.end(), n) - order.begin(); };
  ASSERT_EQ(order.size(), 4u);
  EXPECT_LT(pos("inner"), pos("mid"));
  EXPECT_LT(pos("mid"), pos("top"));

  EXPECT_EQ(groupMembers(r->Proxies, "top"), (Names{"mid", "DIRECT"}));
  EXPECT_EQ(groupMembers(r->Proxies, "mid"), (Names{"inner", "a"}));
  // include-all takes the proxies and the providers in byte order, not file order.
  EXPECT_EQ(groupMembers(r->Proxies, "all"), (Names{"a", "b", "e1", "s1"}));
  auto all = groupOf(r->Proxies, "all");
  // Three providers: one for the plain proxies a and b, then the two from the document, where
  // "extra" precedes "sub" by byte order although it was written second.
  ASSERT_EQ(all->Providers().size(), 3u);
  EXPECT_EQ(all->Providers()[1]->Name(), "extra");
  EXPECT_EQ(all->Providers()[2]->Name(), "sub");

  // The default provider follows the name list; GLOBAL is added over it.
  EXPECT_EQ(namesOf(r->Providers.at("default")->Proxies()),
            (Names{"DIRECT", "REJECT", "b", "a", "top", "all", "mid", "inner"}));
  EXPECT_TRUE(r->Providers.contains("sub"));
  EXPECT_TRUE(r->Providers.contains("extra"));
  EXPECT_TRUE(groupOf(r->Proxies, "GLOBAL"));
}

// A GLOBAL group in the document takes the place of the one the step would make. It is then a
// group like the others, so unlike the made one it appears in the name list and in the default
// provider.
TEST(ParseProxies, GlobalFromTheDocumentIsUsedAsWritten) {
  RawConfig raw = rawFrom("proxies: [" + socks("a") +
                          "]\n"
                          "proxy-groups: [{name: GLOBAL, type: select, proxies: [a]}]\n");
  auto r = parseProxies(raw);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(groupMembers(r->Proxies, "GLOBAL"), Names{"a"});
  auto providers = groupOf(r->Proxies, "GLOBAL")->Providers();
  ASSERT_EQ(providers.size(), 1u);
  // The written group lists its own proxies, so its provider is not the shared default one.
  EXPECT_NE(providers[0]->Name(), "default");
  EXPECT_EQ(namesOf(r->Providers.at("default")->Proxies()), (Names{"DIRECT", "REJECT", "a", "GLOBAL"}));
  EXPECT_EQ(r->ProxyNameList, (Names{"DIRECT", "REJECT", "a", "GLOBAL"}));
}

// Positions in the messages count from 0 within their own list: in "proxy 1: missing type" the
// entry before it was accepted. A number such as 7 does not count as a name. Two groups of one
// name and a group clashing with a proxy or built-in are told apart by different messages.
TEST(ParseProxies, Refusals) {
  struct Case {
    std::string yaml;
    std::string error;
  } cases[] = {
      {"proxies: [" + socks("DIRECT") + "]", "proxy DIRECT is the duplicate name"},
      {"proxies: [" + socks("PASS-RULE") + "]", "proxy PASS-RULE is the duplicate name"},
      {"proxies: [" + socks("a") + ", " + socks("a") + "]", "proxy a is the duplicate name"},
      {"proxies: [" + socks("a") + ", {name: b}]", "proxy 1: missing type"},
      {"proxies: [{name: x, type: nope}]", "proxy 0: unsupport proxy type: nope"},
      {"proxy-groups: [{name: 7, type: select, proxies: [DIRECT]}]", "proxy group 0: missing name"},
      {"proxy-groups: [{name: g, type: select, proxies: [DIRECT]}, {type: select}]", "proxy group 1: missing name"},
      {"proxy-groups: [{name: g, type: select, proxies: [DIRECT]}, {name: g, type: select, proxies: [REJECT]}]",
       "ProxyGroup g: duplicate group name"},
      {"proxy-groups: [{name: g, type: select, proxies: {x: 1}}]",
       "ProxyGroup g: 'proxies' is not a slice"},
      {"proxies: [" + socks("a") + "]\nproxy-groups: [{name: a, type: select, proxies: [DIRECT]}]",
       "proxy group a: the duplicate name"},
      {"proxy-groups: [{name: REJECT, type: select, proxies: [DIRECT]}]", "proxy group REJECT: the duplicate name"},
      {"proxy-providers: {default: {type: inline, payload: [" + socks("a") + "]}}",
       "can not defined a provider called `default`"},
      {"proxy-providers: {p: {type: ftp}}", "parse proxy provider p error: unsupport vehicle type: ftp"},
      // The index is the group's place after sorting: g lists h, so h is built first.
      {"proxy-groups: [{name: g, type: select, proxies: [h, nope]}, {name: h, type: select, proxies: [DIRECT]}]",
       "proxy group[1]: g: 'nope' not found"},
      {"proxies: [" + socks("a", ", dialer-proxy: a") + "]", "proxy [a] has circular dialer-proxy dependency"},
      {"proxies: [" + socks("a", ", dialer-proxy: nope") + "]", "proxy [a] dialer-proxy [nope] not found"},
      // a only leads into the loop of b and c, and is reported too.
      {"proxies: [" + socks("a", ", dialer-proxy: b") + ", " + socks("b", ", dialer-proxy: c") + ", " +
           socks("c", ", dialer-proxy: b") + "]",
       "proxy [a] has circular dialer-proxy dependency"},
  };
  for (auto& c : cases) EXPECT_EQ(parseError(c.yaml), c.error) << c.yaml;
}

// Both a and d lead to b, so b is reached twice from different starts, which must not count as a
// loop. The chain a, b, c ends at the built-in DIRECT, a valid target.
TEST(ParseProxies, DialerProxyChainsWithoutLoopPass) {
  RawConfig raw = rawFrom("proxies: [" + socks("a", ", dialer-proxy: b") + ", " + socks("b", ", dialer-proxy: c") +
                          ", " + socks("c", ", dialer-proxy: DIRECT") + ", " + socks("d", ", dialer-proxy: b") +
                          "]\n");
  auto r = parseProxies(raw);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Proxies.at("a")->ProxyInfo().DialerProxy, "b");
}

TEST(ProxyGroupsDagSort, LoopNamesItsGroupsAndThoseLeadingIntoIt) {
  // A and B list each other, C only lists A; D is listed by A but leads nowhere, E stands apart.
  auto groups = structure::FromYAML(YAML::Load(
      "[{name: C, type: select, proxies: [A]},"
      " {name: A, type: select, proxies: [B, D]},"
      " {name: B, type: select, proxies: [A, x]},"
      " {name: D, type: select, proxies: [x]},"
      " {name: E, type: select, proxies: [x]}]"));
  ASSERT_TRUE(groups);
  // The sort works on the list it is given, so the entries are put in a variable that can be
  // inspected afterwards.
  auto list = groups->AsList();
  // C is named although it is outside the loop, while D is not, since it can be placed without
  // waiting for A. The names come out as A B C even though C stands first in the document; x is no
  // group here and causes no error of its own.
  EXPECT_EQ(proxyGroupsDagSort(list).Text(),
            "loop is detected in ProxyGroup, please check following ProxyGroups: [A B C]");
  EXPECT_EQ(list.size(), 5u) << "a failed sort keeps every entry";

  // The smallest loop is a group that lists itself.
  auto self = structure::FromYAML(YAML::Load("[{name: S, type: select, proxies: [S]}]"));
  auto selfList = self->AsList();
  EXPECT_EQ(proxyGroupsDagSort(selfList).Text(),
            "loop is detected in ProxyGroup, please check following ProxyGroups: [S]");
}

TEST(ValidateDialerProxiesHasCycle, FollowsTheChain) {
  std::map<std::string, std::string> chain{{"a", "b"}, {"b", "c"}, {"c", "b"}, {"x", "y"}};
  // The path holds the names in walking order without repeating the one that closes the loop: from
  // a the walk goes a, b, c, meets b again and stops. A start without an entry, such as y, is a
  // path of one.
  struct Case {
    std::string start;
    bool cycle;
    Names path;
  } cases[] = {{"a", true, {"a", "b", "c"}}, {"c", true, {"c", "b"}}, {"x", false, {"x", "y"}}, {"y", false, {"y"}}};
  for (auto& c : cases) {
    // Both are fresh for each case: names left in visited by the walk from a would end the walk
    // from c early, with no cycle reported.
    std::set<std::string> visited;
    Names path;
    EXPECT_EQ(validateDialerProxiesHasCycle(c.start, chain, visited, path), c.cycle) << c.start;
    EXPECT_EQ(path, c.path) << c.start;
  }
  // A name already visited by an earlier walk ends this one without a cycle.
  std::set<std::string> visited{"b"};
  Names path;
  // Here b is in visited but not on this walk's path. A loop needs the name to be on the current
  // path; merely having been seen before is not enough.
  EXPECT_FALSE(validateDialerProxiesHasCycle("a", chain, visited, path));
}

TEST(ProxyNameList, TheStepLeavesTheStoredListUntouched) {
  SetProxyNameList({"stored", "before"});
  // This is a handle to the stored list, so comparing it later tells whether the list was
  // replaced, even by one of equal contents.
  ProxyNameList before = GetProxyNameList();

  RawConfig raw = rawFrom("proxies: [" + socks("a") + "]\nproxy-groups: [{name: g, type: select, proxies: [a]}]\n");
  auto r = parseProxies(raw);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->ProxyNameList, (Names{"DIRECT", "REJECT", "a", "g"}));
  EXPECT_EQ(GetProxyNameList(), before) << "the same stored list";
  EXPECT_EQ(*GetProxyNameList(), (Names{"stored", "before"}));

  // A parse that fails halfway must not publish the names it had collected so far.
  RawConfig bad = rawFrom("proxies: [" + socks("b") + ", " + socks("b") + "]\n");
  EXPECT_FALSE(parseProxies(bad));
  EXPECT_EQ(GetProxyNameList(), before);

  // Publishing is a separate call made with the finished result. It puts a new list in place, and
  // the old one lives on for whoever still holds it.
  SetProxyNameList(r->ProxyNameList);
  EXPECT_EQ(*GetProxyNameList(), (Names{"DIRECT", "REJECT", "a", "g"}));
  EXPECT_EQ(*before, (Names{"stored", "before"})) << "a reader's list never changes under it";
}

}  // namespace
}  // namespace korvel::config
