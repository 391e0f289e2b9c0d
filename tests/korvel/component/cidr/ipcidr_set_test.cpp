#include "korvel/component/cidr/ipcidr_set.h"

#include <gtest/gtest.h>

#include <random>

namespace korvel::cidr {
namespace {

IpCidrSet setOf(std::initializer_list<std::string_view> prefixes) {
  IpCidrSet s;
  for (auto p : prefixes) EXPECT_FALSE(s.AddIpCidrForString(p)) << p;
  EXPECT_FALSE(s.Merge());
  return s;
}

std::vector<std::string> prefixes(const IpCidrSet& s) {
  std::vector<std::string> out;
  s.Foreach([&](const Prefix& p) { return out.push_back(p.String()), true; });
  return out;
}

std::vector<uint8_t> bin(const IpCidrSet& s) {
  std::vector<uint8_t> out;
  EXPECT_FALSE(s.WriteBin([&](std::span<const uint8_t> b) {
    out.insert(out.end(), b.begin(), b.end());
    return Error();
  }));
  return out;
}

TEST(IpCidrSet, MergeAndForeach) {
  struct Case {
    std::vector<std::string_view> added;
    std::vector<std::string> merged;
  };
  const std::vector<Case> cases = {
      {{"10.0.0.0/8", "10.1.0.0/16"}, {"10.0.0.0/8"}},
      {{"1.2.3.4/24"}, {"1.2.3.0/24"}},
      {{"10.0.0.0/9", "10.128.0.0/9"}, {"10.0.0.0/8"}},
      // Adjacent but not aligned: one range, listed as the fewest covering prefixes.
      {{"10.0.0.1/32", "10.0.0.2/31", "10.0.0.4/30"}, {"10.0.0.1/32", "10.0.0.2/31", "10.0.0.4/30"}},
      {{"2001:db8::/33", "2001:db8:8000::/33", "::1/128"}, {"::1/128", "2001:db8::/32"}},
      // The families never join: 255.255.255.255 and ::/128 are not neighbours, nor is ::ffff:0:0/96 IPv4.
      {{"::/128", "255.255.255.255/32", "::ffff:0:0/96"}, {"255.255.255.255/32", "::/128", "::ffff:0.0.0.0/96"}},
      {{"0.0.0.0/0", "::/0"}, {"0.0.0.0/0", "::/0"}},
      {{"0.0.0.0/1", "128.0.0.0/1"}, {"0.0.0.0/0"}},
  };
  for (const auto& c : cases) {
    IpCidrSet s;
    for (auto p : c.added) ASSERT_FALSE(s.AddIpCidrForString(p));
    ASSERT_FALSE(s.Merge());
    EXPECT_EQ(prefixes(s), c.merged) << c.added.front();
  }
  int calls = 0;
  setOf({"10.0.0.1/32", "10.0.0.2/31"}).Foreach([&](const Prefix&) { return ++calls, false; });
  EXPECT_EQ(calls, 1);
}

TEST(IpCidrSet, Contains) {
  auto s = setOf({"10.0.0.0/8", "192.168.1.0/24", "2001:db8::/32", "255.255.255.0/24"});
  struct Case {
    std::string_view ip;
    bool in;
  };
  for (auto [ip, in] : std::vector<Case>{{"10.0.0.0", true},
                                         {"10.255.255.255", true},
                                         {"11.0.0.0", false},
                                         {"9.255.255.255", false},
                                         {"192.168.1.77", true},
                                         {"192.168.2.1", false},
                                         {"255.255.255.255", true},
                                         {"::ffff:10.0.0.1", false},  // IPv4-mapped is IPv6
                                         {"2001:db8:ffff::1", true},
                                         {"2001:db8::1%eth0", true},  // the zone plays no part
                                         {"2001:db9::", false},
                                         {"0.0.0.0", false},
                                         {"not an ip", false}}) {
    EXPECT_EQ(s.IsContainForString(ip), in) << ip;
  }
  EXPECT_TRUE(s.MatchIp(IP::V4(10, 1, 2, 3)));
  IpCidrSet empty;
  EXPECT_TRUE(empty.IsEmpty());
  EXPECT_FALSE(empty.MatchIp(IP::V4(10, 1, 2, 3)));
  EXPECT_FALSE(s.IsEmpty());
}

// Random prefixes: membership after merging equals membership in any of the added prefixes, and the listed
// prefixes cover exactly the same addresses.
TEST(IpCidrSet, AgreesWithPrefixes) {
  std::mt19937 rng(5);
  std::vector<Prefix> added;
  IpCidrSet s;
  for (int i = 0; i < 400; ++i) {
    IP ip = IP::V4(10, static_cast<uint8_t>(rng() % 4), static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()));
    Prefix p(ip, 14 + static_cast<int>(rng() % 19));
    added.push_back(p);
    ASSERT_FALSE(s.AddIpCidr(p));
  }
  ASSERT_FALSE(s.Merge());
  std::vector<Prefix> listed;
  s.Foreach([&](const Prefix& p) { return listed.push_back(p), true; });
  for (int i = 0; i < 20000; ++i) {
    IP ip = IP::V4(10, static_cast<uint8_t>(rng() % 5), static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()));
    bool want = std::any_of(added.begin(), added.end(), [&](const Prefix& p) { return p.Contains(ip); });
    ASSERT_EQ(s.IsContain(ip), want) << ip.String();
    ASSERT_EQ(std::count_if(listed.begin(), listed.end(), [&](const Prefix& p) { return p.Contains(ip); }),
              want ? 1 : 0);
  }
}

