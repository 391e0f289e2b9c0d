// The inbound steps of the configuration parse: TUN, listeners, tunnels, sniffer and users, each fed from a
// document decoded over the defaults where the document's form matters.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "korvel/common/base/runtime.h"
#include "korvel/common/structure/yaml.h"
#include "korvel/component/auth/auth.h"
#include "korvel/component/sniffer/config.h"
#include "korvel/config/dns.h"
#include "korvel/config/inbound.h"
#include "korvel/config/raw.h"
#include "korvel/constant/iface/tunnel.h"
#include "korvel/listener/config/tun.h"
#include "korvel/listener/config/tunnel.h"
#include "korvel/log/log.h"

namespace korvel::config {
namespace {

// Blocks the calling thread until the coroutine has run on the runtime strand, then returns its
// value or rethrows what it threw. Call it from a test thread only: on the strand itself the wait
// would hold up the very coroutine it waits for.
template <class T>
T runAwaited(boost::asio::awaitable<T> t) {
  return boost::asio::co_spawn(runtime::Strand(), std::move(t), boost::asio::use_future).get();
}

// Turns a decode error into an exception, which gtest reports as a failure with the decoder's
// text. Tests about refused documents therefore call UnmarshalRawConfig themselves and look at the
// result.
RawConfig document(const std::string& yaml) {
  auto raw = UnmarshalRawConfig(yaml);
  if (!raw) throw std::runtime_error(raw.error().Text());
  return std::move(*raw);
}

// The TUN record as the pipeline builds it: the document, its dns block, then the tun block.
listener::Tun tunOf(const std::string& yaml) {
  auto raw = document(yaml);
  auto dns = runAwaited(parseDNS(raw, {}));
  if (!dns) throw std::runtime_error(dns.error().Text());
  listener::Tun tun;
  // An empty document is expected to give MTU 0, so a parseTun that only filled in the keys
  // written would leave this 1 behind and fail the defaults test.
  tun.MTU = 1;  // overwritten whole
  parseTun(raw.Tun, tun, *dns);
  return tun;
}

// Joins with commas and no trailing one: an empty list gives "", one prefix its bare text.
// Comparing with a single prefix thus also checks that the list holds exactly one.
std::string prefixes(const std::vector<Prefix>& l) {
  std::string out;
  for (const auto& p : l) out += (out.empty() ? "" : ",") + p.String();
  return out;
}

TEST(Tun, AddressIsTheFakeIPRangeAddressWithLength30InEveryMode) {
  struct tc {
    const char* yaml;
    const char* inet4;
  };
  const std::vector<tc> cases = {
      {"", "198.18.0.1/30"},
      {"dns: {enhanced-mode: fake-ip}", "198.18.0.1/30"},
      // Not masked to the /30 network: the range's own address.
      {"dns: {enhanced-mode: redir-host, fake-ip-range: 10.20.30.41/8}", "10.20.30.41/30"},
      {"dns: {enhanced-mode: fake-ip, fake-ip-range: 28.0.0.1/8}", "28.0.0.1/30"},
      {"dns: {enhanced-mode: normal, fake-ip-range: 172.19.0.1/16}", "172.19.0.1/30"},
      // No range at all outside fake-ip mode: the default range's address.
      {"dns: {enhanced-mode: redir-host, fake-ip-range: ''}", "198.18.0.1/30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    EXPECT_EQ(prefixes(tunOf(c.yaml).Inet4Address), c.inet4);
  }
}

// The empty document fixes the defaults first, so that the second half can pick values that differ
// from them: auto-route and recvmsgx go from true to false, the stack from GVisor to System. Had
// the parse dropped one of these keys, its default would show.
TEST(Tun, EveryKeyOfTheBlockIsCarriedOver) {
  auto defaults = tunOf("");
  EXPECT_FALSE(defaults.Enable);
  EXPECT_EQ(defaults.Stack, constant::TUNStack::GVisor);
  EXPECT_EQ(defaults.DNSHijack, std::vector<std::string>{"0.0.0.0:53"});
  EXPECT_TRUE(defaults.AutoRoute && defaults.AutoDetectInterface && defaults.RecvMsgX);
  EXPECT_EQ(defaults.MTU, 0u);
  EXPECT_EQ(prefixes(defaults.Inet6Address), "fdfe:dcba:9876::1/126");

  auto t = tunOf(R"(tun:
  enable: true
  device: utun9
  stack: SYSTEM
  dns-hijack: [any:53, tcp://any:53]
  auto-route: false
  mtu: 1400
  gso: true
  gso-max-size: 65536
  inet6-address: [fd00::1/126]
  iproute2-table-index: 2022
  auto-redirect-output-mark: 8888
  loopback-address: [10.7.0.1]
  strict-route: true
  route-address: [10.0.0.0/8]
  route-exclude-address-set: [cn]
  include-uid: [1000]
  exclude-src-port: [53]
  exclude-dst-port-range: ["8000:9000"]
  include-android-user: [0, 10]
  exclude-mac-address: ["aa:bb:cc:dd:ee:ff"]
  udp-timeout: 300
  file-descriptor: 3
  inet6-route-exclude-address: ["fc00::/7"]
  recvmsgx: false
  sendmsgx: true
)");
  EXPECT_TRUE(t.Enable);
  EXPECT_EQ(t.Device, "utun9");
  EXPECT_EQ(t.Stack, constant::TUNStack::System);
  EXPECT_EQ(t.DNSHijack, (std::vector<std::string>{"any:53", "tcp://any:53"}));
  EXPECT_FALSE(t.AutoRoute);
  // The block has no key for this one, so the default must survive beside the keys that are
  // written.
  EXPECT_TRUE(t.AutoDetectInterface);
  EXPECT_EQ(t.MTU, 1400u);
  EXPECT_TRUE(t.GSO);
  EXPECT_EQ(t.GSOMaxSize, 65536u);
  EXPECT_EQ(prefixes(t.Inet4Address), "198.18.0.1/30");
  EXPECT_EQ(prefixes(t.Inet6Address), "fd00::1/126");
  EXPECT_EQ(t.IPRoute2TableIndex, 2022);
  EXPECT_EQ(t.AutoRedirectOutputMark, 8888u);
  ASSERT_EQ(t.LoopbackAddress.size(), 1u);
  EXPECT_EQ(t.LoopbackAddress[0].String(), "10.7.0.1");
  EXPECT_TRUE(t.StrictRoute);
  EXPECT_EQ(prefixes(t.RouteAddress), "10.0.0.0/8");
  EXPECT_EQ(t.RouteExcludeAddressSet, std::vector<std::string>{"cn"});
  EXPECT_EQ(t.IncludeUID, std::vector<uint32_t>{1000});
  EXPECT_EQ(t.ExcludeSrcPort, std::vector<uint16_t>{53});
  EXPECT_EQ(t.ExcludeDstPortRange, std::vector<std::string>{"8000:9000"});
  EXPECT_EQ(t.IncludeAndroidUser, (std::vector<int64_t>{0, 10}));
  EXPECT_EQ(t.ExcludeMACAddress, std::vector<std::string>{"aa:bb:cc:dd:ee:ff"});
  EXPECT_EQ(t.UDPTimeout, 300);
  EXPECT_EQ(t.FileDescriptor, 3);
  EXPECT_EQ(prefixes(t.Inet6RouteExcludeAddress), "fc00::/7");
  EXPECT_FALSE(t.RecvMsgX);
  EXPECT_TRUE(t.SendMsgX);
}

// Gives the entries of a YAML list in the form RawConfig.Listeners holds them. The text must be a
// list. Elements are copied out because the decoded value ends with this function.
std::vector<structure::Value> entries(const std::string& yaml) {
  auto v = structure::FromYAML(YAML::Load(yaml));
  std::vector<structure::Value> out;
  for (const auto& e : v->AsList()) out.push_back(e);
  return out;
}

// A repeated name is refused by that name, while an entry that cannot be built is refused by its
// position. Both refuse the whole list: the good entries beside a bad one are not returned.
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

// Null proxies are enough, as only the presence of the name in the map counts. An empty proxy name
// passes though the map has no such key.
TEST(Tunnels, ProxyMustBeKnown) {
  ProxyMap proxies{{"DIRECT", nullptr}, {"via", nullptr}};
  std::vector<listener::Tunnel> ok = {{{"tcp"}, "127.0.0.1:1", "a:1", ""}, {{"udp"}, "127.0.0.1:2", "b:2", "via"}};
  auto got = parseTunnels(ok, proxies);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, ok);

  auto bad = ok;
  bad.push_back({{"tcp"}, "127.0.0.1:3", "c:3", "gone"});
  // A second unknown proxy after the first: the refusal must name gone, the earlier in the list.
  bad.push_back({{"tcp"}, "127.0.0.1:4", "d:4", "also-gone"});
  auto refused = parseTunnels(bad, proxies);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "tunnel proxy gone not found");
}

// A tunnel is written either as a comma-separated line or as a map, and both decode to the same
// record. In the line, blanks around each piece are trimmed, "tcp/udp" becomes two networks, and a
// missing fourth piece leaves the proxy empty.
TEST(Tunnels, BothWrittenFormsThroughTheDocument) {
  auto raw = document(R"(tunnels:
  - tcp/udp, 127.0.0.1:53 ,8.8.8.8:53 , DIRECT
  - udp,127.0.0.1:5353,1.1.1.1:53
  - {network: [tcp], address: "127.0.0.1:8080", target: "example.com:80", proxy: via}
)");
  std::vector<listener::Tunnel> want = {{{"tcp", "udp"}, "127.0.0.1:53", "8.8.8.8:53", "DIRECT"},
                                        {{"udp"}, "127.0.0.1:5353", "1.1.1.1:53", ""},
                                        {{"tcp"}, "127.0.0.1:8080", "example.com:80", "via"}};
  EXPECT_EQ(raw.Tunnels, want);
  auto got = parseTunnels(raw.Tunnels, ProxyMap{{"DIRECT", nullptr}, {"via", nullptr}});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, want);

