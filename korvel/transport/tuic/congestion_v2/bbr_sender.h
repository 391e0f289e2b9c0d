// The kernel's main QUIC congestion controller: BBR version 1 (a model of the bottleneck bandwidth and the
// minimum RTT; STARTUP, DRAIN, PROBE_BW and PROBE_RTT; pacing and a window derived from the model), with a
// startup exit on heavy loss, optional overshoot detection, three parameter profiles, and a loss-recovery window
// used only after startup.
#pragma once

#include <functional>
#include <string>

#include "korvel/transport/tuic/congestion_v2/bandwidth_sampler.h"
#include "korvel/transport/tuic/congestion_v2/pacer.h"

namespace korvel::tuic::congestion_v2 {

using Profile = std::string;

// STARTUP leads to DRAIN and then PROBE_BW. PROBE_RTT can interrupt any of them and returns to
// PROBE_BW, or to STARTUP if full bandwidth was not reached.
enum class bbrMode { STARTUP = 0, DRAIN = 1, PROBE_BW = 2, PROBE_RTT = 3 };
// CONSERVATION lasts for about the first round after a loss and lets out roughly what is
// acknowledged; GROWTH then also adds the acknowledged bytes to the recovery window.
enum class bbrRecoveryState { NOT_IN_RECOVERY = 0, CONSERVATION = 1, GROWTH = 2 };

// Integers below 10000 for the start of the gain cycle; the process-wide source when none is given.
using RandomSource = std::function<int()>;

// The connection asks CanSend for room in the window and HasPacingBudget for permission to send
// now. It reports sends and events through OnPacketSent and OnCongestionEventEx; the finer-grained
// callbacks are empty because BBR needs the acknowledgements and losses of an event together.
class bbrSender final : public quic::CongestionControlEx {
 public:
  bbrSender(int64_t maxDatagramSize, int64_t initialCongestionWindow, int64_t maxCongestionWindow,
            const Profile& profile, RandomSource random = {});
  // Not copyable, since the pacer is constructed with a pointer to this very object.
  bbrSender(const bbrSender&) = delete;
  bbrSender& operator=(const bbrSender&) = delete;

  void SetRTTStatsProvider(const quic::RTTStatsProvider* rtt) override { rttStats_ = rtt; }
  Time TimeUntilSend(int64_t) override { return pacer_.TimeUntilSend(); }
  // Asks for a whole datagram's worth of budget, so packets are not released on a partial one.
  bool HasPacingBudget(Time now) override { return pacer_.Budget(now) >= maxDatagramSize_; }
  void OnPacketSent(Time sentTime, int64_t bytesInFlight, int64_t packetNumber, int64_t bytes,
                    bool isRetransmittable) override;
  // Strictly less, so a packet may start while any room is left and can carry the total slightly
  // past the window.
  bool CanSend(int64_t bytesInFlight) override { return bytesInFlight < GetCongestionWindow(); }
  void MaybeExitSlowStart() override {}
  void OnPacketAcked(int64_t, int64_t, int64_t, Time) override {}
  void OnCongestionEvent(int64_t, int64_t, int64_t) override {}
  void OnCongestionEventEx(int64_t priorInFlight, Time eventTime, std::span<const quic::AckedPacketInfo> acked,
                           std::span<const quic::LostPacketInfo> lost) override;
  void OnRetransmissionTimeout(bool) override {}
  void SetMaxDatagramSize(int64_t size) override;
  // STARTUP is reported as slow start, its nearest counterpart in a loss-based controller.
  bool InSlowStart() override { return mode_ == bbrMode::STARTUP; }
  bool InRecovery() override { return recoveryState_ != bbrRecoveryState::NOT_IN_RECOVERY; }
  int64_t GetCongestionWindow() override;

  // Bits per second.
  Bandwidth PacingRate() const;
  // The pacer's rate source, bytes per second.
  int64_t bandwidthForPacer() const;

  // State, for tests and traces.
  bbrMode Mode() const { return mode_; }
  bbrRecoveryState RecoveryState() const { return recoveryState_; }
  const Profile& profile() const { return profile_; }
  Bandwidth BandwidthEstimate() const { return maxBandwidth_.GetBest(); }
  // Zero until the first sample, unlike getMinRtt, which falls back to other sources.
  Duration MinRtt() const { return minRtt_; }
  int64_t MinCongestionWindow() const { return minCongestionWindow_; }
  int64_t MaxCongestionWindow() const { return maxCongestionWindow_; }
  int64_t InitialCongestionWindow() const { return initialCongestionWindow_; }
  int64_t CongestionWindowValue() const { return congestionWindow_; }
  int64_t RecoveryWindow() const { return recoveryWindow_; }
  int64_t MaxDatagramSize() const { return maxDatagramSize_; }
  double PacingGain() const { return pacingGain_; }
  double CongestionWindowGain() const { return congestionWindowGain_; }
  double HighGain() const { return highGain_; }
  double HighCwndGain() const { return highCwndGain_; }
  double CongestionWindowGainConstant() const { return congestionWindowGainConstant_; }
  uint64_t NumStartupRtts() const { return numStartupRtts_; }
  bool DrainToTarget() const { return drainToTarget_; }
  bool DetectOvershooting() const { return detectOvershooting_; }
  uint8_t BytesLostMultiplier() const { return bytesLostMultiplierWhileDetectingOvershooting_; }
  bool AckAggregationDuringStartup() const { return enableAckAggregationDuringStartup_; }
  bool ExpireAckAggregationInStartup() const { return expireAckAggregationInStartup_; }
  bool IsAtFullBandwidth() const { return isAtFullBandwidth_; }
  uint64_t RoundsWithoutBandwidthGain() const { return roundsWithoutBandwidthGain_; }
  roundTripCount RoundTripCount() const { return roundTripCount_; }
  int CycleOffset() const { return cycleCurrentOffset_; }
  Time ExitProbeRttAt() const { return exitProbeRttAt_; }
  const bandwidthSampler& Sampler() const { return sampler_; }
  int64_t getTargetCongestionWindow(double gain) const;

