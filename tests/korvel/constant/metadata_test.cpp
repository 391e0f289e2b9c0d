/*
 * Checks the connection record: its JSON form, the address texts built from it, and the setters
 * that fill in a destination. Host and DstIP can both describe the destination, and much of what
 * is tested is which of them wins, which is cleared and which is kept. Several tests change one
 * record step by step, so their expectations hold only in the order written. 4-in-6 addresses are
 * stored as given when assigned directly, and are unmapped by the setters and by the functions
 * that build an address with a port.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "korvel/constant/metadata.h"

namespace korvel::constant {
namespace {

// Takes the parse result unchecked, so pass only literals that parse.
IP ip(const char* s) { return IP::Parse(s).value(); }

TEST(Metadata, JSONOfNewRecord) {
  Metadata m;
  // Comparing the whole text fixes the key order and the form of unset fields: ports are strings,
  // uid and dscp are numbers, invalid addresses are empty strings and unset country lists are
  // null.
  EXPECT_EQ(boost::json::serialize(m.MarshalJSON()),
            R"({"network":"tcp","type":"HTTP","sourceIP":"","destinationIP":"","sourceGeoIP":null,)"
            R"("destinationGeoIP":null,"sourceIPASN":"","destinationIPASN":"","sourcePort":"0",)"
            R"("destinationPort":"0","inboundIP":"","inboundPort":"0","inboundName":"","inboundUser":"",)"
            R"("host":"","dnsMode":"normal","uid":0,"process":"","processPath":"","specialProxy":"",)"
            R"("specialRules":"","dscp":0,"sniffHost":""})");
}

TEST(Metadata, JSONOfFilledRecord) {
  Metadata m;
  m.NetWork = NetWork::UDP;
  m.Type = Type::TUN;
  // JSON shows the mapped form as stored, unlike SourceAddrPort, which unmaps it.
  m.SrcIP = ip("::ffff:10.0.0.2");
  m.DstIP = ip("fe80::1%eth0");
  // A list that is set but empty must come out as [], which keeps it apart from the null of an
  // unset one.
  m.SrcGeoIP = std::vector<std::string>{};
  m.DstGeoIP = std::vector<std::string>{"CN", "LAN"};
  m.SrcPort = 50000;
  m.DstPort = 443;
  m.DNSMode = DNSMode::FakeIP;
  m.Uid = 1000;
  m.DSCP = 46;
  m.RemoteDst = "never written";
  m.RawDstAddr = HostPort(ip("1.1.1.1"), 53);
  auto o = m.MarshalJSON();
  EXPECT_EQ(o.at("network"), "udp");
  EXPECT_EQ(o.at("type"), "Tun");
  EXPECT_EQ(o.at("sourceIP"), "::ffff:10.0.0.2");
  EXPECT_EQ(o.at("destinationIP"), "fe80::1%eth0");
  EXPECT_EQ(boost::json::serialize(o.at("sourceGeoIP")), "[]");
  EXPECT_EQ(boost::json::serialize(o.at("destinationGeoIP")), R"(["CN","LAN"])");
  EXPECT_EQ(o.at("sourcePort"), "50000");
  EXPECT_EQ(o.at("destinationPort"), "443");
  EXPECT_EQ(o.at("dnsMode"), "fake-ip");
  EXPECT_EQ(o.at("uid").to_number<int64_t>(), 1000);
  EXPECT_EQ(o.at("dscp").to_number<int64_t>(), 46);
  // 23 is also the number of keys in the new record's text, so setting RemoteDst and RawDstAddr
  // has added none.
  EXPECT_EQ(o.size(), 23u);
}

TEST(Metadata, AddressTexts) {
  Metadata m;
  // The two sides name a missing address differently: the destination prints "<nil>" and the
  // source prints "invalid IP". With neither host nor address, the destination type still counts
  // as a domain name.
  EXPECT_EQ(m.String(), "<nil>");
  EXPECT_EQ(m.RemoteAddress(), "<nil>:0");
  EXPECT_EQ(m.SourceAddress(), "invalid IP:0");
  EXPECT_FALSE(m.Valid());
  EXPECT_EQ(m.AddrType(), AddrType::DomainName);

  m.Host = "example.com";
  m.DstPort = 80;
  EXPECT_EQ(m.RemoteAddress(), "example.com:80");
  m.DstIP = ip("1.2.3.4");
  EXPECT_EQ(m.AddrType(), AddrType::DomainName);  // host wins over the address

  m.Host.clear();
  EXPECT_EQ(m.AddrType(), AddrType::IPv4);
  m.DstIP = ip("2001:db8::1");
  m.DstPort = 443;
  // An IPv6 address is put in brackets so that its colons stay apart from the port's; a zone stays
  // inside them.
  EXPECT_EQ(m.RemoteAddress(), "[2001:db8::1]:443");
  EXPECT_EQ(m.AddrType(), AddrType::IPv6);
  m.DstIP = ip("fe80::1%eth0");
  EXPECT_EQ(m.RemoteAddress(), "[fe80::1%eth0]:443");

  m.SrcIP = ip("::ffff:192.168.1.2");
  m.SrcPort = 5000;
  EXPECT_EQ(m.SourceAddrPort().String(), "192.168.1.2:5000");
  EXPECT_TRUE(m.SourceValid());
  // A source needs both an address and a nonzero port to count as valid.
  m.SrcPort = 0;
  EXPECT_FALSE(m.SourceValid());

  m.Host = "a.example";
  EXPECT_EQ(m.RuleHost(), "a.example");
  // The sniffed host takes precedence for rules, and Host itself is left alone.
  m.SniffHost = "b.example";
  EXPECT_EQ(m.RuleHost(), "b.example");
}

TEST(Metadata, UDPAddr) {
  Metadata m;
  m.DstIP = ip("::ffff:8.8.8.8");
  m.DstPort = 53;
  // An address comes back only when the network is UDP and DstIP is valid, so the result must be
  // tested before use. Here the network still has its default, tcp.
  EXPECT_FALSE(m.UDPAddr());  // tcp
  m.NetWork = NetWork::UDP;
  ASSERT_TRUE(m.UDPAddr());
  EXPECT_EQ(m.UDPAddr()->String(), "8.8.8.8:53");
  m.DstIP = IP();
  EXPECT_FALSE(m.UDPAddr());
}

TEST(Metadata, SourceDetail) {
  Metadata m;
  m.SrcIP = ip("10.0.0.1");
  m.SrcPort = 1234;
  EXPECT_EQ(m.SourceDetail(), "10.0.0.1:1234");
  m.Process = "curl";
  EXPECT_EQ(m.SourceDetail(), "10.0.0.1:1234(curl)");
  // Uid 0 counts as unset: the texts above have no uid part although the field holds 0.
  m.Uid = 1000;
  EXPECT_EQ(m.SourceDetail(), "10.0.0.1:1234(curl, uid=1000)");
  m.Process.clear();
  EXPECT_EQ(m.SourceDetail(), "10.0.0.1:1234(uid=1000)");
  // For this type the fixed name replaces the whole text, although the address and the uid are
  // still set.
  m.Type = Type::INNER;
  EXPECT_EQ(m.SourceDetail(), "korvel");
}

TEST(Metadata, SetRemoteAddress) {
  struct Case {
    const char* in;
    const char* dstIP;  // "" when absent
    const char* host;
    uint16_t port;
  };
  // A port text that is no number from 0 to 65535 gives port 0 without an error: 99999 is too
  // large, "+80" has a sign and the text after "example.com:" is empty. Leading zeros are
  // accepted, so 065535 is 65535.
  const Case cases[] = {
      {"1.2.3.4:99999", "1.2.3.4", "", 0},
      {"[::ffff:1.2.3.4]:53", "1.2.3.4", "", 53},
      {"[fe80::1%eth0]:8080", "fe80::1%eth0", "", 8080},
      {"example.com:443", "", "example.com", 443},
      {"example.com:", "", "example.com", 0},
      {"example.com:+80", "", "example.com", 0},
      {"example.com:065535", "", "example.com", 65535},
  };
  for (const auto& c : cases) {
    Metadata m;
    // Both fields start out filled because a successful call must replace both: an address clears
    // Host and a name clears DstIP.
    m.Host = "old.example";
    m.DstIP = ip("9.9.9.9");
    ASSERT_FALSE(m.SetRemoteAddress(c.in)) << c.in;
    EXPECT_EQ(m.DstIP.IsValid() ? m.DstIP.String() : "", c.dstIP) << c.in;
    EXPECT_EQ(m.DstIP.IsValid() && m.DstIP.Is4In6(), false) << c.in;
    EXPECT_EQ(m.Host, c.host) << c.in;
    EXPECT_EQ(m.DstPort, c.port) << c.in;
  }
}

TEST(Metadata, SetRemoteAddressFailureLeavesRecord) {
  // These texts cannot be split into host and port. That has to be found out before any field is
  // written, so that a failed call leaves the old destination whole.
  const std::pair<const char*, const char*> cases[] = {
      {"example.com", "address example.com: missing port in address"},
      {"1:2:3", "address 1:2:3: too many colons in address"},
      {"[::1:80", "address [::1:80: missing ']' in address"},
  };
  for (const auto& [in, text] : cases) {
    Metadata m;
    m.Host = "keep.example";
    m.DstIP = ip("9.9.9.9");
    m.DstPort = 7;
    auto err = m.SetRemoteAddress(in);
    ASSERT_TRUE(err) << in;
    EXPECT_EQ(err.Text(), text);
    EXPECT_EQ(m.Host, "keep.example");
    EXPECT_EQ(m.DstIP, ip("9.9.9.9"));
    EXPECT_EQ(m.DstPort, 7);
  }
}

TEST(Metadata, SetRemoteAddr) {
  // One record goes through all the calls, so what a call leaves in place shows up in the checks
  // after it.
  Metadata m;
  m.Host = "keep.example";
  EXPECT_FALSE(m.SetRemoteAddr(HostPort()));  // no address: nothing changes
  EXPECT_EQ(m.Host, "keep.example");
  EXPECT_EQ(m.DstPort, 0);

  // An IP with a port sets the address and keeps Host.
  EXPECT_FALSE(m.SetRemoteAddr(HostPort(ip("::ffff:5.6.7.8"), 8443)));
  EXPECT_EQ(m.DstIP, ip("5.6.7.8"));
  EXPECT_EQ(m.DstPort, 8443);
  EXPECT_EQ(m.Host, "keep.example");

  // A name with a port sets Host and keeps the address.
  EXPECT_FALSE(m.SetRemoteAddr(HostPort(std::string("name.example"), 80)));
  EXPECT_EQ(m.Host, "name.example");
  EXPECT_EQ(m.DstIP, ip("5.6.7.8"));
  EXPECT_EQ(m.DstPort, 80);

  // Port 0 goes through the text form, which replaces both.
  EXPECT_FALSE(m.SetRemoteAddr(HostPort(std::string("zero.example"), 0)));
  EXPECT_EQ(m.Host, "zero.example");
  EXPECT_FALSE(m.DstIP.IsValid());
  EXPECT_EQ(m.DstPort, 0);
  // The address again replaces the name: Host, set to zero.example by the call before, is now
  // empty.
  EXPECT_FALSE(m.SetRemoteAddr(HostPort(ip("2001:db8::2"), 0)));
  EXPECT_EQ(m.DstIP, ip("2001:db8::2"));
  EXPECT_EQ(m.Host, "");
}

TEST(Metadata, PureCloneSwap) {
  auto m = std::make_shared<Metadata>();
  m->Host = "example.com";
  m->DstIP = ip("1.2.3.4");
  m->DNSMode = DNSMode::FakeIP;
  // Pure returns the same pointer when there is nothing to strip, so a caller must not take the
  // result for a private copy.
  EXPECT_EQ(Metadata::Pure(m), m);
  m->DNSMode = DNSMode::Mapping;
  // In Mapping mode with a valid address the result is a copy without Host, and the original keeps
  // its name.
  auto p = Metadata::Pure(m);
  ASSERT_NE(p, m);
  EXPECT_EQ(p->Host, "");
  EXPECT_EQ(m->Host, "example.com");
  EXPECT_EQ(p->DstIP, m->DstIP);
  // With no address the name is all that identifies the destination, so Pure leaves the record as
  // it is.
  m->DstIP = IP();
  EXPECT_EQ(Metadata::Pure(m), m);

  auto c = m->Clone();
  c->Host = "other";
  EXPECT_EQ(m->Host, "example.com");

  Metadata s;
  s.SrcIP = ip("10.0.0.1");
  s.SrcPort = 1000;
  s.SrcIPASN = "AS1 a";
  s.SrcGeoIP = std::vector<std::string>{"LAN"};
  s.DstIP = ip("1.1.1.1");
  s.DstPort = 53;
  s.Host = "dns.example";
  // Addresses, ports, ASN texts and country lists change sides together. Host has no source
  // counterpart and stays. SrcGeoIP ends up unset because the destination had no list.
  s.SwapSrcDst();
  EXPECT_EQ(s.SrcIP, ip("1.1.1.1"));
  EXPECT_EQ(s.SrcPort, 53);
  EXPECT_EQ(s.DstIP, ip("10.0.0.1"));
  EXPECT_EQ(s.DstPort, 1000);
  EXPECT_EQ(s.DstIPASN, "AS1 a");
  EXPECT_FALSE(s.SrcGeoIP);
  EXPECT_EQ(s.DstGeoIP->front(), "LAN");
  EXPECT_EQ(s.Host, "dns.example");
}

}  // namespace
}  // namespace korvel::constant