  struct tc {
    const char* line;
    const char* err;  // the tail of the decode error
  };
  // A line needs three or four pieces, so two and five are refused. "tcp / udp" splits into "tcp "
  // and " udp", and the expected text keeps the blank after tcp. An address or target without a
  // port is refused as well.
  const std::vector<tc> refused = {
      {"tcp,127.0.0.1:53", "invalid tunnel config tcp,127.0.0.1:53"},
      {"tcp,a:1,b:2,p,extra", "invalid tunnel config tcp,a:1,b:2,p,extra"},
      // Pieces around "/" are not trimmed.
      {"tcp / udp,127.0.0.1:53,8.8.8.8:53", "invalid tunnel network tcp "},
      {"tcp/icmp,127.0.0.1:53,8.8.8.8:53", "invalid tunnel network icmp"},
      {"tcp,127.0.0.1:53,8.8.8.8", "invalid tunnel target or address 8.8.8.8"},
      {"tcp,localhost,8.8.8.8:53", "invalid tunnel target or address localhost"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.line);
    // The line is quoted because in a YAML flow list its bare commas would split it into several
    // entries.
    auto bad = UnmarshalRawConfig(std::string("tunnels: [\"") + c.line + "\"]");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().Text().ends_with(c.err)) << bad.error().Text();
  }
}

