// The TUN settings record (what counts as the same device) and the `tunnels` entry's two written forms.
#include <gtest/gtest.h>

#include "korvel/common/structure/yaml.h"
#include "korvel/listener/config/tun.h"
#include "korvel/listener/config/tunnel.h"

namespace korvel::listener {
namespace {

// Dereferences each parse result without a check, so pass only well-formed prefixes: a bad literal
// is a mistake in the test itself, not a case it can report.
std::vector<Prefix> prefixes(std::initializer_list<const char*> l) {
  std::vector<Prefix> out;
  for (auto* s : l) out.push_back(*Prefix::Parse(s));
  return out;
}

// Each case makes two different edits to a pair of records that start out the same, sorts both and
// states whether they still count as the same device.
TEST(TunRecord, EqualAfterSortIgnoresOnlyWhatDoesNotChangeTheDevice) {
  struct tc {
    const char* name;
    std::function<void(Tun&)> a, b;
    bool equal;
  };
  // Sorting evens out order but does not drop repeats, so "any:53" twice differs from "any:53"
  // once. Excluded ports take no part in the comparison: 53 with a source range equals 80 and 443.
  // Text is compared by exact case, and a prefix by its length as well as its address.
  const std::vector<tc> cases = {
      {"hijack order", [](Tun& t) { t.DNSHijack = {"any:53", "tcp://any:53"}; },
       [](Tun& t) { t.DNSHijack = {"tcp://any:53", "any:53"}; }, true},
      {"route order", [](Tun& t) { t.RouteAddress = prefixes({"10.0.0.0/8", "1.0.0.0/8"}); },
       [](Tun& t) { t.RouteAddress = prefixes({"1.0.0.0/8", "10.0.0.0/8"}); }, true},
      {"loopback order", [](Tun& t) { t.LoopbackAddress = {*IP::Parse("10.0.0.1"), *IP::Parse("10.0.0.2")}; },
       [](Tun& t) { t.LoopbackAddress = {*IP::Parse("10.0.0.2"), *IP::Parse("10.0.0.1")}; }, false},
      {"hijack repeated", [](Tun& t) { t.DNSHijack = {"any:53", "any:53"}; },
       [](Tun& t) { t.DNSHijack = {"any:53"}; }, false},
      {"port exclusions only", [](Tun& t) { t.ExcludeDstPort = {53}; t.ExcludeSrcPortRange = {"1000-2000"}; },
       [](Tun& t) { t.ExcludeDstPort = {80, 443}; }, true},
      {"device case", [](Tun& t) { t.Device = "utun"; }, [](Tun& t) { t.Device = "UTUN"; }, false},
      {"mtu", [](Tun& t) { t.MTU = 1500; }, [](Tun& t) { t.MTU = 9000; }, false},
      {"prefix length", [](Tun& t) { t.Inet4Address = prefixes({"198.18.0.1/30"}); },
       [](Tun& t) { t.Inet4Address = prefixes({"198.18.0.1/16"}); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tun a, b;
    a.Enable = b.Enable = true;
    c.a(a);
    c.b(b);
    // The order cases rest on this step: both sides must be in one common order before they are
    // compared.
    a.Sort();
    b.Sort();
    EXPECT_EQ(a.Equal(b), c.equal);
    // Asked the other way round too, so that a check looking at only one side's members would show
    // up.
    EXPECT_EQ(b.Equal(a), c.equal);
  }
}

TEST(TunRecord, SortPutsIPv4BeforeIPv6ThenShorterPrefixes) {
  Tun t;
  t.RouteAddress = prefixes({"fd00::/8", "10.0.0.0/16", "10.0.0.0/8", "1.2.3.0/24"});
  t.IncludeUID = {30, 4, 1000};
  t.LoopbackAddress = {*IP::Parse("10.0.0.9"), *IP::Parse("10.0.0.1")};
  t.Sort();
  EXPECT_EQ(t.RouteAddress, prefixes({"1.2.3.0/24", "10.0.0.0/8", "10.0.0.0/16", "fd00::/8"}));
  // Ordered as numbers; ordered as text, 1000 would come first.
  EXPECT_EQ(t.IncludeUID, (std::vector<uint32_t>{4, 30, 1000}));
  // This is why the "loopback order" case above expects two different devices.
  EXPECT_EQ(t.LoopbackAddress[0], *IP::Parse("10.0.0.9")) << "loopback addresses keep their order";
}

TEST(TunRecord, JSONLeavesOutEmptyOptionalFields) {
  Tun t;
  t.Enable = true;
  t.Stack = constant::TUNStack::System;
  t.MTU = 1400;
  t.Inet4Address = prefixes({"198.18.0.1/30"});
  auto o = ToJSON(t).as_object();
  EXPECT_EQ(o.at("enable"), true);
  EXPECT_EQ(o.at("stack"), "System");
  EXPECT_EQ(o.at("mtu"), 1400);
  EXPECT_EQ(o.at("inet4-address").as_array().at(0), "198.18.0.1/30");
  // Kept when empty: device, dns-hijack, file-descriptor; left out: gso, inet6-address, udp-timeout.
  EXPECT_TRUE(o.contains("device") && o.contains("dns-hijack") && o.contains("file-descriptor"));
  EXPECT_FALSE(o.contains("gso") || o.contains("inet6-address") || o.contains("udp-timeout"));
}

TEST(TunnelEntry, OneLineAndMapForms) {
  static const structure::DecoderSettings settings{"yaml", true, &structure::DefaultKeyRewriter()};
  structure::Decoder dec(settings);
  auto decode = [&](const std::string& yaml, Tunnel& t) {
    return dec.Decode(*structure::FromYAML(YAML::Load(yaml)), &t);
  };
  struct tc {
    std::string yaml;
    std::string err;  // a part of the error text; empty when it decodes
    Tunnel want;
  };
  const std::vector<tc> cases = {
      {"tcp/udp, 127.0.0.1:5353 ,8.8.8.8:53, dns out", "", {{"tcp", "udp"}, "127.0.0.1:5353", "8.8.8.8:53", "dns out"}},
      {"udp,:6553,example.com:53", "", {{"udp"}, ":6553", "example.com:53", ""}},
      {"tcp,127.0.0.1:80", "invalid tunnel config tcp,127.0.0.1:80", {}},
      {"tcp,a:1,b:2,p,extra", "invalid tunnel config", {}},
      // The failing piece is named; pieces around "/" keep their blanks.
      {"tcp/sctp,127.0.0.1:80,1.1.1.1:80", "invalid tunnel network sctp", {}},
      {"tcp/ udp,127.0.0.1:80,1.1.1.1:80", "invalid tunnel network  udp", {}},
      {"TCP,127.0.0.1:80,1.1.1.1:80", "invalid tunnel network TCP", {}},
      {"tcp,127.0.0.1,1.1.1.1:80", "invalid tunnel target or address 127.0.0.1", {}},
      // The map form is taken as written, unchecked.
      {"{network: [TCP, quic], address: x, target: y}", "", {{"TCP", "quic"}, "x", "y", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    // A new record for each case, so nothing decoded earlier can satisfy the comparison.
    Tunnel t;
    auto e = decode(c.yaml, t);
    if (c.err.empty()) {
      ASSERT_FALSE(e) << e.Text();
      EXPECT_EQ(t, c.want);
    } else {
      ASSERT_TRUE(e);
      // Only a part has to match, so the table can leave out the rest of the message.
      EXPECT_NE(e.Text().find(c.err), std::string::npos) << e.Text();
    }
  }
}

}  // namespace
}  // namespace korvel::listener