TEST(IpCidrSet, InvalidInput) {
  IpCidrSet s;
  EXPECT_TRUE(s.AddIpCidrForString("10.0.0.0"));
  EXPECT_TRUE(s.AddIpCidrForString("10.0.0.0/33"));
  EXPECT_TRUE(s.AddIpCidrForString("fe80::/10%eth0"));
  EXPECT_EQ(s.AddIpCidr(Prefix(IP::V4(1, 2, 3, 4), 40)).Text(), "not valid ipcidr range: " +
                                                                     Prefix(IP::V4(1, 2, 3, 4), 40).String());
  EXPECT_TRUE(s.IsEmpty());
}

TEST(IpCidrSet, GoldenBinaryForm) {
  std::vector<uint8_t> want = {1, 0, 0, 0, 0, 0, 0, 0, 1};
  for (uint8_t last : {0x00, 0xFF}) {
    want.insert(want.end(), 10, 0);
    want.insert(want.end(), {0xFF, 0xFF, 0x0A, last, last, last});
  }
  EXPECT_EQ(bin(setOf({"10.0.0.0/8"})), want);

  auto s = setOf({"10.0.0.0/8", "2001:db8::/32", "1.1.1.1/32"});
  auto data = bin(s);
  data.push_back(0x77);
  std::span<const uint8_t> in(data);
  auto r = ReadIpCidrSet(in);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(in.size(), 1u);
  EXPECT_EQ(prefixes(*r), prefixes(s));
  EXPECT_TRUE(r->IsContainForString("10.9.9.9"));
  EXPECT_FALSE(r->IsContainForString("::ffff:10.9.9.9"));
  EXPECT_TRUE(r->IsContainForString("2001:db8::5"));
}

TEST(IpCidrSet, ReadRefusesBadPayloads) {
  auto good = bin(setOf({"10.0.0.0/8"}));
  auto withCount = [&](int64_t n) {
    auto d = good;
    for (int i = 8; i >= 1; --i, n >>= 8) d[static_cast<size_t>(i)] = static_cast<uint8_t>(n);
    return d;
  };
  auto mixed = good;
  mixed[9 + 16 + 10] = 0;  // the end address is no longer IPv4-mapped
  struct Case {
    const char* what;
    std::vector<uint8_t> data;
    std::string err;
  };
  std::vector<Case> cases = {
      {"version 2", {2, 0, 0, 0, 0, 0, 0, 0, 1}, "version is invalid"},
      {"empty", {}, "EOF"},
      {"count 0 (an empty set)", bin(IpCidrSet()), "length is invalid"},
      {"negative count", withCount(-1), "length is invalid"},
      {"count beyond the data", withCount(INT64_MAX), "unexpected EOF"},
      {"families differ", mixed, "length is invalid"},
  };
  for (size_t cut = 1; cut < good.size(); ++cut) {
    cases.push_back({"truncated", std::vector<uint8_t>(good.begin(), good.begin() + static_cast<long>(cut)), ""});
  }
  for (const auto& c : cases) {
    std::span<const uint8_t> in(c.data);
    auto r = ReadIpCidrSet(in);
    ASSERT_FALSE(r) << c.what;
    if (!c.err.empty()) {
      EXPECT_EQ(r.error().Text(), c.err) << c.what;
    } else {
      EXPECT_TRUE(r.error().Is(ErrEOF()) || r.error().Is(ErrUnexpectedEOF())) << c.what << ": " << r.error().Text();
    }
  }
}

// Stored ranges are taken as they are; one whose ends are reversed covers nothing and lists nothing.
TEST(IpCidrSet, ReversedRangeFromFile) {
  for (std::string_view text : {"10.0.0.0/8", "2001:db8::/32"}) {
    auto data = bin(setOf({text}));
    std::swap_ranges(data.begin() + 9, data.begin() + 25, data.begin() + 25);
    std::span<const uint8_t> in(data);
    auto r = ReadIpCidrSet(in);
    ASSERT_TRUE(r);
    EXPECT_TRUE(prefixes(*r).empty()) << text;
    EXPECT_FALSE(r->IsContainForString(text.substr(0, text.find('/')))) << text;
  }
}

TEST(IpCidrSet, WriteStopsAtFirstSinkError) {
  auto s = setOf({"10.0.0.0/8", "11.0.0.0/8", "2001:db8::/32"});
  const Error fail("disk full");
  int calls = 0;
  EXPECT_EQ(s.WriteBin([&](std::span<const uint8_t>) { return ++calls == 2 ? fail : Error(); }), fail);
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace korvel::cidr