// "TLS:true:443 HTTP:false:80/8080-8090": each configured kind in order, its override flag and ports.
std::string sniffers(const sniffer::Config& c) {
  std::string out;
  // Kinds come in the container's order, not the document's: a row below writes QUIC before TLS
  // and expects TLS first. A kind without ports prints "*".
  for (const auto& [kind, sc] : c.Sniffers) {
    if (!out.empty()) out += ' ';
    out += std::string(sniffer::String(kind)) + ":" + (sc.OverrideDest ? "true" : "false") + ":" + sc.Ports.String();
  }
  return out;
}

// A document that does not decode throws in document(), while a refusal by parseSniffer comes back
// in the Result. The errors the tests compare are therefore those of the sniffer step alone.
Result<sniffer::Config> snifferOf(const std::string& yaml) {
  auto raw = document(yaml);
  return runAwaited(parseSniffer({}, raw.Sniffer));
}

// A kind's own override-destination wins over the block's: with false on the block and true on
// TLS, TLS gives true and QUIC false. In the older form one port-whitelist serves each kind
// listed. 70000 is refused as a port above 65535.
TEST(Sniffer, KindsPortsAndOverride) {
  struct tc {
    const char* yaml;
    std::string want;  // sniffers(...) or, after "error: ", the exact error text
  };
  const std::vector<tc> cases = {
      {"", ""},
      // A sniff entry without override-destination takes the block's (true by default); any case names a kind.
      {"sniffer: {sniff: {tls: {ports: [443, 8443]}, Http: {ports: ['80', 8080-8090], override-destination: false}}}",
       "TLS:true:443/8443 HTTP:false:80/8080-8090"},
      {"sniffer: {override-destination: false, sniff: {QUIC: {}, TLS: {override-destination: true}}}",
       "TLS:true:* QUIC:false:*"},
      {"sniffer: {sniff: {ssh: {ports: [22]}}}", "error: not find the sniffer[ssh]"},
      {"sniffer: {sniff: {tls: {ports: [70000]}}}", "error: invalid range: 70000"},
      {"sniffer: {sniff: {tls: {ports: [1-2-3]}}}", "error: invalid range: 1-2-3"},
      // With sniff entries the older list and its whitelist are not read at all.
      {"sniffer: {sniff: {tls: {}}, sniffing: [ssh], port-whitelist: [bad]}", "TLS:true:*"},
      {"sniffer: {sniffing: [tls, QUIC], port-whitelist: [443], override-destination: false}",
       "TLS:false:443 QUIC:false:443"},
      {"sniffer: {sniffing: [tls, ftp]}", "error: not find the sniffer[ftp]"},
      {"sniffer: {sniffing: [tls], port-whitelist: [x]}", "error: invalid range: x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto got = snifferOf(c.yaml);
    if (c.want.starts_with("error: ")) {
      ASSERT_FALSE(got);
      // The marker "error: " is seven characters long, so substr(7) leaves just the message.
      EXPECT_EQ(got.error().Text(), c.want.substr(7));
    } else {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(sniffers(*got), c.want);
    }
  }
}

TEST(Sniffer, SwitchesAndMatcherLists) {
  auto defaults = snifferOf("");
  ASSERT_TRUE(defaults) << defaults.error().Text();
  EXPECT_FALSE(defaults->Enable);
  EXPECT_TRUE(defaults->ForceDnsMapping);
  EXPECT_TRUE(defaults->ParsePureIp);
  EXPECT_TRUE(defaults->ForceDomain.empty() && defaults->SkipSrcAddress.empty() &&
              defaults->SkipDstAddress.empty() && defaults->SkipDomain.empty());

  auto c = snifferOf(R"(sniffer:
  enable: true
  force-dns-mapping: false
  parse-pure-ip: false
  force-domain: [+.example.com]
  skip-src-address: [192.168.0.0/16]
  skip-dst-address: [10.0.0.0/8, 172.16.0.0/12]
  skip-domain: [apple.com]
)");
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_TRUE(c->Enable);
  EXPECT_FALSE(c->ForceDnsMapping);
  EXPECT_FALSE(c->ParsePureIp);
  ASSERT_EQ(c->ForceDomain.size(), 1u);
  EXPECT_TRUE(c->ForceDomain[0]->MatchDomain("a.example.com"));
  EXPECT_FALSE(c->ForceDomain[0]->MatchDomain("example.org"));
  ASSERT_EQ(c->SkipSrcAddress.size(), 1u);
  EXPECT_TRUE(c->SkipSrcAddress[0]->MatchIp(*IP::Parse("192.168.3.4")));
  EXPECT_FALSE(c->SkipSrcAddress[0]->MatchIp(*IP::Parse("10.0.0.1")));
  ASSERT_EQ(c->SkipDstAddress.size(), 1u);
  EXPECT_TRUE(c->SkipDstAddress[0]->MatchIp(*IP::Parse("172.20.0.1")));
  ASSERT_EQ(c->SkipDomain.size(), 1u);
  EXPECT_TRUE(c->SkipDomain[0]->MatchDomain("apple.com"));
  EXPECT_FALSE(c->SkipDomain[0]->MatchDomain("www.apple.com"));

  // Each list names itself in front of the shared parser's error.
  struct tc {
    const char* yaml;
    const char* err;
  };
  const std::vector<tc> refused = {
      {"sniffer: {force-domain: ['rule-set:a']}", "error in force-domain, error:not found rule-set: a"},
      {"sniffer: {skip-src-address: ['rule-set:b']}", "error in skip-src-address, error:not found rule-set: b"},
      {"sniffer: {skip-dst-address: ['rule-set:c']}", "error in skip-dst-address, error:not found rule-set: c"},
      {"sniffer: {skip-domain: ['rule-set:d']}", "error in skip-domain, error:not found rule-set: d"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.yaml);
    auto got = snifferOf(r.yaml);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), r.err);
  }
  // 300 does not fit an address octet. Only the start is compared, since the rest is the wording
  // of the address parser.
  auto badPrefix = snifferOf("sniffer: {skip-src-address: [300.0.0.0/8]}");
  ASSERT_FALSE(badPrefix);
  EXPECT_TRUE(badPrefix.error().Text().starts_with("error in skip-src-address, error:")) << badPrefix.error().Text();
}

TEST(Sniffer, OlderListWarnsOnlyWhenItIsRead) {
  // Counts the deprecation events of one parse. The subscription must exist before the parse
  // starts, or its events would be missed, and it is ended before returning so that each call
  // counts its own.
  auto warnings = [](const std::string& yaml) {
    auto sub = log::Subscribe();
    auto got = snifferOf(yaml);
    EXPECT_TRUE(got) << got.error().Text();
    int n = 0;
    while (auto e = sub->TryRecv()) n += e->Payload == "Deprecated: Use Sniff instead";
    log::UnSubscribe(sub);
    return n;
  };
  EXPECT_EQ(warnings("sniffer: {enable: true, sniffing: [tls]}"), 1);
  // The older list is still parsed with the sniffer off, as the table above shows without an
  // enable key; only the warning depends on enable.
  EXPECT_EQ(warnings("sniffer: {enable: false, sniffing: [tls]}"), 0);
  EXPECT_EQ(warnings("sniffer: {enable: true, sniffing: [tls], sniff: {http: {}}}"), 0);
}

// Five texts give four users in their written order: "u:p:q" keeps "p:q" as its password, and
// "nocolon" disappears without an error. An empty part on either side of the colon is kept as an
// empty string.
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
