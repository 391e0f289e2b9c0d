#include "korvel/transport/tuic/congestion/bbr_sender.h"

#include <gtest/gtest.h>

#include "tests/korvel/transport/tuic/congestion_v2/sim_path.h"

namespace korvel::tuic::congestion {
namespace legacy_bbr {

using namespace std::chrono_literals;
using quic::testsim::FakeRTT;
using quic::testsim::SimPath;

const Time kT0 = Time{} + 3600s;
constexpr int64_t P = 1252;

TEST(LegacyBbr, EstimateAndSamplesAtStart) {
  bbrSender s(P, 32 * 1280, 12800000);
  EXPECT_EQ(s.BandwidthEstimate(), kInfiniteBandwidth);  // no RTT statistics
  FakeRTT rtt;
  s.SetRTTStatsProvider(&rtt);
  EXPECT_EQ(s.BandwidthEstimate(), kInfiniteBandwidth);  // statistics without an RTT
  EXPECT_EQ(s.GetCongestionWindow(), 40960);
  EXPECT_EQ(s.MinCongestionWindow(), 4 * P);
  EXPECT_TRUE(s.InSlowStart());
  // The infinite estimate is held at the largest budget, not wrapped.
  EXPECT_TRUE(s.HasPacingBudget(kT0));
  EXPECT_GT(s.getTargetCongestionWindow(2.0), s.MaxCongestionWindow());  // no wrap to a small or negative count
  rtt.smoothed = rtt.min = rtt.latest = 50ms;
  EXPECT_EQ(s.BandwidthEstimate(), uint64_t(40960) * 1000000000 / 50000000 * 8);

  BandwidthSampler b;
  b.OnPacketSent(kT0, 1, P, 0, true);
  b.OnPacketSent(kT0 + 1ms, 2, P, P, true);
  BandwidthSample first = b.OnPacketAcked(kT0 + 50ms, 1);
  EXPECT_TRUE(first.stateAtSend.isValid);
  EXPECT_EQ(first.rtt, 50ms);
  EXPECT_EQ(first.bandwidth, uint64_t(P) * 1000000000 / 50000000 * 8);  // the ack rate alone
  // Reported again: the record is gone.
  BandwidthSample again = b.OnPacketAcked(kT0 + 51ms, 1);
  EXPECT_FALSE(again.stateAtSend.isValid);
  EXPECT_EQ(again.bandwidth, 0u);
  EXPECT_EQ(again.rtt, Duration::max());
  EXPECT_EQ(b.TotalBytesAcked(), P);
  b.OnPacketLost(2);
  b.OnPacketLost(2);
  EXPECT_EQ(b.TotalBytesLost(), P);
  EXPECT_EQ(b.Records(), 0u);
}

TEST(LegacyBbr, DatagramSizeMovesTheMinimumWindow) {
  bbrSender s(P, 4 * P, 12800000);
  s.SetMaxDatagramSize(1452);
  EXPECT_EQ(s.GetCongestionWindow(), 4 * 1452);
  s.SetMaxDatagramSize(1300);
  EXPECT_EQ(s.MinCongestionWindow(), 4 * 1452);
}

TEST(LegacyBbr, RunsTheModeMachineOnABottleneck) {
  constexpr int64_t kRate = 20000000 / 8;
  bbrSender s(P, 32 * 1280, 12800000);
  SimPath path(s, kRate, 50ms, kRate / 20);
  path.size = P;
  std::vector<bbrMode> modes;
  path.afterEvent = [&] {
    if (modes.empty() || modes.back() != s.Mode()) modes.push_back(s.Mode());
    EXPECT_GE(s.GetCongestionWindow(), s.MinCongestionWindow());
    EXPECT_LE(s.GetCongestionWindow(), s.MaxCongestionWindow());
  };
  path.Run(2s);
  path.ResetCounters();
  path.Run(13s);
  std::printf("legacy bbr: %.2f Mbit/s, queue delay mean %.1f ms, %lld drops\n", path.Goodput() * 8 / 1e6,
              std::chrono::duration<double, std::milli>(path.MeanQueueDelay()).count(), (long long)path.dropped);
  std::string seq;
  for (auto m : modes) seq += std::to_string(int(m));
  std::printf("modes %s, window %lld\n", seq.c_str(), (long long)s.GetCongestionWindow());
  ASSERT_GE(modes.size(), 3u);
  EXPECT_EQ(modes[0], bbrMode::STARTUP);
  EXPECT_EQ(modes[1], bbrMode::DRAIN);
  // With a standing queue the minimum RTT is not renewed: PROBE_RTT comes within the 15 s.
  EXPECT_NE(std::find(modes.begin(), modes.end(), bbrMode::PROBE_RTT), modes.end());
  EXPECT_GE(path.Goodput(), 0.85 * kRate);
  EXPECT_GE(s.MinRtt(), 50ms);
  EXPECT_LE(s.MinRtt(), 52ms);
  // Records do not pile up behind what the transport can still report.
  EXPECT_LE(s.Sampler().Records(), path.out.size());
}

}  // namespace legacy_bbr
}  // namespace korvel::tuic::congestion
