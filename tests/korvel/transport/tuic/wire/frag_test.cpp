// Payloads split over datagrams and joined again: the split's sizes and addresses, joining in any order,
// duplicates, a changed total, stale bags, the 255-fragment bound, and the retry under a smaller QUIC limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "korvel/transport/quic/connection.h"
#include "korvel/transport/tuic/v5/protocol.h"

namespace korvel::tuic::v5 {
namespace {

// Fills the data so that misplaced pieces show. i * 7 alone repeats every 256 bytes; the i / 251
// term shifts the later rounds, so byte 0 is 0 while byte 256 is 1. n must fit the 16 bits of
// SIZE.
Packet payload(size_t n, uint16_t pktId = 0x4242) {
  Packet p;
  p.ASSOC_ID = 3;
  p.PKT_ID = pktId;
  p.SIZE = uint16_t(n);
  p.ADDR = NewAddressAddrPort(*IP::Parse("10.1.2.3"), 5353);
  p.DATA.resize(n);
  for (size_t i = 0; i < n; ++i) p.DATA[i] = uint8_t(i * 7 + i / 251);
  return p;
}

// Stands in for the connection: it keeps a copy of each datagram it accepts and refuses those over
// limit. The function from Sender() points back at this object, which must outlive it.
struct Capture {
  std::vector<Bytes> sent;
  size_t limit = SIZE_MAX;  // the largest datagram accepted
  DatagramSender Sender() {
    return [this](std::span<const uint8_t> d) -> Error {
      // The error is wrapped, so the writer has to look for ErrDatagramTooLarge inside it to know
      // that a retry is due.
      if (d.size() > limit) return Error::Wrap("too large", {quic::ErrDatagramTooLarge()});
      sent.emplace_back(d.begin(), d.end());
      return {};
    };
  }
  // Each datagram must hold exactly one Packet with no bytes left over; one that fails to parse is
  // reported and left out.
  std::vector<Packet> Parsed() const {
    std::vector<Packet> out;
    for (const auto& d : sent) {
      BufferedReader r(d);
      auto p = ReadPacket(r);
      EXPECT_TRUE(p) << p.error().Text();
      EXPECT_EQ(r.Remaining(), 0u);
      if (p) out.push_back(std::move(*p));
    }
    return out;
  }
};

TEST(TuicFragments, SplitAndJoinInAnyOrder) {
  Packet p = payload(2500);
  Capture cap;
  Bytes scratch;
  ASSERT_FALSE(fragWriteNative(cap.Sender(), scratch, MaxFragmentPayload, p));
  auto frags = cap.Parsed();
  ASSERT_EQ(frags.size(), 3u);
  std::vector<size_t> sizes;
  for (size_t i = 0; i < frags.size(); ++i) {
    sizes.push_back(frags[i].SIZE);
    EXPECT_EQ(frags[i].FRAG_TOTAL, 3);
    EXPECT_EQ(frags[i].FRAG_ID, i);
    EXPECT_EQ(frags[i].PKT_ID, p.PKT_ID);
    EXPECT_EQ(frags[i].ASSOC_ID, p.ASSOC_ID);
    // Only the first fragment carries the address; the others spend a single type byte on it.
    EXPECT_EQ(frags[i].ADDR.TYPE, i == 0 ? p.ADDR.TYPE : AtypNone) << i;
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{1170, 1170, 160}));

  // next_permutation starts from the sorted order and so covers all 3! = 6 arrivals. The payload
  // appears with the third fragment whichever that is, and takes its address from fragment 0 even
  // when that comes last.
  std::vector<int> order = {0, 1, 2};
  do {
    deFragger d;
    std::optional<Packet> whole;
    for (size_t k = 0; k < order.size(); ++k) {
      auto got = d.Feed(frags[order[k]]);
      EXPECT_EQ(got.has_value(), k == 2);
      if (got) whole = std::move(got);
    }
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->DATA, p.DATA);
    EXPECT_EQ(whole->SIZE, 2500);
    EXPECT_EQ(whole->FRAG_TOTAL, 1);
    EXPECT_EQ(whole->ADDR, p.ADDR);
  } while (std::next_permutation(order.begin(), order.end()));
}