 private:
  void applyProfile(const Profile& p);
  Duration getMinRtt() const;
  bool updateBandwidthAndMinRtt(Time now, const congestionEventSample& sample, bool ackedSomething);
  void updateGainCyclePhase(Time now, int64_t priorInFlight, bool hasLosses);
  void checkIfFullBandwidthReached(const sendTimeState& lastPacketSendState);
  void maybeExitStartupOrDrain(Time now);
  void maybeEnterOrExitProbeRtt(Time now, bool isRoundStart, bool minRttExpired);
  void enterProbeBandwidthMode(Time now);
  void calculatePacingRate(int64_t bytesLost);
  void calculateCongestionWindow(int64_t bytesAcked, int64_t excessAcked);
  void calculateRecoveryWindow(int64_t bytesAcked, int64_t bytesLost);

  // Borrowed, not owned, and possibly null; a provider that is set must outlive its use here.
  const quic::RTTStatsProvider* rttStats_ = nullptr;
  Pacer pacer_;
  bbrMode mode_ = bbrMode::STARTUP;
  bandwidthSampler sampler_;
  roundTripCount roundTripCount_ = 0;
  int64_t lastSentPacket_ = -1;
  // The round ends once a packet above this number is acknowledged; -1 makes the first
  // acknowledgement start a round.
  int64_t currentRoundTripEnd_ = -1;
  uint64_t numLossEventsInRound_ = 0;
  int64_t bytesLostInRound_ = 0;
  // Indexed by roundTripCount_, so old maxima expire only as rounds pass.
  MaxBandwidthFilter maxBandwidth_;
  Duration minRtt_{};
  // When minRtt_ was last lowered, replaced or confirmed by PROBE_RTT; its age decides when the
  // next probe is due.
  Time minRttTimestamp_{};
  int64_t congestionWindow_;
  int64_t initialCongestionWindow_;
  int64_t maxCongestionWindow_;
  int64_t minCongestionWindow_;
  Profile profile_;
  double highGain_ = 0, highCwndGain_ = 0, drainGain_ = 0;
  // Zero means not set, and PacingRate then derives a rate from the initial window.
  Bandwidth pacingRate_ = 0;
  double pacingGain_ = 1, congestionWindowGain_ = 1, congestionWindowGainConstant_ = 2;
  uint64_t numStartupRtts_ = 3;
  int cycleCurrentOffset_ = 0;
  Time lastCycleStart_{};
  // Once true it stays true, which turns on loss recovery and lets the window shrink to its
  // target.
  bool isAtFullBandwidth_ = false;
  uint64_t roundsWithoutBandwidthGain_ = 0;
  // The mark that startup growth is measured against. It moves only when the target is met, so
  // slow growth over several rounds can add up to a gain.
  Bandwidth bandwidthAtLastRound_ = 0;
  bool exitingQuiescence_ = false;
  // Zero while PROBE_RTT still waits for the bytes in flight to drain.
  Time exitProbeRttAt_{};
  bool probeRttRoundPassed_ = false;
  bool lastSampleIsAppLimited_ = false;
  bool hasNoAppLimitedSample_ = false;
  bbrRecoveryState recoveryState_ = bbrRecoveryState::NOT_IN_RECOVERY;
  // The last packet sent when the latest loss was seen; recovery can end only after a later one is
  // acknowledged.
  int64_t endRecoveryAt_ = -1;
  // Zero at the start of recovery asks calculateRecoveryWindow for a fresh value.
  int64_t recoveryWindow_;
  bool enableAckAggregationDuringStartup_ = false;
  bool expireAckAggregationInStartup_ = false;
  bool drainToTarget_ = false;
  bool detectOvershooting_ = false;
  // Summed over the whole of startup, not per round, and cleared when the rate is corrected.
  int64_t bytesLostWhileDetectingOvershooting_ = 0;
  uint8_t bytesLostMultiplierWhileDetectingOvershooting_ = 2;
  int64_t cwndToCalculateMinPacingRate_;
  int64_t maxCongestionWindowWithNetworkParametersAdjusted_;
  int64_t maxDatagramSize_;
  // Set on each send and recomputed on each event from the amount before it, less the acknowledged
  // and lost bytes. Draining and the recovery window depend on it.
  int64_t bytesInFlight_ = 0;
  RandomSource random_;
};

// The sender "bbr" and "bbr_kalvo_v2" install.
quic::CongestionControlPtr NewBbrSender(int64_t maxDatagramSize, int64_t initialCongestionWindow,
                                        int64_t maxCongestionWindow, const Profile& profile);

}  // namespace korvel::tuic::congestion_v2
