// The inbound steps of the configuration parse: listeners, tunnels, users (and, below, TUN and sniffer).
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "korvel/common/structure/yaml.h"
#include "korvel/component/auth/auth.h"
#include "korvel/config/inbound.h"
#include "korvel/config/raw.h"
#include "korvel/constant/iface/tunnel.h"
#include "korvel/listener/config/tunnel.h"

namespace korvel::config {
namespace {

std::vector<structure::Value> entries(const std::string& yaml) {
  auto v = structure::FromYAML(YAML::Load(yaml));
  std::vector<structure::Value> out;
  for (const auto& e : v->AsList()) out.push_back(e);
  return out;
}

TEST(Listeners, BuildsEachEntryUnderItsNameAndRefusesRepeatsAndBadEntries) {
  struct tc {
    const char* yaml;
    std::string err;  // exact text; empty when it parses
    std::vector<std::string> names;
  };
  const std::vector<tc> cases = {
      {"[]", "", {}},
      {"[{name: a, type: mixed, listen: 127.0.0.1, port: 0}, {name: b, type: socks, listen: 127.0.0.1, port: 0}]",
       "",
       {"a", "b"}},
      {"[{name: a, type: mixed, port: 0}, {name: b, type: http, port: 0}, {name: a, type: socks, port: 0}]",
       "listener a is the duplicate name",
       {}},
      // The index counts from zero and the parser's own text follows.
      {"[{name: a, type: mixed, port: 0}, {name: b, port: 0}]", "proxy 1: missing type", {}},
      {"[{name: a, type: nosuch}]", "proxy 0: unsupport proxy type: nosuch", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    RawConfig raw;
    raw.Listeners = entries(c.yaml);
    auto got = parseListeners(raw);
    if (!c.err.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    std::vector<std::string> names;
    for (const auto& [name, l] : *got) {
      names.push_back(name);
      EXPECT_EQ(l->Name(), name);
    }
    EXPECT_EQ(names, c.names);
  }
}

TEST(Tunnels, ProxyMustBeKnown) {
  ProxyMap proxies{{"DIRECT", nullptr}, {"via", nullptr}};
  std::vector<listener::Tunnel> ok = {{{"tcp"}, "127.0.0.1:1", "a:1", ""}, {{"udp"}, "127.0.0.1:2", "b:2", "via"}};
  auto got = parseTunnels(ok, proxies);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, ok);

  auto bad = ok;
  bad.push_back({{"tcp"}, "127.0.0.1:3", "c:3", "gone"});
  bad.push_back({{"tcp"}, "127.0.0.1:4", "d:4", "also-gone"});
  auto refused = parseTunnels(bad, proxies);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "tunnel proxy gone not found");
}

TEST(Authentication, CutsAtTheFirstColonAndSkipsTextsWithout) {
  auto users = parseAuthentication({"u:p:q", "nocolon", ":empty-user", "empty-pass:", "a:b"});
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& u : users) got.emplace_back(u.User, u.Pass);
  std::vector<std::pair<std::string, std::string>> want = {
      {"u", "p:q"}, {"", "empty-user"}, {"empty-pass", ""}, {"a", "b"}};
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace korvel::config
