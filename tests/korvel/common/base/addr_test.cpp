/*
 * Checks how addresses, prefixes and host and port pairs are read from text and printed back in
 * one normal form. An IPv4 address mapped into IPv6 runs through the tests: IP, AddrPort and
 * Prefix keep it as IPv6, and it becomes IPv4 by an explicit Unmap or inside a HostPort. The
 * tables hold a null where a result is not expected, so each loop looks at that field before it
 * compares.
 */
#include <gtest/gtest.h>

#include "korvel/common/base/addr.h"

namespace korvel {
namespace {

TEST(IP, ParseAndText) {
  struct Case {
    const char* in;
    const char* text;  // null: refused
  };
  // The longest run of zero groups becomes "::": in 2001:0:0:1:0:0:0:1 the run of three is
  // shortened and the run of two stays. A single zero group is written out. Leading zeros are fine
  // in IPv6 groups but refused in IPv4, and a zone needs an IPv6 address and a name that is not
  // empty.
  const Case cases[] = {
      {"1.2.3.4", "1.2.3.4"},
      {"01.2.3.4", nullptr},
      {"1.2.3", nullptr},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},
      {"::", "::"},
      {"::1", "::1"},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"::ffff:0102:0304", "::ffff:1.2.3.4"},
      {"fe80::1%eth0", "fe80::1%eth0"},
      {"fe80::1%", nullptr},
      {"1.2.3.4%eth0", nullptr},
      {"example.com", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto ip = IP::Parse(c.in);
    if (!c.text) {
      EXPECT_FALSE(ip) << c.in;
      continue;
    }
    ASSERT_TRUE(ip) << c.in;
    EXPECT_EQ(ip->String(), c.text) << c.in;
  }
  EXPECT_EQ(IP().String(), "invalid IP");
  auto mapped = *IP::Parse("::ffff:1.2.3.4");
  EXPECT_TRUE(mapped.Is6());
  EXPECT_TRUE(mapped.Is4In6());
  EXPECT_EQ(mapped.Unmap(), IP::V4(1, 2, 3, 4));
  // Equality includes the family, so code that compares or looks up addresses must unmap first.
  EXPECT_NE(mapped, IP::V4(1, 2, 3, 4));
}

TEST(AddrPort, Text) {
  EXPECT_EQ(AddrPort(IP::V4(1, 2, 3, 4), 80).String(), "1.2.3.4:80");
  EXPECT_EQ(AddrPort(*IP::Parse("fe80::1%eth0"), 443).String(), "[fe80::1%eth0]:443");
  EXPECT_EQ(AddrPort(*IP::Parse("::ffff:1.2.3.4"), 53).String(), "[::ffff:1.2.3.4]:53");
  EXPECT_EQ(AddrPort().String(), "invalid AddrPort");
  auto p = AddrPort::Parse("[::1]:8080");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Port(), 8080);
  // One above the highest 16-bit port; it is refused rather than wrapped to 0.
  EXPECT_FALSE(AddrPort::Parse("1.2.3.4:65536"));
}

TEST(SplitHostPort, ExactErrors) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;
    const char* err;
  };
  // Splitting looks at form alone, so an empty host or port passes. Brackets are stripped from the
  // host, and an IPv6 address without them is refused, because in ::1:80 nothing marks where the
  // port begins.
  const Case cases[] = {
      {"example.com:80", "example.com", "80", nullptr},
      {"[::1%lo]:53", "::1%lo", "53", nullptr},
      {":80", "", "80", nullptr},
      {"host:", "host", "", nullptr},
      {"example.com", nullptr, nullptr, "address example.com: missing port in address"},
      {"::1:80", nullptr, nullptr, "address ::1:80: too many colons in address"},
      {"[::1", nullptr, nullptr, "address [::1: missing ']' in address"},
      {"[::1]", nullptr, nullptr, "address [::1]: missing port in address"},
      {"[::1]:80:1", nullptr, nullptr, "address [::1]:80:1: too many colons in address"},
      {"a[b:80", nullptr, nullptr, "address a[b:80: unexpected '[' in address"},
      {"a]b:80", nullptr, nullptr, "address a]b:80: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    auto r = SplitHostPort(c.in);
    if (c.err) {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().Text(), c.err);
    } else {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(r->first, c.host);
      EXPECT_EQ(r->second, c.port);
    }
  }
  // A host with colons gets brackets, so that the result can be split again.
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(JoinHostPort("a.b", "80"), "a.b:80");
}

TEST(Prefix, ContainsKeepsFamilies) {
  auto p = *Prefix::Parse("10.1.2.3/8");
  EXPECT_EQ(p.Masked().String(), "10.0.0.0/8");
  EXPECT_TRUE(p.Contains(IP::V4(10, 200, 0, 1)));
  EXPECT_FALSE(p.Contains(IP::V4(11, 0, 0, 1)));
  EXPECT_FALSE(p.Contains(*IP::Parse("::ffff:10.0.0.1")));  // mapped is IPv6 here
  auto v6 = *Prefix::Parse("2001:db8::/32");
  EXPECT_TRUE(v6.Contains(*IP::Parse("2001:db8:ffff::1")));
  // IPv4 has 32 bits, so 33 is out of range, and a length with a leading zero is refused like one
  // in an address.
  EXPECT_FALSE(Prefix::Parse("10.0.0.0/33"));
  EXPECT_FALSE(Prefix::Parse("10.0.0.0/08"));
}

TEST(HostPort, NameOrIP) {
  auto a = *HostPort::Parse("[::ffff:1.2.3.4]:53");
  EXPECT_TRUE(a.IsIP());
  // The mapped form has been turned into plain IPv4 here, whereas AddrPort above keeps it.
  EXPECT_EQ(a.Addr(), IP::V4(1, 2, 3, 4));
  auto b = *HostPort::Parse("example.com:443");
  EXPECT_TRUE(b.IsFqdn());
  EXPECT_EQ(b.String(), "example.com:443");
  EXPECT_EQ(HostPort(*IP::Parse("2001:db8::1"), 80).String(), "[2001:db8::1]:80");
}

}  // namespace
}  // namespace korvel
