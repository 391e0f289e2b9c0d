/*
 * Checks the code that edits, caches and prints DNS messages kept as raw bytes. Most tests build a
 * query, turn it into a reply or patch its bytes by hand, then judge the result by parsing it
 * again or reading fixed header offsets. Appending bytes leaves the header untouched, so a test
 * that adds a record or question also sets the matching count.
 */
#include "korvel/dns/msg.h"

#include "korvel/dns/cache.h"
#include "tests/korvel/dns/testutil.h"

namespace korvel::dns {
namespace {

using namespace test;

int arCount(const Msg& m) { return m[10] << 8 | m[11]; }

TEST(Msg, ClientSubnetEdits) {
  auto q = Query("e.test", TypeA);
  // The fourth group is 02ff and /56 ends after its first byte, so 02 is sent and ff is masked
  // away.
  ASSERT_TRUE(setEdns0Subnet(q, *Prefix::Parse("2001:db8:1:2ff::/56"), false));
  auto v = Unpack(q);
  ASSERT_TRUE(v);
  ASSERT_EQ(v->Records.size(), 1u);
  auto& opt = v->Records[0];
  EXPECT_EQ(opt.Type, TypeOPT);
  // code 8, length 4 + 7, family 2, source 56, scope 0, the masked address in 7 bytes
  std::vector<uint8_t> want = {0, 8, 0, 11, 0, 2, 56, 0, 0x20, 0x01, 0x0d, 0xb8, 0, 1, 2};
  EXPECT_EQ(Msg(q.begin() + opt.RdOffset, q.begin() + opt.RdOffset + opt.RdLength), want);

  EXPECT_FALSE(setEdns0Subnet(q, *Prefix::Parse("10.0.0.0/8"), false)) << "an existing subnet stays";
  // With true as the last argument the subnet already present is replaced instead of making the
  // call fail.
  ASSERT_TRUE(setEdns0Subnet(q, *Prefix::Parse("10.0.0.0/8"), true));
  EXPECT_EQ(arCount(q), 1) << "never a second OPT record";

  // An OPT record without a subnet option gets the option added beside what it holds.
  auto withOpt = Query("e.test", TypeA);
  const uint8_t opt10[] = {0, 0, 41, 0x10, 0, 0, 0, 0, 0, 0, 8, 0, 10, 0, 4, 1, 2, 3, 4};  // a cookie-like option
  withOpt.insert(withOpt.end(), std::begin(opt10), std::end(opt10));
  // The parser goes by the header's count, so the appended record must be counted here.
  withOpt[11] = 1;
  ASSERT_TRUE(setEdns0Subnet(withOpt, *Prefix::Parse("203.0.113.9/32"), false));
  auto w = Unpack(withOpt);
  ASSERT_TRUE(w);
  ASSERT_EQ(w->Records.size(), 1u);
  EXPECT_EQ(w->Records[0].Class, 0x1000) << "the UDP size is kept";
  // The old option takes 4 + 4 bytes; the new one takes 4 of header, 4 of family and prefix
  // lengths, and 4 of address.
  EXPECT_EQ(w->Records[0].RdLength, 8 + 12);
  EXPECT_EQ(EdnsUDPSize(withOpt), 0x1000);
}

TEST(Msg, TTLRewrites) {
  auto q = Query("t.test", TypeA);
  auto r = Reply(q, {{TypeA, 300, A("10.0.0.1")}, {TypeA, 60, A("10.0.0.2")}, {TypeA, 7, A("10.0.0.3"), 2}});
  // The shortest TTL of a section sets what is subtracted there. With 40 left, the answers'
  // shortest is 60, so 20 comes off both: 300 to 280, 60 to 40. With 0 left, 60 comes off: 240,
  // and 0 becomes 1.
  struct Case {
    uint32_t left;
    std::vector<uint32_t> want;
  } cases[] = {
      {40, {280, 40, 7}},  // the additional section keeps its own shortest record: 7 > 40 is never raised
      {0, {240, 1, 1}},    // none reaches 0
      {100, {300, 60, 7}}, // more left than the shortest TTL: nothing grows
  };
  for (auto& c : cases) {
    // The rewrite works in place, so each case needs its own copy of the reply.
    auto m = r;
    updateMsgTTL(m, c.left);
    EXPECT_EQ(TTLs(m), c.want) << c.left;
    auto v = Unpack(r);
    EXPECT_EQ(TTLs(cachedMsg::Make(r, *v)->Fresh(c.left)), c.want) << "cache copy, " << c.left;
  }
  auto m = r;
  setMsgTTL(m, 1);
  EXPECT_EQ(TTLs(m), (std::vector<uint32_t>{1, 1, 1}));
}

TEST(Msg, CachedCopyDropsOPT) {
  auto q = Query("o.test", TypeA);
  auto r = Reply(q, {{TypeA, 30, A("10.0.0.1")}});
  const uint8_t opt[] = {0, 0, 41, 0x04, 0xd0, 0, 0, 0, 0, 0, 0};
  r.insert(r.end(), std::begin(opt), std::end(opt));
  r[11] = 1;
  auto c = cachedMsg::Make(r, *Unpack(r));
  EXPECT_EQ(arCount(c->Wire()), 0);
  EXPECT_EQ(TTLs(c->Stale()), std::vector<uint32_t>{1});
  EXPECT_EQ(c->LogText(), "[10.0.0.1] A");
}

TEST(Msg, EmptyAnswerAndResponseCode) {
  auto q = Query("x.test", TypeAAAA);
  q[3] |= 0x10;  // CD
  auto r = handleMsgWithEmptyAnswer(q);
  EXPECT_EQ(MsgID(r), MsgID(q));
  EXPECT_EQ(r[2], 0x80 | 0x04 | 0x01) << "QR, AA, RD copied";
  EXPECT_EQ(r[3], 0x80 | 0x10) << "RA, CD copied, NOERROR";
  EXPECT_EQ(Unpack(r)->Questions.at(0).Name, "x.test.");

  auto status = q;
  // This makes the byte 0x11; the reply's 0x94 keeps the opcode, adds QR and AA, and lacks RD.
  status[2] = static_cast<uint8_t>(2 << 3 | 0x01);  // opcode 2 with RD
  EXPECT_EQ(handleMsgWithEmptyAnswer(status)[2], 0x80 | 2 << 3 | 0x04) << "flags of other opcodes are not copied";
}

TEST(Msg, LogTexts) {
  auto q = Query("l.test", TypeA);
  // The mapped IPv6 address prints as plain IPv4, and the A record with only two data bytes is
  // left out.
  EXPECT_EQ(msgToLogString(Reply(q, {{TypeA, 1, A("10.0.0.1")}, {TypeAAAA, 1, AAAA("::ffff:10.0.0.2")}, {TypeA, 1, {1, 2}}})),
            "[10.0.0.1 10.0.0.2] A");

  // An HTTPS record: priority 1, target ".", alpn h2,h3, ech with public name pn.test, ipv4hint.
  std::vector<uint8_t> ech = {0xfe, 0x0d, 0, 24, 7, 0, 0x20, 0, 1, 0xaa, 0, 4, 0, 1, 0, 1, 64,
                              7, 'p', 'n', '.', 't', 'e', 's', 't', 0, 0};
  // The length excludes the version and itself, 2 bytes each: 27 - 4 = 23 replaces the 24 above.
  ech[3] = static_cast<uint8_t>(ech.size() - 4);
  std::vector<uint8_t> list = {0, static_cast<uint8_t>(ech.size())};
  list.insert(list.end(), ech.begin(), ech.end());
  std::vector<uint8_t> rd = {0, 1, 0, 0, 1, 0, 6, 2, 'h', '2', 2, 'h', '3', 0, 4, 0, 4, 192, 0, 2, 1, 0, 5, 0,
                             static_cast<uint8_t>(list.size())};
  rd.insert(rd.end(), list.begin(), list.end());
  auto hq = Query("h.test", TypeHTTPS);
  auto hr = Reply(hq, {{TypeHTTPS, 60, rd}});
  // The public name comes from ech, key 5, yet prints before ipv4hint, key 4.
  EXPECT_EQ(msgToHTTPSRRInfo(hr), "alpn:h2,h3;pn:pn.test;ipv4hint");
  EXPECT_EQ(msgToLogString(hr), "[alpn:h2,h3;pn:pn.test;ipv4hint] HTTPS");
  // The result includes the list's own two-byte length prefix.
  EXPECT_EQ(msgToECH(hr), list);
}

TEST(Msg, MalformedMessagesFail) {
  auto q = Query("m.test", TypeA);
  auto loop = q;
  loop.resize(12);
  loop.insert(loop.end(), {0xc0, 12, 0, 1, 0, 1});  // a name pointing at itself
  auto intoHeader = loop;
  intoHeader[13] = 2;  // a name read out of the header's bytes
  auto pastPointer = q;  // a second question whose name runs on past the pointer that led to it
  pastPointer[5] = 2;
  // The first name starts at offset 12 with a length byte and m, so 14 is where its test label
  // begins.
  pastPointer.insert(pastPointer.end(), {0xc0, 14, 0, 1, 0, 1});
  auto cut = Reply(q, {{TypeA, 1, A("10.0.0.1")}});
  // The address now has 3 bytes while its record still declares 4.
  cut.pop_back();
  for (auto* m : {&loop, &intoHeader, &cut}) EXPECT_FALSE(Unpack(*m));
  EXPECT_TRUE(Unpack(pastPointer)) << "a pointer to the suffix of an earlier name is fine";
  EXPECT_TRUE(msgToIP(cut).empty());
  EXPECT_EQ(QuestionString(Unpack(q)->Questions.at(0)), ";m.test.\tIN\tA");
  // A DNS label holds at most 63 bytes, so this is one too long.
  std::string longLabel(64, 'a');
  longLabel.append(".test");
  EXPECT_FALSE(NewQuery(longLabel, TypeA));
  EXPECT_TRUE(KnownType(TypeHTTPS));
  EXPECT_FALSE(KnownType(65000));
}

}  // namespace
}  // namespace korvel::dns
