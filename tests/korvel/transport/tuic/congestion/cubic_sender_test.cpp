#include "korvel/transport/tuic/congestion/cubic_sender.h"

#include <gtest/gtest.h>

namespace korvel::tuic::congestion {
namespace {

using namespace std::chrono_literals;

struct FakeRTT final : quic::RTTStatsProvider {
  Duration smoothed{}, min{}, latest{};
  Duration SmoothedRTT() const override { return smoothed; }
  Duration MinRTT() const override { return min; }
  Duration LatestRTT() const override { return latest; }
};

const Time kT0 = Time{} + 3600s;
constexpr int64_t P = 1252;

// A sender on a fake RTT that sends and acknowledges whole windows.
struct Fixture {
  FakeRTT rtt;
  cubicSender s;
  int64_t nextPn = 0;
  Time now = kT0;
  Fixture(bool reno, int64_t window) : s(reno, P, window, 20000 * P) {
    rtt.smoothed = rtt.min = rtt.latest = 50ms;
    s.SetRTTStatsProvider(&rtt);
  }
  // Sends n packets; gives the first packet number.
  int64_t Send(int n) {
    int64_t first = nextPn;
    for (int i = 0; i < n; ++i) s.OnPacketSent(now, 0, nextPn++, P, true);
    return first;
  }
  // Acknowledges [from, to) with the window full, one ACK frame per packet.
  void Ack(int64_t from, int64_t to) {
    for (int64_t pn = from; pn < to; ++pn) {
      s.MaybeExitSlowStart();
      s.OnPacketAcked(pn, P, s.GetCongestionWindow(), now);
    }
  }
};

TEST(CubicSender, StartState) {
  auto cc = NewCubicSender(false, P);
  auto& s = static_cast<cubicSender&>(*cc);
  EXPECT_EQ(s.GetCongestionWindow(), 40064);
  EXPECT_EQ(s.SlowStartThreshold(), (int64_t(1) << 62) - 1);
  EXPECT_TRUE(s.InSlowStart());
  EXPECT_FALSE(s.InRecovery());
  EXPECT_EQ(s.BandwidthEstimate(), kInfiniteBandwidth);
  // An infinite estimate saturates: a full budget at once, no overflow.
  EXPECT_EQ(s.TimeUntilSend(0), Time{});
  s.OnPacketSent(kT0, 0, 0, P, true);
  EXPECT_TRUE(s.HasPacingBudget(kT0 + 1ns));
  EXPECT_EQ(s.TimeUntilSend(0), Time{});

  // The pacer keeps 1252 until the transport sets a size, whatever the sender's own is.
  cubicSender big(false, 1452, 32 * 1452, 20000 * 1452);
  EXPECT_EQ(big.Pacer().MaxDatagramSize(), 1252);
  big.SetMaxDatagramSize(1500);
  EXPECT_EQ(big.Pacer().MaxDatagramSize(), 1500);
}

TEST(CubicSender, LossCutsOncePerWindow) {
  struct Case {
    const char* name;
    bool reno;
    int64_t window, want;
  } cases[] = {
      {"reno 0.7", true, 100000, 70000},
      {"reno floor", true, 3000, 2 * P},
      {"cubic 0.7", false, 100000, 70000},
      {"cubic floor", false, 3000, 2 * P},
  };
  for (const auto& c : cases) {
    Fixture f(c.reno, c.window);
    int64_t first = f.Send(10);
    f.s.OnCongestionEvent(first, P, 10 * P);
    EXPECT_EQ(f.s.GetCongestionWindow(), c.want) << c.name;
    EXPECT_EQ(f.s.SlowStartThreshold(), c.want) << c.name;
    EXPECT_FALSE(f.s.InSlowStart()) << c.name;
    // Another packet of the same window: no second cut.
    f.s.OnCongestionEvent(first + 5, P, 10 * P);
    EXPECT_EQ(f.s.GetCongestionWindow(), c.want) << c.name;
    // Acks of packets sent before the cut are in recovery and do not grow the window.
    f.Ack(first + 1, first + 3);
    EXPECT_TRUE(f.s.InRecovery()) << c.name;
    EXPECT_EQ(f.s.GetCongestionWindow(), c.want) << c.name;
    // A packet sent after the cut, when lost, cuts again.
    int64_t later = f.Send(1);
    f.s.OnCongestionEvent(later, P, 10 * P);
    EXPECT_LT(f.s.GetCongestionWindow(), c.want == 2 * P ? c.want + 1 : c.want) << c.name;
  }
}

TEST(CubicSender, RenoAddsOneDatagramPerWindow) {
  Fixture f(true, 100000);
  int64_t first = f.Send(10);
  f.s.OnCongestionEvent(first, P, 10 * P);  // window 70000 = 55 datagrams, out of slow start
  int64_t pn = f.Send(200);
  f.Ack(pn, pn + 54);
  EXPECT_EQ(f.s.GetCongestionWindow(), 70000);
  f.Ack(pn + 54, pn + 55);
  EXPECT_EQ(f.s.GetCongestionWindow(), 70000 + P);
}

TEST(CubicSender, CubicRegrowsToTheLastMaximumThenProbes) {
  Fixture f(false, 100 * P);
  int64_t first = f.Send(1);
  f.s.OnCongestionEvent(first, P, 100 * P);
  int64_t cut = f.s.GetCongestionWindow();
  EXPECT_EQ(cut, int64_t(float(100 * P) * 0.7f));
  // Time to the origin: cbrt(2^40 / 410 / 1280 * (W_max - W)) in 1/1024 s, about 4.2 s here.
  bool below = true, above = false;
  for (int ms = 0; ms < 9000; ms += 10) {
    f.now = kT0 + std::chrono::milliseconds(ms);
    int64_t pn = f.Send(2);
    f.Ack(pn, pn + 2);
    if (ms < 3500 && f.s.GetCongestionWindow() >= 100 * P) below = false;
    if (ms >= 8500 && f.s.GetCongestionWindow() > 110 * P) above = true;
  }
  EXPECT_TRUE(below) << "reached the old maximum before the origin time";
  EXPECT_TRUE(above) << "no probing past the old maximum";
  EXPECT_LE(f.s.GetCongestionWindow(), 20000 * P);
}

TEST(CubicSender, HybridSlowStartDelayThreshold) {
  struct Case {
    const char* name;
    Duration min, latest;
    int64_t window;  // packets
    bool exits;
  } cases[] = {
      {"20 ms: 4 ms floor, at it", 20ms, 24ms, 32, false},
      {"20 ms: 4 ms floor, above", 20ms, 24001us, 32, true},
      {"200 ms: 16 ms cap, at it", 200ms, 216ms, 32, false},
      {"200 ms: 16 ms cap, above", 200ms, 216001us, 32, true},
      {"found but below 16 packets", 20ms, 40ms, 15, false},
      {"found at 16 packets", 20ms, 40ms, 16, true},
  };
  for (const auto& c : cases) {
    Fixture f(false, c.window * P);
    f.rtt.min = c.min;
    f.rtt.latest = c.latest;
    f.Send(20);
    for (int i = 0; i < 8; ++i) f.s.MaybeExitSlowStart();  // the round's 8 samples
    EXPECT_EQ(f.s.InSlowStart(), !c.exits) << c.name;
    if (c.exits) {
      EXPECT_EQ(f.s.SlowStartThreshold(), c.window * P) << c.name;
    }
  }
}

TEST(CubicSender, SlowStartGrowsPerAckOnlyWhenWindowLimited) {
  Fixture f(false, 40 * P);
  int64_t pn = f.Send(10);
  // Ten datagrams in flight of a 40-datagram window: application-limited, no growth.
  for (int i = 0; i < 10; ++i) f.s.OnPacketAcked(pn + i, P, 10 * P, f.now);
  EXPECT_EQ(f.s.GetCongestionWindow(), 40 * P);
  pn = f.Send(10);
  f.Ack(pn, pn + 10);
  EXPECT_EQ(f.s.GetCongestionWindow(), 50 * P);
}

TEST(CubicSender, RetransmissionTimeoutAndDatagramSize) {
  Fixture f(false, 100 * P);
  f.Send(5);
  f.s.OnRetransmissionTimeout(false);
  EXPECT_EQ(f.s.GetCongestionWindow(), 100 * P);
  f.s.OnRetransmissionTimeout(true);
  EXPECT_EQ(f.s.GetCongestionWindow(), 2 * P);
  EXPECT_EQ(f.s.SlowStartThreshold(), 50 * P);
  EXPECT_TRUE(f.s.InSlowStart());
  // At the minimum the window follows a larger datagram; a smaller one is refused and changes nothing.
  f.s.SetMaxDatagramSize(1400);
  EXPECT_EQ(f.s.GetCongestionWindow(), 2800);
  f.s.SetMaxDatagramSize(1300);
  EXPECT_EQ(f.s.GetCongestionWindow(), 2800);
  f.s.OnPacketSent(f.now, 0, 100, 1400, true);
  f.s.OnPacketAcked(100, 1400, 2800, f.now);
  EXPECT_EQ(f.s.GetCongestionWindow(), 4200);  // grows by the new size
}

TEST(CubicSender, PacerSpacesAtFiveQuartersOfTheEstimate) {
  Fixture f(false, 40064);
  f.rtt.smoothed = 100ms;
  // 40064 bytes per 100 ms = 3205120 bit/s; the pacer runs at 500800 bytes per second.
  EXPECT_EQ(f.s.BandwidthEstimate(), 3205120u);
  f.s.OnPacketSent(kT0, 0, 0, 10 * P, true);  // the whole burst of 10 datagrams
  EXPECT_FALSE(f.s.HasPacingBudget(kT0));
  EXPECT_EQ(f.s.TimeUntilSend(0), kT0 + 2500us);
  EXPECT_FALSE(f.s.HasPacingBudget(kT0 + 2499us));
  EXPECT_TRUE(f.s.HasPacingBudget(kT0 + 2500us));
  // A small remainder still waits at least 1 ms.
  f.s.OnPacketSent(kT0 + 2500us, 0, 1, 100, true);
  EXPECT_EQ(f.s.TimeUntilSend(0), kT0 + 3500us);
}

}  // namespace
}  // namespace korvel::tuic::congestion
