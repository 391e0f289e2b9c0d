#include "korvel/transport/hysteria/congestion/brutal.h"

#include <gtest/gtest.h>

#include <vector>

namespace korvel::hysteria::congestion {
namespace {

using namespace std::chrono_literals;

struct FakeRTT final : quic::RTTStatsProvider {
  Duration smoothed{}, latest{};
  Duration SmoothedRTT() const override { return smoothed; }
  Duration MinRTT() const override { return latest; }
  Duration LatestRTT() const override { return latest; }
};

const Time kT0 = Time{} + 3600s;

// Feeds one event of a acknowledged and l lost packets at time t.
void Event(BrutalSender& s, Time t, size_t a, size_t l) {
  std::vector<quic::AckedPacketInfo> acked(a);
  std::vector<quic::LostPacketInfo> lost(l);
  s.OnCongestionEventEx(0, t, acked, lost);
}

TEST(Brutal, WindowFollowsRTTRateAndAckRate) {
  FakeRTT rtt;
  BrutalSender s(12500000);
  s.SetRTTStatsProvider(&rtt);
  EXPECT_EQ(s.GetCongestionWindow(), 10240);  // no RTT yet
  rtt.smoothed = 100ms;
  rtt.latest = 40ms;  // the larger of the two counts
  EXPECT_EQ(s.GetCongestionWindow(), 1875000);
  EXPECT_TRUE(s.CanSend(1874999));
  EXPECT_FALSE(s.CanSend(1875000));
  Event(s, kT0, 500, 500);
  EXPECT_DOUBLE_EQ(s.AckRate(), 0.8);
  EXPECT_EQ(s.GetCongestionWindow(), 2343750);
  EXPECT_EQ(s.PacingRate(), 15625000);
  EXPECT_FALSE(s.InSlowStart());
  EXPECT_FALSE(s.InRecovery());
}

TEST(Brutal, AckRateSampler) {
  struct Case {
    const char* name;
    size_t acked, lost;
    double want;
  } cases[] = {
      {"45 samples are too few", 40, 5, 1},
      {"10 % loss", 900, 100, 0.9},
      {"half lost is floored", 500, 500, 0.8},
      {"all lost is floored", 0, 60, 0.8},
  };
  for (const auto& c : cases) {
    BrutalSender s(1000000);
    Event(s, kT0, c.acked, c.lost);
    EXPECT_DOUBLE_EQ(s.AckRate(), c.want) << c.name;
  }
}

TEST(Brutal, SamplerAddsWithinASecondAndForgetsOldSlots) {
  BrutalSender s(1000000);
  // Two events in one second add up to 60 samples (either alone is too few).
  Event(s, kT0 + 100ms, 27, 3);
  Event(s, kT0 + 900ms, 27, 3);
  EXPECT_DOUBLE_EQ(s.AckRate(), 0.9);

  // A slot 4 s old still counts...
  BrutalSender t(1000000);
  Event(t, kT0, 90, 10);
  Event(t, kT0 + 4s, 0, 0);
  EXPECT_DOUBLE_EQ(t.AckRate(), 0.9);
  // ...one last written 6 s before the event does not (its own slot is another one).
  BrutalSender u(1000000);
  Event(u, kT0, 90, 10);
  Event(u, kT0 + 6s, 0, 0);
  EXPECT_DOUBLE_EQ(u.AckRate(), 1);
}

TEST(Brutal, PacerBurstAndDelay) {
  // 12.5 MB/s: 2 ms of sending is 25000 bytes; 1 MB/s: 10 datagrams, 12520.
  for (auto [rate, burst] : {std::pair<uint64_t, int64_t>{12500000, 25000}, {1000000, 12520}}) {
    BrutalSender s(rate);
    EXPECT_EQ(s.TimeUntilSend(0), Time{}) << rate;  // the initial budget covers a datagram
    EXPECT_TRUE(s.HasPacingBudget(kT0));
    // Drain the bucket in one go at kT0: the budget there is the burst.
    s.OnPacketSent(kT0, 0, 0, burst, true);
    Time next = s.TimeUntilSend(0);
    ASSERT_NE(next, Time{}) << rate;
    Duration wait = next - kT0;
    EXPECT_GE(wait, 1ms) << rate;
    // 1252 bytes at 1 MB/s take 1.252 ms; at 12.5 MB/s 0.1 ms, raised to 1 ms.
    EXPECT_EQ(wait, rate == 1000000 ? Duration(1252000ns) : Duration(1ms)) << rate;
    EXPECT_FALSE(s.HasPacingBudget(kT0 + 50us));
    EXPECT_TRUE(s.HasPacingBudget(kT0 + 2ms));
    // The bucket holds at most the burst however long the sender waits.
    s.OnPacketSent(kT0 + 10s, 0, 1, burst, true);
    EXPECT_NE(s.TimeUntilSend(0), Time{}) << rate;
  }
}

TEST(Brutal, LargerDatagramsNeedMoreBudget) {
  BrutalSender s(100000);
  s.OnPacketSent(kT0, 0, 0, 12520 - 1300, true);  // 1300 left
  EXPECT_EQ(s.TimeUntilSend(0), Time{});
  s.SetMaxDatagramSize(1452);
  EXPECT_EQ(s.TimeUntilSend(0) - kT0, 1520000ns);  // 152 bytes short at 100 kB/s
}

TEST(Brutal, FactoryRefusesZeroRate) {
  auto bad = NewBrutalFactory(0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "brutal: rate must be above 0");
  auto good = NewBrutalFactory(1250000);
  ASSERT_TRUE(good);
  auto a = (*good)(), b = (*good)();
  ASSERT_NE(a, nullptr);
  EXPECT_NE(a.get(), b.get());  // one sender per connection
  EXPECT_NE(dynamic_cast<BrutalSender*>(a.get()), nullptr);
}

}  // namespace
}  // namespace korvel::hysteria::congestion
