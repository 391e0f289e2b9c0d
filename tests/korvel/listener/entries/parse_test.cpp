// Listener entries as the configuration gives them: the type table, the key rules of the decoder, the port list
// and listen address expansion, and which option records count as the same settings.
#include <gtest/gtest.h>

#include "korvel/common/structure/yaml.h"
#include "korvel/listener/entries/tun.h"
#include "korvel/listener/patch/parse.h"

namespace korvel::listener {
namespace {

// The result is dereferenced unchecked, so the text must be valid YAML; failures are expected from
// ParseListener, not from loading.
structure::Value yaml(const std::string& text) { return *structure::FromYAML(YAML::Load(text)); }

Result<std::shared_ptr<constant::InboundListener>> parse(const std::string& text) { return ParseListener(yaml(text)); }

TEST(ParseListener, TypeTableAndErrors) {
  struct tc {
    std::string entry;
    std::string err;  // exact error text; empty when the entry builds
  };
  // A type that is not a string counts as missing, whether it is a number or a list. Type names
  // are matched by exact case, so HTTP is unknown while http builds; the tun stack is not so
  // strict and takes SYSTEM. A listen address that is no IP already fails here, but hysteria2
  // builds without a certificate.
  const std::vector<tc> cases = {
      {"{name: a}", "missing type"},
      {"{name: a, type: 5}", "missing type"},
      {"{name: a, type: [socks]}", "missing type"},
      {"{name: a, type: HTTP}", "unsupport proxy type: HTTP"},
      {"{name: a, type: socks5}", "unsupport proxy type: socks5"},
      {"{name: a, type: hysteria2, port: 1}", ""},
      {"{name: a, type: trusttunnel}", ""},
      {"{name: a, type: tuic}", ""},
      {"{name: a, type: sudoku, key: k, listen: localhost}", R"(ParseAddr("localhost"): unable to parse IP)"},
      {"{name: a, type: socks, listen: localhost}", R"(ParseAddr("localhost"): unable to parse IP)"},
      {"{name: a, type: tun, stack: lwip}", "invalid tun stack"},
      {"{name: a, type: socks, udp: {x: 1}}", "udp"},
      {"{name: a, type: http, port: 7890}", ""},
      {"{name: a, type: mixed}", ""},
      {"{name: a, type: redir}", ""},
      {"{name: a, type: tproxy}", ""},
      {"{name: a, type: tunnel, network: [tcp], target: 1.1.1.1:53}", ""},
      {"{name: a, type: tun, stack: SYSTEM}", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    auto l = parse(c.entry);
    if (c.err.empty()) {
      ASSERT_TRUE(l) << l.error().Text();
      EXPECT_EQ((*l)->Name(), "a");
      EXPECT_EQ((*l)->Address(), "") << "nothing is opened before Listen";
    } else {
      ASSERT_FALSE(l);
      // Matched as a part of the text: for the udp case the table gives only the key's name.
      EXPECT_NE(l.error().Text().find(c.err), std::string::npos) << l.error().Text();
    }
  }
  // Adding or removing a listener type means changing this count.
  EXPECT_EQ(ListenerTypes().size(), 19u);
}

TEST(ParseListener, PresetsAndKeySpelling) {
  // Uses EXPECT because ASSERT can only be used in functions that return void. The cast gives null
  // if the entry's options are of another kind.
  auto socks = [](const std::string& entry) {
    auto l = parse(entry);
    EXPECT_TRUE(l) << l.error().Text();
    return std::dynamic_pointer_cast<entries::SocksOption>((*l)->Config());
  };
  EXPECT_TRUE(socks("{name: s, type: socks}")->UDP) << "udp is on unless the entry says otherwise";
  EXPECT_FALSE(socks("{name: s, type: socks, udp: false}")->UDP);
  EXPECT_FALSE(socks("{name: s, type: socks, UDP: 0}")->UDP) << "keys ignore case, values convert";
  EXPECT_EQ(socks("{name: s, type: socks, Client_Auth_Type: request}")->ClientAuthType, "request");
  EXPECT_EQ(socks("{name: s, type: socks, port: 1080}")->Base.Port, "1080") << "a number is read as its text";

  // Reads the settings record that the listener derives from its options, without calling Listen.
  auto tun = [](const std::string& entry) {
    auto l = parse(entry);
    EXPECT_TRUE(l) << l.error().Text();
    return std::dynamic_pointer_cast<entries::Tun>(*l)->TunConfig();
  };
  auto t = tun("{name: t, type: tun}");
  EXPECT_TRUE(t.Enable);
  EXPECT_EQ(t.DNSHijack, std::vector<std::string>{"0.0.0.0:53"});
  EXPECT_EQ(t.Stack, constant::TUNStack::GVisor);
  // An empty list that is written out replaces the preset; only a missing key keeps it.
  EXPECT_TRUE(tun("{name: t, type: tun, dns-hijack: []}").DNSHijack.empty());
  t = tun("{name: t, type: tun, Dns_Hijack: [any:53], stack: Mixed, inet4-address: [198.19.0.1/30], mtu: 1400}");
  EXPECT_EQ(t.DNSHijack, std::vector<std::string>{"any:53"});
  EXPECT_EQ(t.Stack, constant::TUNStack::Mixed);
  EXPECT_EQ(t.Inet4Address.at(0), *Prefix::Parse("198.19.0.1/30"));
  EXPECT_EQ(t.MTU, 1400u);
  EXPECT_FALSE(parse("{name: t, type: tun, inet4-address: [198.19.0.1]}")) << "a prefix needs its length";
}

TEST(ParseListener, ListenAddressAndPortList) {
  struct tc {
    std::string keys;
    std::string raw;  // empty when construction fails
    std::string err = {};
  };
  // Commas and slashes both separate pieces; blanks, square brackets and empty pieces are dropped,
  // so ' [81 - 82], ,83 ' gives 81, 82 and 83. A reversed range such as 7892-7890 still counts
  // upwards, and a repeated port stays repeated. An empty port or "*" becomes port 0. IPv6
  // addresses get their brackets in the result.
  const std::vector<tc> cases = {
      {"port: 7890", "0.0.0.0:7890"},
      {"listen: '::', port: ''", "[::]:0"},
      {"listen: 127.0.0.1, port: '*'", "127.0.0.1:0"},
      {"listen: 127.0.0.1, port: 7892-7890", "127.0.0.1:7890,127.0.0.1:7891,127.0.0.1:7892"},
      {"listen: 127.0.0.1, port: '80,80'", "127.0.0.1:80,127.0.0.1:80"},
      {"listen: ::1, port: 7890-7892/80", "[::1]:7890,[::1]:7891,[::1]:7892,[::1]:80"},
      {"listen: 127.0.0.1, port: ' [81 - 82], ,83 '", "127.0.0.1:81,127.0.0.1:82,127.0.0.1:83"},
      {"port: 80-x", "", "invalid range: 80-x"},
      {"port: 70000", "", "invalid range: 70000"},
      {"listen: localhost, port: 80", "", R"(ParseAddr("localhost"): unable to parse IP)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    // The keys land inside a YAML map in braces, where a bare comma would end the value, so port
    // lists that hold commas are quoted.
    auto l = parse("{name: a, type: socks, " + c.keys + "}");
    if (c.raw.empty()) {
      ASSERT_FALSE(l);
      EXPECT_EQ(l.error().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(l) << l.error().Text();
    EXPECT_EQ((*l)->RawAddress(), c.raw);
  }
  // Builds a list of n neighbouring ports: ports(3) is "1000,1001,1002".
  auto ports = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += (i ? "," : "") + std::to_string(1000 + i);
    return s;
  };
  auto ok = parse("{name: a, type: socks, port: '" + ports(28) + "'}");
  ASSERT_TRUE(ok);
  EXPECT_EQ(entries::SplitAddresses((*ok)->RawAddress()).size(), 28u);
  // Each piece counts as a range of its own and neighbours are not merged, so 1000 to 1028 written
  // singly is one too many.
  auto tooMany = parse("{name: a, type: socks, port: '" + ports(29) + "'}");
  ASSERT_FALSE(tooMany);
  EXPECT_EQ(tooMany.error().Text(), "intRanges error, too many ranges to use, maximum support 28 ranges");
  // The error also keeps its kind, so callers can test for it without comparing text.
  EXPECT_TRUE(tooMany.error().Is(utils::ErrIntRanges()));
}

TEST(ParseListener, SameSettings) {
  auto config = [](const std::string& entry) {
    auto l = parse(entry);
    EXPECT_TRUE(l) << l.error().Text();
    return (*l)->Config();
  };
  auto base = config("{name: a, type: mixed, listen: 0.0.0.0, port: 7890}");
  EXPECT_EQ(base->Name(), "a");
  struct tc {
    std::string entry;
    bool equal;
  };
  // Writing out udp: true changes nothing because it is the preset, and unknown keys are ignored.
  // An empty users list is not the same as none.
  const std::vector<tc> cases = {
      {"{name: a, type: mixed, port: 7890}", true},  // the listen default is written back before comparing
      {"{name: a, type: mixed, port: 7890, unknown-key: 1}", true},
      {"{name: a, type: mixed, port: 7890, udp: true}", true},
      {"{name: a, type: mixed, port: '7890/'}", false},  // compared as written
      {"{name: a, type: mixed, port: 7890, proxy: DIRECT}", false},
      {"{name: a, type: mixed, port: 7890, users: []}", false},
      {"{name: b, type: mixed, port: 7890}", false},
      {"{name: a, type: socks, port: 7890}", false},  // another kind never holds the same settings
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(base->Equal(*config(c.entry)), c.equal);
  }
  auto users = "{name: a, type: http, users: [{username: u, password: p}]}";
  // Parsed twice to get two separate records, so equality has to come from the users' contents.
  EXPECT_TRUE(config(users)->Equal(*config(users)));
  EXPECT_FALSE(config(users)->Equal(*config("{name: a, type: http, users: [{username: u, password: q}]}")));
  // The difference matters because GetAuthStore picks another store for each, as the UserStores
  // test shows.
  EXPECT_FALSE(config("{name: a, type: http}")->Equal(*config("{name: a, type: http, users: []}")));
  EXPECT_FALSE(config("{name: t, type: tun, mtu: 1400}")->Equal(*config("{name: t, type: tun, mtu: 1500}")));
}

TEST(ParseListener, UserStores) {
  // No list at all means the shared default store, while an empty list chooses the nil store and
  // so overrides the default.
  EXPECT_EQ(entries::GetAuthStore(std::nullopt), DefaultAuthStore());
  EXPECT_EQ(entries::GetAuthStore(std::vector<entries::AuthUser>{}), NilAuthStore());
  auto s = entries::GetAuthStore(std::vector<entries::AuthUser>{{"u", "one"}, {"v", "x"}, {"u", "two"}});
  ASSERT_TRUE(s->Authenticator());
  EXPECT_TRUE(s->Authenticator()->Verify("u", "two")) << "a later entry for a name wins";
  EXPECT_FALSE(s->Authenticator()->Verify("u", "one"));
  // The list of names keeps every entry in the order given, the repeated u included, although only
  // its last password verifies.
  EXPECT_EQ(s->Authenticator()->Users(), (std::vector<std::string>{"u", "v", "u"}));
}

}  // namespace
}  // namespace korvel::listener
