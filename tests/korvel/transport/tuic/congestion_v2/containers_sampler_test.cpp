#include <gtest/gtest.h>

#include "korvel/transport/tuic/congestion_v2/bandwidth_sampler.h"

namespace korvel::tuic::congestion_v2 {
namespace containers {

using namespace std::chrono_literals;
const Time kT0 = Time{} + 3600s;

TEST(RingBuffer, GrowsWhenFullKeepingOrderAndStopsOnMisuse) {
  RingBuffer<int> r;
  r.Init(256);
  // Wrap the head first so that the copy on growth has to unroll the ring.
  for (int i = 0; i < 100; ++i) r.PushBack(-1);
  for (int i = 0; i < 100; ++i) r.PopFront();
  for (int i = 0; i < 256; ++i) r.PushBack(i);
  EXPECT_EQ(r.Slots(), 256u);
  EXPECT_EQ(r.Len(), 256u);
  r.PushBack(256);
  EXPECT_EQ(r.Slots(), 512u);
  ASSERT_EQ(r.Len(), 257u);
  for (int i = 0; i < 257; ++i) EXPECT_EQ(r.Offset(size_t(i)), i);
  EXPECT_EQ(r.Front(), 0);
  EXPECT_EQ(r.Back(), 256);
  r.Clear();
  EXPECT_TRUE(r.Empty());
  EXPECT_DEATH(r.PopFront(), "pop from an empty queue");
  EXPECT_DEATH(r.Front(), "front from an empty queue");
  EXPECT_DEATH(r.Back(), "back from an empty queue");
  r.PushBack(1);
  EXPECT_DEATH(r.Offset(1), "offset from invalid index");
}

TEST(PacketNumberIndexedQueue, GapsRemovalAndRefusals) {
  packetNumberIndexedQueue<int> q;
  EXPECT_FALSE(q.Emplace(-1, 0));
  EXPECT_TRUE(q.Emplace(7, 70));
  EXPECT_TRUE(q.Emplace(10, 100));
  EXPECT_EQ(q.EntrySlotsUsed(), 4u);
  EXPECT_EQ(q.NumberOfPresentEntries(), 2u);
  EXPECT_EQ(q.GetEntry(8), nullptr);
  EXPECT_EQ(q.GetEntry(9), nullptr);
  ASSERT_NE(q.GetEntry(10), nullptr);
  EXPECT_EQ(*q.GetEntry(10), 100);
  // Numbers at or below the last are refused and change nothing.
  EXPECT_FALSE(q.Emplace(10, 1));
  EXPECT_FALSE(q.Emplace(9, 1));
  EXPECT_EQ(*q.GetEntry(10), 100);
  EXPECT_EQ(q.LastPacket(), 10);
  int seen = 0;
  EXPECT_TRUE(q.Remove(7, [&](int& v) { seen = v; }));
  EXPECT_EQ(seen, 70);
  EXPECT_EQ(q.FirstPacket(), 10);  // 7, 8 and 9 left the front together
  EXPECT_EQ(q.EntrySlotsUsed(), 1u);
  EXPECT_FALSE(q.Remove(7));
  EXPECT_TRUE(q.Emplace(12, 120));
  q.RemoveUpTo(12);
  EXPECT_EQ(q.FirstPacket(), 12);
  EXPECT_EQ(q.NumberOfPresentEntries(), 1u);
  q.RemoveUpTo(13);
  EXPECT_TRUE(q.IsEmpty());
  EXPECT_EQ(q.FirstPacket(), -1);
  EXPECT_EQ(q.LastPacket(), -1);
}

TEST(WindowedFilter, ExpiryResetsOrPromotes) {
  using F = WindowedFilter<Bandwidth, roundTripCount, maxBandwidthFunc>;
  struct Case {
    const char* what;
    roundTripCount best, second, third;  // rounds of the three entries (values 900, 800, 700)
    Bandwidth wantBest, wantSecond, wantThird;
  } cases[] = {
      // The third entry is from round 3 as well: everything is stale, even the best.
      {"all stale", 3, 3, 3, 100, 100, 100},
      // Only the best is stale: second and third move up, the new sample comes last.
      {"best stale", 3, 6, 12, 800, 700, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    F f(10, maxBandwidthFunc{});
    f.Update(900, c.best);
    // Lower samples land in the second and third places without displacing the best.
    if (c.second != c.best) {
      f.Update(800, c.second);
      f.Update(700, c.third);
    }
    ASSERT_EQ(f.GetBest(), 900u);
    f.Update(100, 14);
    EXPECT_EQ(f.GetBest(), c.wantBest);
    EXPECT_EQ(f.GetSecondBest(), c.wantSecond);
    EXPECT_EQ(f.GetThirdBest(), c.wantThird);
  }
}

quic::AckedPacketInfo Ack(int64_t pn, int64_t size = 1000) { return {pn, size, {}}; }

TEST(BandwidthSampler, SamplesRatesFromSendAndAckCounters) {
  bandwidthSampler s(10);
  // A packet of 1000 bytes every ms, each acknowledged 50 ms later: 8 Mbit/s once the pipe is full.
  int64_t inFlight = 0;
  congestionEventSample first;
  for (int t = 0; t <= 150; ++t) {
    if (t >= 50) {
      quic::AckedPacketInfo a[] = {Ack(t - 50)};
      auto ev = s.OnCongestionEvent(kT0 + t * 1ms, a, {}, 0, kInfiniteBandwidth, 1);
      inFlight -= 1000;
      if (t == 50) first = ev;
      if (t >= 100) {
        EXPECT_EQ(ev.sampleMaxBandwidth, 8000000u) << t;
        EXPECT_EQ(ev.sampleRtt, 50ms) << t;
        EXPECT_EQ(ev.lastPacketSendState.bytesInFlight, 50000) << t;
      }
    }
    s.OnPacketSent(kT0 + t * 1ms, t, 1000, inFlight, true);
    inFlight += 1000;
  }
  // The first packet left an idle connection: its send rate is unbounded and the sample is the ack rate over the
  // 50 ms since it was sent.
  EXPECT_EQ(first.sampleMaxBandwidth, rate(1000, 50ms));
  EXPECT_EQ(first.sampleRtt, 50ms);
  EXPECT_EQ(first.lastPacketSendState.bytesInFlight, 1000);
  EXPECT_EQ(s.TotalBytesAcked(), 101000);
  // Records stay until removed below a number.
  EXPECT_EQ(s.Records().NumberOfPresentEntries(), 151u);
  s.RemoveObsoletePackets(98);
  EXPECT_EQ(s.Records().FirstPacket(), 98);
}

TEST(BandwidthSampler, AckNotAfterTheA0PointIsEmptyButCounts) {
  bandwidthSampler s(10);
  s.OnPacketSent(kT0, 0, 1000, 0, true);
  s.OnPacketSent(kT0, 1, 1000, 1000, true);
  // Acknowledged at the very time the connection left idle: no time has passed since the A0 point.
  auto sample = s.onPacketAcknowledged(kT0, 0);
  EXPECT_FALSE(sample.stateAtSend.isValid);
  EXPECT_EQ(sample.bandwidth, 0u);
  EXPECT_EQ(sample.sendRate, kInfiniteBandwidth);
  EXPECT_EQ(s.TotalBytesAcked(), 1000);
  // With overestimate avoidance the A0 candidates decide likewise.
  bandwidthSampler o(10);
  o.EnableOverestimateAvoidance();
  EXPECT_EQ(o.Tracker().AckAggregationBandwidthThreshold(), 2.0);
  o.OnPacketSent(kT0, 0, 1000, 0, true);
  quic::AckedPacketInfo a[] = {Ack(0)};
  auto ev = o.OnCongestionEvent(kT0, a, {}, 0, kInfiniteBandwidth, 1);
  EXPECT_EQ(ev.sampleMaxBandwidth, 0u);
  EXPECT_EQ(ev.sampleRtt, Duration::max());
  EXPECT_EQ(o.TotalBytesAcked(), 1000);
  // A loss is counted and gives the packet's state at send.
  o.OnPacketSent(kT0 + 1ms, 1, 1000, 0, true);
  quic::LostPacketInfo l[] = {{1, 1000}};
  auto lost = o.OnCongestionEvent(kT0 + 2ms, {}, l, 0, kInfiniteBandwidth, 1);
  EXPECT_EQ(o.TotalBytesLost(), 1000);
  EXPECT_TRUE(lost.lastPacketSendState.isValid);
  EXPECT_EQ(lost.lastPacketSendState.totalBytesAcked, 1000);
}

TEST(BandwidthSampler, AppLimitedUntilAPacketSentAfterThePhase) {
  bandwidthSampler s(10);
  s.OnPacketSent(kT0, 0, 1000, 0, true);
  s.OnAppLimited();
  s.OnPacketSent(kT0 + 1ms, 1, 1000, 1000, true);
  EXPECT_EQ(s.EndOfAppLimitedPhase(), 0);
  quic::AckedPacketInfo a0[] = {Ack(0)};
  s.OnCongestionEvent(kT0 + 50ms, a0, {}, 0, kInfiniteBandwidth, 1);
  EXPECT_TRUE(s.IsAppLimited());  // the phase ends with a packet sent after it
  quic::AckedPacketInfo a1[] = {Ack(1)};
  auto ev = s.OnCongestionEvent(kT0 + 51ms, a1, {}, 0, kInfiniteBandwidth, 1);
  EXPECT_FALSE(s.IsAppLimited());
  EXPECT_TRUE(ev.sampleIsAppLimited);  // sent while application-limited
  EXPECT_TRUE(ev.lastPacketSendState.isAppLimited);
}

TEST(MaxAckHeightTracker, MeasuresBytesAboveTheBandwidth) {
  bandwidthSampler s(10);
  for (int i = 0; i < 20; ++i) s.OnPacketSent(kT0 + i * 1ms, i, 1000, i * 1000, true);
  // At 8 Mbit/s 1000 bytes are due per ms: ten more packets half a millisecond into the epoch are 11000 bytes
  // where 500 were due.
  quic::AckedPacketInfo first[] = {Ack(0)};
  EXPECT_EQ(s.OnCongestionEvent(kT0 + 50ms, first, {}, 8000000, kInfiniteBandwidth, 1).extraAcked, 0);
  std::vector<quic::AckedPacketInfo> burst;
  for (int i = 1; i <= 10; ++i) burst.push_back(Ack(i));
  auto ev = s.OnCongestionEvent(kT0 + 50500us, burst, {}, 8000000, kInfiniteBandwidth, 1);
  EXPECT_EQ(ev.extraAcked, 11000 - 500);
  EXPECT_EQ(s.MaxAckHeight(), 10500);
  s.ResetMaxAckHeightTracker(0, 2);
  EXPECT_EQ(s.MaxAckHeight(), 0);
}

}  // namespace containers
}  // namespace korvel::tuic::congestion_v2