TEST(TuicFragments, JoinRules) {
  Capture cap;
  Bytes scratch;
  // 2500 bytes cut at 1000 give fragments of 1000, 1000 and 500.
  ASSERT_FALSE(fragWriteNative(cap.Sender(), scratch, 1000, payload(2500)));
  auto f = cap.Parsed();

  deFragger d;
  EXPECT_FALSE(d.Feed(f[0]));
  EXPECT_FALSE(d.Feed(f[0])) << "a duplicate counts once";
  EXPECT_FALSE(d.Feed(f[1]));
  ASSERT_TRUE(d.Feed(f[2]));
  EXPECT_FALSE(d.Feed(f[2])) << "a finished payload leaves nothing behind";

  // A fragment that names another total for the same id starts the bag over.
  deFragger r;
  EXPECT_FALSE(r.Feed(f[0]));
  EXPECT_FALSE(r.Feed(f[1]));
  // This fragment claims to be the second of 2. Had f[0] and f[1] survived it, f[2] would complete
  // the payload below.
  Packet other = f[0];
  other.FRAG_TOTAL = 2;
  other.FRAG_ID = 1;
  EXPECT_FALSE(r.Feed(other));
  EXPECT_FALSE(r.Feed(f[2])) << "the old fragments were dropped";

  Packet bad = f[1];
  // With a total of 3 the valid ids are 0 to 2.
  bad.FRAG_ID = 3;
  EXPECT_FALSE(d.Feed(bad));
  // A payload with a total of 1 is returned at once, even though a fragment with the same PKT_ID
  // was fed before it.
  Packet single = payload(10);
  auto same = d.Feed(single);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->DATA, single.DATA);
}

TEST(TuicFragments, StaleBagsAreForgotten) {
  auto now = std::chrono::system_clock::now();
  deFragger d([&] { return now; });
  Capture cap;
  Bytes scratch;
  ASSERT_FALSE(fragWriteNative(cap.Sender(), scratch, 1000, payload(2500)));
  auto f = cap.Parsed();
  EXPECT_FALSE(d.Feed(f[0]));
  now += std::chrono::seconds(9);
  EXPECT_FALSE(d.Feed(f[1])) << "each fragment renews the bag";
  now += std::chrono::seconds(10);
  // The limit is inclusive: exactly 10 s is too late. f[2] then opens a new bag, which f[0] and
  // f[1] complete.
  EXPECT_FALSE(d.Feed(f[2])) << "10 s after the last lookup the bag is gone";
  EXPECT_FALSE(d.Feed(f[0]));
  EXPECT_TRUE(d.Feed(f[1])) << "the fresh bag joins from the fragments that came after";
}

TEST(TuicFragments, Limits) {
  Bytes scratch;
  Capture cap;
  // 255 fragments fit, 256 are refused before anything is sent.
  EXPECT_FALSE(fragWriteNative(cap.Sender(), scratch, 10, payload(2550)));
  EXPECT_EQ(cap.sent.size(), 255u);
  Capture refused;
  // FRAG_TOTAL is one byte. 2551 bytes at 10 each need 256 fragments, and the count is checked
  // before the first one goes out.
  EXPECT_TRUE(fragWriteNative(refused.Sender(), scratch, 10, payload(2551)).Is(ErrTooManyFragments()));
  EXPECT_TRUE(refused.sent.empty());

  struct Case {
    size_t payload, maxPacket, quicLimit;
    std::vector<size_t> sizes;
  } cases[] = {
      {1170, 1170, SIZE_MAX, {1170}},
      {1171, 1170, SIZE_MAX, {1170, 1}},
      {0, 1170, SIZE_MAX, {0}},
      // Attempted whole, refused by the connection, sent again cut at its limit less the largest header.
      {1250, 1371, 1200, {1171, 79}},
  };
  // An empty payload still takes one datagram. In the last case 1250 is under 1371, so it is tried
  // whole, but with its 17-byte header it exceeds 1200; the retry cuts at 1200 - 29 = 1171 and
  // leaves 79.
  for (const auto& c : cases) {
    Capture k;
    k.limit = c.quicLimit;
    Packet p = payload(c.payload);
    EXPECT_FALSE(writeNative(k.Sender(), [&] { return c.quicLimit; }, scratch, c.maxPacket, p)) << c.payload;
    std::vector<size_t> sizes;
    for (const auto& q : k.Parsed()) sizes.push_back(q.SIZE);
    EXPECT_EQ(sizes, c.sizes) << c.payload;
    deFragger d;
    std::optional<Packet> whole;
    // whole is overwritten by each Feed, so it is the last fragment that must yield the payload.
    for (auto& q : k.Parsed()) whole = d.Feed(q);
    ASSERT_TRUE(whole) << c.payload;
    EXPECT_EQ(whole->DATA, p.DATA);
  }
}

}  // namespace
}  // namespace korvel::tuic::v5
