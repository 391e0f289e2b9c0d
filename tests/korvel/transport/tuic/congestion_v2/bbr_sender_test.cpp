#include "korvel/transport/tuic/congestion_v2/bbr_sender.h"

#include <gtest/gtest.h>

#include "korvel/transport/tuic/congestion/cubic_sender.h"
#include "tests/korvel/transport/tuic/congestion_v2/sim_path.h"

namespace korvel::tuic::congestion_v2 {
namespace {

using namespace std::chrono_literals;
using quic::testsim::FakeRTT;
using quic::testsim::SimPath;

const Time kT0 = Time{} + 3600s;
constexpr int64_t P = 1252;
constexpr int64_t kRate = 20000000 / 8;  // 20 Mbit/s in bytes per second
constexpr int64_t kBdp = kRate / 20;     // at 50 ms

quic::AckedPacketInfo Ack(int64_t pn) { return {pn, P, {}}; }

TEST(BbrSender, StartValuesAndProfiles) {
  struct Case {
    const char* name;
    const char* row;
    double highGain, highCwndGain, cwndGainConstant;
    uint64_t startupRtts;
    bool drainToTarget, detectOvershooting;
    int lostMultiplier;
    bool ackAggregationInStartup, overestimateAvoidance;
  } cases[] = {
      {"", "standard", 2.885, 2.0, 2.0, 3, false, false, 2, false, false},
      {"standard", "standard", 2.885, 2.0, 2.0, 3, false, false, 2, false, false},
      {"Aggressive", "standard", 2.885, 2.0, 2.0, 3, false, false, 2, false, false},
      {"aggressive", "aggressive", 3.0, 2.25, 2.5, 4, false, false, 2, true, false},
      {"conservative", "conservative", 2.25, 1.75, 1.75, 2, true, true, 1, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bbrSender s(P, 32 * P, 20000 * P, c.name);
    EXPECT_EQ(s.profile(), c.name);  // the name as passed, whichever row it selected
    EXPECT_EQ(s.HighGain(), c.highGain);
    EXPECT_EQ(s.HighCwndGain(), c.highCwndGain);
    EXPECT_EQ(s.CongestionWindowGainConstant(), c.cwndGainConstant);
    EXPECT_EQ(s.NumStartupRtts(), c.startupRtts);
    EXPECT_EQ(s.DrainToTarget(), c.drainToTarget);
    EXPECT_EQ(s.DetectOvershooting(), c.detectOvershooting);
    EXPECT_EQ(s.BytesLostMultiplier(), c.lostMultiplier);
    EXPECT_EQ(s.AckAggregationDuringStartup(), c.ackAggregationInStartup);
    EXPECT_EQ(s.ExpireAckAggregationInStartup(), c.ackAggregationInStartup);
    EXPECT_EQ(s.Sampler().IsOverestimateAvoidanceEnabled(), c.overestimateAvoidance);
    EXPECT_EQ(s.Sampler().Tracker().ReduceExtraAckedOnBandwidthIncrease(), c.overestimateAvoidance);
    EXPECT_EQ(s.Mode(), bbrMode::STARTUP);
    EXPECT_TRUE(s.InSlowStart());
    EXPECT_EQ(s.PacingGain(), c.highGain);
    EXPECT_EQ(s.CongestionWindowGain(), c.highCwndGain);
    EXPECT_EQ(s.GetCongestionWindow(), 32 * P);
    EXPECT_EQ(s.MinCongestionWindow(), 5008);
    // Before any sample: the target is the initial window times the gain, and the pacer runs at the high gain
    // over the initial window per (assumed) 100 ms.
    EXPECT_EQ(s.getTargetCongestionWindow(c.highCwndGain), int64_t(double(32 * P) * c.highCwndGain));
    EXPECT_EQ(s.bandwidthForPacer(), int64_t(double(Bandwidth(c.highGain * double(rate(32 * P, 100ms)))) * 0.125));
  }
}

TEST(BbrSender, PacerBurstAndDelay) {
  bbrSender s(P, 32 * P, 20000 * P, "");
  FakeRTT rtt;
  rtt.min = rtt.smoothed = rtt.latest = 50ms;
  s.SetRTTStatsProvider(&rtt);
  // No sample yet: 2.885 × 40064 bytes per 50 ms ≈ 2.31 MB/s; a burst of 10 datagrams of the pacer's 1280.
  EXPECT_TRUE(s.HasPacingBudget(kT0));
  int64_t rateBytes = s.bandwidthForPacer();
  EXPECT_NEAR(double(rateBytes), 2.885 * 40064 * 20, 2.885 * 40064 * 20 * 0.001);
  int64_t sent = 0;
  for (int pn = 0; s.HasPacingBudget(kT0); ++pn) {
    s.OnPacketSent(kT0, sent, pn, P, true);
    sent += P;
  }
  EXPECT_EQ(sent, 10 * P);  // 12800 bytes of budget: ten 1252-byte packets, the eleventh finds 280
  Time next = s.TimeUntilSend(sent);
  ASSERT_NE(next, Time{});
  // The 1000 bytes missing to a 1280-byte datagram, at the rate, but at least 1 ms.
  Duration want = std::max<Duration>(Duration((int64_t(1280 - 280) * 1000000000 + rateBytes - 1) / rateBytes), 1ms);
  EXPECT_EQ(next - kT0, want);
}

TEST(BbrSender, DatagramSizeRescalesPacketSizedWindows) {
  bbrSender s(P, 32 * P, 20000 * P, "");
  s.SetMaxDatagramSize(1452);
  EXPECT_EQ(s.GetCongestionWindow(), 32 * 1452);
  EXPECT_EQ(s.InitialCongestionWindow(), 32 * 1452);
  EXPECT_EQ(s.MaxCongestionWindow(), 20000 * 1452);
  EXPECT_EQ(s.MinCongestionWindow(), 4 * 1452);
  s.SetMaxDatagramSize(1300);  // refused: sizes only grow
  EXPECT_EQ(s.MaxDatagramSize(), 1452);
  EXPECT_EQ(s.GetCongestionWindow(), 32 * 1452);
}

// Sends n packets at t, with the bytes in flight counted up from inFlight; gives the next packet number.
int64_t SendAt(bbrSender& s, Time t, int64_t first, int n, int64_t& inFlight) {
  for (int i = 0; i < n; ++i) {
    s.OnPacketSent(t, inFlight, first + i, P, true);
    inFlight += P;
  }
  return first + n;
}

TEST(BbrSender, LossOnlyEventCountsNoRoundAndStartupNeverRecovers) {
  bbrSender s(P, 32 * P, 20000 * P, "");
  FakeRTT rtt;
  rtt.min = rtt.smoothed = rtt.latest = 50ms;
  s.SetRTTStatsProvider(&rtt);
  int64_t inFlight = 0;
  int64_t pn = SendAt(s, kT0, 0, 20, inFlight);
  // Only losses: no round, and the records up to the largest lost go.
  quic::LostPacketInfo lost[] = {{0, P}, {1, P}, {2, P}};
  s.OnCongestionEventEx(inFlight, kT0 + 60ms, {}, lost);
  inFlight -= 3 * P;
  EXPECT_EQ(s.RoundTripCount(), 0u);
  EXPECT_EQ(s.Sampler().Records().FirstPacket(), 3);
  EXPECT_EQ(s.Sampler().TotalBytesLost(), 3 * P);
  // Acknowledgements with losses in every event: STARTUP keeps its window growing and never enters recovery.
  int64_t window = s.GetCongestionWindow();
  Time t = kT0 + 60ms;
  for (int64_t a = 3; a + 1 < 20; a += 2) {
    t += 1ms;
    quic::AckedPacketInfo acked[] = {Ack(a)};
    quic::LostPacketInfo l[] = {{a + 1, P}};
    s.OnCongestionEventEx(inFlight, t, acked, l);
    inFlight -= 2 * P;
    EXPECT_FALSE(s.InRecovery());
    EXPECT_EQ(s.RecoveryState(), bbrRecoveryState::NOT_IN_RECOVERY);
    EXPECT_EQ(s.GetCongestionWindow(), window + P) << a;
    window = s.GetCongestionWindow();
  }
  EXPECT_EQ(s.Mode(), bbrMode::STARTUP);
  EXPECT_GE(s.RoundTripCount(), 1u);
  (void)pn;
}

// Drives a sender over the simulated bottleneck; P-sized packets, a queue of one round trip.
struct Drive {
  bbrSender s;
  SimPath path;
  explicit Drive(const char* profile, double loss = 0, int64_t queue = kBdp)
      : s(P, 32 * P, 20000 * P, profile, [] { return 4321; }), path(s, kRate, 50ms, queue) {
    path.size = P;
    path.loss = loss;
  }
};

TEST(BbrSender, FindsTheBottleneckAndKeepsTheQueueLow) {
  for (const char* profile : {"standard", "aggressive", "conservative"}) {
    SCOPED_TRACE(profile);
    Drive r(profile);
    roundTripCount drainAt = 0;
    r.path.afterEvent = [&] {
      if (!drainAt && r.s.Mode() != bbrMode::STARTUP) drainAt = r.s.RoundTripCount();
    };
    r.path.Run(3s);
    ASSERT_NE(drainAt, 0u);
    EXPECT_EQ(r.s.Mode(), bbrMode::PROBE_BW);
    EXPECT_TRUE(r.s.IsAtFullBandwidth());
    // The model: the bottleneck rate within a few percent (the 1.25 probes may see a little above it), and the
    // propagation RTT.
    EXPECT_GE(double(r.s.BandwidthEstimate()), 0.95 * 8 * kRate);
    EXPECT_LE(double(r.s.BandwidthEstimate()), 1.05 * 8 * kRate);
    EXPECT_GE(r.s.MinRtt(), 50ms);
    EXPECT_LE(r.s.MinRtt(), 52ms);
    // Steady state: the link full, the queue a fraction of a round trip, nothing dropped.
    r.path.ResetCounters();
    r.path.Run(5s);
    std::printf("%s: %.2f Mbit/s, queue delay mean %.1f ms max %.1f ms, %lld drops, startup ended at round %llu\n",
                profile, r.path.Goodput() * 8 / 1e6,
                std::chrono::duration<double, std::milli>(r.path.MeanQueueDelay()).count(),
                std::chrono::duration<double, std::milli>(r.path.maxQueueDelay).count(), (long long)r.path.dropped,
                (unsigned long long)drainAt);
    EXPECT_GE(r.path.Goodput(), 0.9 * kRate);
    EXPECT_LT(r.path.MeanQueueDelay(), 25ms);
    EXPECT_EQ(r.path.dropped, 0);
  }
}

TEST(BbrSender, ProfilesDifferInStartupLengthAndWindow) {
  struct Seen {
    roundTripCount drainAt = 0;
    uint64_t flatRounds = 0;  // rounds without growth when startup ended
    int64_t maxSteadyWindow = 0;
  };
  auto measure = [](const char* profile) {
    Drive r(profile, 0, 4 * kBdp);  // room for every profile's probing without drops
    Seen s;
    r.path.afterEvent = [&] {
      if (!s.drainAt && r.s.Mode() != bbrMode::STARTUP) {
        s.drainAt = r.s.RoundTripCount();
        s.flatRounds = r.s.RoundsWithoutBandwidthGain();
      }
    };
    r.path.Run(3s);
    r.path.afterEvent = [&] { s.maxSteadyWindow = std::max(s.maxSteadyWindow, r.s.GetCongestionWindow()); };
    r.path.Run(3s);
    EXPECT_EQ(r.path.dropped, 0) << profile;
    std::printf("%s: startup left at round %llu, steady window at most %.2f BDP\n", profile,
                (unsigned long long)s.drainAt, double(s.maxSteadyWindow) / kBdp);
    return s;
  };
  Seen conservative = measure("conservative"), standard = measure("standard"), aggressive = measure("aggressive");
  // Startup ends after 2, 3 and 4 rounds without 25 % growth, not on loss.
  EXPECT_EQ(conservative.flatRounds, 2u);
  EXPECT_EQ(standard.flatRounds, 3u);
  EXPECT_EQ(aggressive.flatRounds, 4u);
  // The steady window is the window gain over the BDP, plus aggregation: 1.75, 2.0 and 2.5.
  EXPECT_LT(conservative.maxSteadyWindow, standard.maxSteadyWindow);
  EXPECT_LT(standard.maxSteadyWindow, aggressive.maxSteadyWindow);
  EXPECT_NEAR(double(conservative.maxSteadyWindow) / kBdp, 1.75, 0.3);
  EXPECT_NEAR(double(standard.maxSteadyWindow) / kBdp, 2.0, 0.3);
  EXPECT_NEAR(double(aggressive.maxSteadyWindow) / kBdp, 2.5, 0.35);
}

TEST(BbrSender, ProbesRttAfterTenSecondsAtTheMinimumWindow) {
  Drive r("");
  r.path.Run(2s);
  ASSERT_EQ(r.s.Mode(), bbrMode::PROBE_BW);
  Time enteredAt{}, timerSetAt{}, leftAt{};
  int64_t inFlightWhenTimed = -1;
  r.path.afterEvent = [&] {
    if (r.s.Mode() == bbrMode::PROBE_RTT) {
      if (enteredAt == Time{}) enteredAt = r.path.now;
      EXPECT_EQ(r.s.GetCongestionWindow(), 5008);
      EXPECT_FALSE(r.s.CanSend(5008));
      if (timerSetAt == Time{} && r.s.ExitProbeRttAt() != Time{}) {
        timerSetAt = r.path.now;
        inFlightWhenTimed = r.path.inFlight;
      }
    } else if (enteredAt != Time{} && leftAt == Time{}) {
      leftAt = r.path.now;
    }
  };
  r.path.Run(10s);
  ASSERT_NE(enteredAt, Time{}) << "no PROBE_RTT in 12 s";
  ASSERT_NE(leftAt, Time{});
  // The minimum RTT was last lowered in startup: it expires 10 s later.
  EXPECT_GE(enteredAt - r.path.start, 10s);
  EXPECT_LT(enteredAt - r.path.start, 11s);
  // The 200 ms run only once the flight is within 1452 bytes of the minimum window (5008 + 1452 = 6460).
  ASSERT_NE(timerSetAt, Time{});
  EXPECT_LT(inFlightWhenTimed, 6460);
  EXPECT_GE(leftAt - timerSetAt, 200ms);
  EXPECT_LT(leftAt - timerSetAt, 300ms);
  EXPECT_EQ(r.s.Mode(), bbrMode::PROBE_BW);
  EXPECT_GE(double(r.s.BandwidthEstimate()), 0.9 * 8 * kRate);
}

TEST(BbrSender, AppLimitedSamplesDoNotLowerTheEstimate) {
  Drive r("");
  r.path.Run(3s);
  ASSERT_EQ(r.s.Mode(), bbrMode::PROBE_BW);
  Bandwidth full = r.s.BandwidthEstimate();
  // The application now offers a quarter of the link for 3 s, some 60 round trips: well past the 10-round window
  // that would age the estimate out if these samples counted.
  r.path.appRate = kRate / 4.0;
  r.path.ResetCounters();
  r.path.Run(3s);
  EXPECT_NEAR(r.path.Goodput(), kRate / 4.0, kRate * 0.02);
  EXPECT_GE(r.s.BandwidthEstimate(), full * 9 / 10);
  EXPECT_TRUE(r.s.Sampler().IsAppLimited());
  // Offered the whole link again, it fills it at once: no new startup needed.
  r.path.appRate = 0;
  r.path.Run(500ms);
  r.path.ResetCounters();
  r.path.Run(1s);
  EXPECT_GE(r.path.Goodput(), 0.9 * kRate);
}

TEST(BbrSender, RandomLossKeepsTheRateWhereCubicCollapses) {
  Drive r("", 0.01);
  r.path.Run(3s);
  r.path.ResetCounters();
  r.path.Run(6s);
  double bbr = r.path.Goodput();
  congestion::cubicSender cubic(false, P, 32 * P, 20000 * P);
  SimPath c(cubic, kRate, 50ms, kBdp);
  c.size = P;
  c.loss = 0.01;
  c.Run(3s);
  c.ResetCounters();
  c.Run(6s);
  std::printf("1%% loss: bbr %.2f Mbit/s, cubic %.2f Mbit/s\n", bbr * 8 / 1e6, c.Goodput() * 8 / 1e6);
  // 1 % loss removes 1 % of the bytes; BBR does not read it as congestion.
  EXPECT_GE(bbr, 0.85 * kRate);
  EXPECT_LT(c.Goodput(), 0.6 * kRate);
}

TEST(BbrSender, LossAfterStartupRecoversThroughConservationAndGrowth) {
  Drive r("");
  r.path.Run(3s);
  ASSERT_TRUE(r.s.IsAtFullBandwidth());
  // Bursts of loss from now on: recovery holds the window near the flight and leaves once a packet sent after
  // the last loss is acknowledged without loss.
  std::vector<bbrRecoveryState> states;
  r.path.afterEvent = [&] {
    if (states.empty() || states.back() != r.s.RecoveryState()) states.push_back(r.s.RecoveryState());
    if (r.s.InRecovery()) {
      EXPECT_LE(r.s.GetCongestionWindow(), r.s.RecoveryWindow());
      EXPECT_GE(r.s.RecoveryWindow(), r.s.MinCongestionWindow());
    }
  };
  r.path.loss = 0.05;
  r.path.Run(300ms);
  r.path.loss = 0;
  r.path.Run(1s);
  ASSERT_GE(states.size(), 3u);
  auto conservation = std::find(states.begin(), states.end(), bbrRecoveryState::CONSERVATION);
  ASSERT_NE(conservation, states.end());
  EXPECT_EQ(*(conservation + 1), bbrRecoveryState::GROWTH);
  EXPECT_EQ(states.back(), bbrRecoveryState::NOT_IN_RECOVERY);
  EXPECT_FALSE(r.s.InRecovery());
}

TEST(BbrSender, HeavyStartupLossEndsStartup) {
  // A queue of four packets: startup's 2.885 gain overflows it every round, eight and more drops a round.
  Drive r("", 0, 4 * P);
  roundTripCount drainAt = 0;
  r.path.afterEvent = [&] {
    if (!drainAt && r.s.Mode() != bbrMode::STARTUP) drainAt = r.s.RoundTripCount();
  };
  Drive ref("", 0, 4 * kBdp);
  roundTripCount refDrainAt = 0;
  ref.path.afterEvent = [&] {
    if (!refDrainAt && ref.s.Mode() != bbrMode::STARTUP) refDrainAt = ref.s.RoundTripCount();
  };
  r.path.Run(3s);
  ref.path.Run(3s);
  ASSERT_NE(drainAt, 0u);
  ASSERT_NE(refDrainAt, 0u);
  EXPECT_GT(r.path.dropped, 8);
  EXPECT_LT(drainAt, refDrainAt);
}

}  // namespace
}  // namespace korvel::tuic::congestion_v2
