/*
 * Runs BBR over the sampler's measurements and turns them into a pacing rate and a congestion
 * window. Each send updates the pacer, the bytes in flight and the sampler's record; each
 * congestion event then drives the rest in OnCongestionEventEx. There, round counting and recovery
 * come first, then the bandwidth and RTT model, then the mode changes, and last the pacing rate
 * and the windows, each step reading what the earlier ones stored. The members carry no lock, so
 * the calls on one sender must not overlap. Parameter profiles set the gains and the optional
 * startup behaviour at construction.
 */
#include "korvel/transport/tuic/congestion_v2/bbr_sender.h"

#include <algorithm>
#include <mutex>
#include <random>

#include "korvel/log/log.h"

namespace korvel::tuic::congestion_v2 {

namespace {

using namespace std::chrono_literals;

// In round trips: a bandwidth maximum ages out after ten rounds, not after a fixed time.
constexpr roundTripCount kBandwidthWindowSize = 10;
// One phase probes above the estimate, the next drains the queue this built, and six cruise. The
// mean is (1.25 + 0.75 + 6) / 8 = 1, so a full cycle sends at the estimated rate on average.
constexpr double kPacingGain[8] = {1.25, 0.75, 1, 1, 1, 1, 1, 1};
constexpr int kGainCycleLength = 8;
constexpr double kStartupGrowthTarget = 1.25;
constexpr uint64_t kStartupLossEvents = 8;
constexpr double kStartupLossRate = 0.02;
constexpr Duration kMinRttExpiry = 10s;
constexpr Duration kProbeRttTime = 200ms;
// Bytes allowed above the minimum window when PROBE_RTT decides that the queue has drained.
constexpr int64_t kProbeRttSlack = 1452;
constexpr Duration kDefaultMinRtt = 100ms;
constexpr int64_t kMinPacerRate = 65536;  // bytes per second
constexpr int64_t kInitialPacerBudget = 12800;
constexpr int64_t kInitialPacerDatagram = 1280;

// A product of a gain and a bandwidth as a bandwidth, held at the largest finite value.
Bandwidth scaled(double gain, Bandwidth bw) {
  // The bound is the largest double below 2^64. Converting anything larger to an integer would be
  // undefined, and stopping one below kInfiniteBandwidth keeps a computed rate from reading as
  // infinite.
  double v = gain * double(bw);
  return v >= 18446744073709549568.0 ? kInfiniteBandwidth - 1 : v <= 0 ? 0 : Bandwidth(v);
}

int64_t scaled(double gain, int64_t bytes) {
  double v = gain * double(bytes);
  // The same guard for signed values: the bound is the largest double below 2^63.
  return v >= 9.2233720368547748e18 ? INT64_MAX : v <= 0 ? 0 : int64_t(v);
}

// One generator serves every sender without its own source, so the lock is needed when senders run
// on different threads. Results are 0 to 9999.
int processRandom() {
  static std::mutex mu;
  static std::mt19937 rng{std::random_device{}()};
  std::lock_guard lock(mu);
  return int(rng() % 10000);
}

}  // namespace

// Starts in STARTUP with the profile's high gains, so applyProfile must run before the gains are
// copied. The recovery window starts at the maximum and has no effect until recovery begins. With
// 1200-byte datagrams the minimum window is 4800 bytes.
bbrSender::bbrSender(int64_t maxDatagramSize, int64_t initialCongestionWindow, int64_t maxCongestionWindow,
                     const Profile& profile, RandomSource random)
    : pacer_(kInitialPacerBudget, kInitialPacerDatagram, this),
      sampler_(kBandwidthWindowSize),
      maxBandwidth_(kBandwidthWindowSize, maxBandwidthFunc{}),
      congestionWindow_(initialCongestionWindow),
      initialCongestionWindow_(initialCongestionWindow),
      maxCongestionWindow_(maxCongestionWindow),
      minCongestionWindow_(4 * maxDatagramSize),
      recoveryWindow_(maxCongestionWindow),
      cwndToCalculateMinPacingRate_(initialCongestionWindow),
      maxCongestionWindowWithNetworkParametersAdjusted_(maxCongestionWindow),
      maxDatagramSize_(maxDatagramSize),
      random_(random ? std::move(random) : RandomSource(processRandom)) {
  applyProfile(profile);
  mode_ = bbrMode::STARTUP;
  pacingGain_ = highGain_;
  congestionWindowGain_ = highCwndGain_;
}

void bbrSender::applyProfile(const Profile& p) {
  profile_ = p;
  struct row {
    double highGain, highCwndGain, cwndGainConstant;
    uint64_t numStartupRtts;
    bool drainToTarget, detectOvershooting;
    uint8_t lostMultiplier;
    bool ackAggregationDuringStartup, expireAckAggregationInStartup, overestimateAvoidance, reduceExtraAcked;
  };
  static constexpr row kStandard{2.885, 2.0, 2.0, 3, false, false, 2, false, false, false, false};
  static constexpr row kAggressive{3.0, 2.25, 2.5, 4, false, false, 2, true, true, false, false};
  static constexpr row kConservative{2.25, 1.75, 1.75, 2, true, true, 1, false, false, true, true};
  // Any name other than the two tested here gets the standard row, while profile_ keeps the name
  // as given.
  const row& r = p == "aggressive" ? kAggressive : p == "conservative" ? kConservative : kStandard;
  highGain_ = r.highGain;
  highCwndGain_ = r.highCwndGain;
  // The inverse of the startup gain, so that draining undoes the queue startup built: 1 / 2.885 is
  // about 0.35.
  drainGain_ = 1.0 / r.highGain;
  congestionWindowGainConstant_ = r.cwndGainConstant;
  numStartupRtts_ = r.numStartupRtts;
  drainToTarget_ = r.drainToTarget;
  detectOvershooting_ = r.detectOvershooting;
  bytesLostMultiplierWhileDetectingOvershooting_ = r.lostMultiplier;
  enableAckAggregationDuringStartup_ = r.ackAggregationDuringStartup;
  expireAckAggregationInStartup_ = r.expireAckAggregationInStartup;
  // Only ever switched on here, never off, which is enough because the profile is applied once, in
  // the constructor.
  if (r.overestimateAvoidance) sampler_.EnableOverestimateAvoidance();
  sampler_.SetReduceExtraAckedOnBandwidthIncrease(r.reduceExtraAcked);
}

void bbrSender::OnPacketSent(Time sentTime, int64_t bytesInFlight, int64_t packetNumber, int64_t bytes,
                             bool isRetransmittable) {
  pacer_.SentPacket(sentTime, bytes);
  lastSentPacket_ = packetNumber;
  bytesInFlight_ = bytesInFlight;
  // Sending after idle: the minimum RTT may look expired merely because nothing was sent, so the
  // next event must not enter PROBE_RTT for it.
  if (bytesInFlight == 0) exitingQuiescence_ = true;
  sampler_.OnPacketSent(sentTime, packetNumber, bytes, bytesInFlight, isRetransmittable);
}

// PROBE_RTT overrides the stored window without changing it, so the old value is back at once when
// the mode ends. In recovery the smaller of the two windows counts.
int64_t bbrSender::GetCongestionWindow() {
  if (mode_ == bbrMode::PROBE_RTT) return minCongestionWindow_;
  if (InRecovery()) return std::min(congestionWindow_, recoveryWindow_);
  return congestionWindow_;
}

Bandwidth bbrSender::PacingRate() const {
  if (pacingRate_ != 0) return pacingRate_;
  // No rate has been set yet, so the initial window is spread over one RTT. With 40000 bytes, 100
  // ms and a gain of 2.885 this is 3200000 × 2.885 = 9232000 bits per second.
  return scaled(highGain_, rate(initialCongestionWindow_, getMinRtt()));
}

// Converts bits to bytes and applies a floor, so the pacer never stalls on a tiny estimate: 400000
// bits per second are 50000 bytes per second and are raised to 65536.
int64_t bbrSender::bandwidthForPacer() const {
  double v = double(PacingRate()) * 0.125;
  int64_t bytes = v >= 9.2233720368547748e18 ? INT64_MAX : int64_t(v);
  return std::max(bytes, kMinPacerRate);
}

// Prefers the sender's own minimum, then that of the connection's RTT statistics, then 100 ms.
// With the last fallback, callers that divide by the result do not meet a zero from an unset
// minimum.
Duration bbrSender::getMinRtt() const {
  if (minRtt_ != Duration{}) return minRtt_;
  if (rttStats_ && rttStats_->MinRTT() != Duration{}) return rttStats_->MinRTT();
  return kDefaultMinRtt;
}

// The bandwidth-delay product times the gain, never below the minimum window. At 80000000 bits per
// second and 50 ms the product is 500000 bytes, and a gain of 1.25 makes it 625000.
int64_t bbrSender::getTargetCongestionWindow(double gain) const {
  const int64_t rtt = getMinRtt().count();
  const Bandwidth best = maxBandwidth_.GetBest();
  int64_t bdp;
  // Plain 64-bit arithmetic is used only when the product is known to fit; otherwise the 128-bit
  // branch computes it and caps the result.
  if (best <= uint64_t(INT64_MAX) && (best == 0 || rtt <= INT64_MAX / int64_t(best))) {
    bdp = rtt * int64_t(best) / 8 / 1000000000;
  } else {
    __int128 wide = __int128(rtt) * __int128(best) / 8 / 1000000000;
    bdp = wide > INT64_MAX ? INT64_MAX : int64_t(wide);
  }
  int64_t window = scaled(gain, bdp);
  // There is no bandwidth sample yet, or the product rounds to zero, so the initial window stands
  // in for it.
  if (window == 0) window = scaled(gain, initialCongestionWindow_);
  return std::max(window, minCongestionWindow_);
}

// Handles one event's acknowledgements and losses together. The order matters: the round count
// must advance before the sampler and the bandwidth filter are given it, and the mode must settle
// before the pacing rate and the windows are derived from its gains.
void bbrSender::OnCongestionEventEx(int64_t priorInFlight, Time eventTime,
                                    std::span<const quic::AckedPacketInfo> acked,
                                    std::span<const quic::LostPacketInfo> lost) {
  // Taken before the sampler sees the event, so that later differences give exactly what this
  // event added.
  const int64_t totalAckedBefore = sampler_.TotalBytesAcked();
  const int64_t totalLostBefore = sampler_.TotalBytesLost();
  // Less than one bandwidth-delay product was in flight, so the path was not filled and the coming
  // samples may understate it.
  if (priorInFlight < getTargetCongestionWindow(1)) sampler_.OnAppLimited();

  int64_t ackedBytes = 0, lostBytes = 0;
  for (const auto& a : acked) ackedBytes += a.bytesAcked;
  for (const auto& l : lost) lostBytes += l.bytesLost;
  bytesInFlight_ = priorInFlight - ackedBytes - lostBytes;

  const bool hasLosses = !lost.empty();
  bool isRoundStart = false;
  // Rounds and recovery advance only on acknowledgements; an event with losses alone changes
  // neither.
  if (!acked.empty()) {
    // Relies on the packets being in ascending order, as the last one is taken as the largest.
    const int64_t largestAcked = acked.back().packetNumber;
    // A round ends when a packet sent after its start is acknowledged. If packet 20 was the last
    // one sent at the start, an ack of 20 does not end the round, but an ack of 21 does.
    if (currentRoundTripEnd_ == -1 || currentRoundTripEnd_ < largestAcked) {
      ++roundTripCount_;
      currentRoundTripEnd_ = lastSentPacket_;
      isRoundStart = true;
    }
    // Startup keeps growing through losses; recovery is for the steady state.
    if (isAtFullBandwidth_) {
      // Each new loss moves the end of recovery to the latest packet sent, so recovery lasts until
      // something sent after the last loss is acknowledged.
      if (hasLosses) endRecoveryAt_ = lastSentPacket_;
      switch (recoveryState_) {
        case bbrRecoveryState::NOT_IN_RECOVERY:
          if (hasLosses) {
            recoveryState_ = bbrRecoveryState::CONSERVATION;
            // Zero is a marker: calculateRecoveryWindow, later in this same event, replaces it
            // with a window based on the bytes in flight.
            recoveryWindow_ = 0;
            // The round that ends the conservation phase starts now.
            currentRoundTripEnd_ = lastSentPacket_;
          }
          break;
        case bbrRecoveryState::CONSERVATION:
          if (isRoundStart) recoveryState_ = bbrRecoveryState::GROWTH;
          // Falls through so that one event can both end the conservation phase and leave
          // recovery.
          [[fallthrough]];
        case bbrRecoveryState::GROWTH:
          if (!hasLosses && largestAcked > endRecoveryAt_) recoveryState_ = bbrRecoveryState::NOT_IN_RECOVERY;
          break;
      }
    }
  }

  congestionEventSample sample =
      sampler_.OnCongestionEvent(eventTime, acked, lost, maxBandwidth_.GetBest(), kInfiniteBandwidth, roundTripCount_);
  if (sample.lastPacketSendState.isValid) {
    lastSampleIsAppLimited_ = sample.lastPacketSendState.isAppLimited;
    // Stays set once true; overshoot detection uses it to tell whether the path itself has ever
    // been measured.
    if (!lastSampleIsAppLimited_) hasNoAppLimitedSample_ = true;
  }
  if (sampler_.TotalBytesAcked() != totalAckedBefore) {
    // An application-limited sample only tells that the path carries at least that much.
    if (!sample.sampleIsAppLimited || sample.sampleMaxBandwidth > maxBandwidth_.GetBest())
      maxBandwidth_.Update(sample.sampleMaxBandwidth, roundTripCount_);
  }

  bool minRttExpired = false;
  if (sample.sampleRtt != Duration::max()) {
    // A minimum older than ten seconds is replaced even by a higher sample, so that a path whose
    // RTT has grown is noticed. The flag also triggers PROBE_RTT below.
    minRttExpired = minRtt_ != Duration{} && eventTime > minRttTimestamp_ + kMinRttExpiry;
    if (minRttExpired || sample.sampleRtt < minRtt_ || minRtt_ == Duration{}) {
      minRtt_ = sample.sampleRtt;
      minRttTimestamp_ = eventTime;
    }
  }

  const int64_t bytesLost = sampler_.TotalBytesLost() - totalLostBefore;
  if (hasLosses) {
    ++numLossEventsInRound_;
    bytesLostInRound_ += bytesLost;
  }

  if (mode_ == bbrMode::PROBE_BW) updateGainCyclePhase(eventTime, priorInFlight, hasLosses);
  // Judged once per round, and before the loss counters are cleared at the end of this function,
  // since the loss exit reads them.
  if (isRoundStart && !isAtFullBandwidth_) checkIfFullBandwidthReached(sample.lastPacketSendState);
  maybeExitStartupOrDrain(eventTime);
  maybeEnterOrExitProbeRtt(eventTime, isRoundStart, minRttExpired);

  const int64_t bytesAcked = sampler_.TotalBytesAcked() - totalAckedBefore;
  calculatePacingRate(bytesLost);
  calculateCongestionWindow(bytesAcked, sample.extraAcked);
  calculateRecoveryWindow(bytesAcked, bytesLost);

  if (!acked.empty())
    sampler_.RemoveObsoletePackets(acked.back().packetNumber - 2);
  else if (!lost.empty())
    sampler_.RemoveObsoletePackets(lost.back().packetNumber + 1);

  // Cleared last, so that the round start that closes a round still sees its losses.
  if (isRoundStart) {
    numLossEventsInRound_ = 0;
    bytesLostInRound_ = 0;
  }
}

// Moves through the eight gains, normally one phase per minimum RTT, with the probing phase
// allowed to last longer and the draining phase shorter.
void bbrSender::updateGainCyclePhase(Time now, int64_t priorInFlight, bool hasLosses) {
  bool shouldAdvance = now - lastCycleStart_ > getMinRtt();
  // Probing up lasts until the pipe holds the probe's worth, unless losses say the path is full already.
  if (pacingGain_ > 1 && !hasLosses && priorInFlight < getTargetCongestionWindow(pacingGain_)) shouldAdvance = false;
  // Draining ends as soon as the queue the probe built is gone.
  if (pacingGain_ < 1 && bytesInFlight_ <= getTargetCongestionWindow(1)) shouldAdvance = true;
  if (!shouldAdvance) return;
  cycleCurrentOffset_ = (cycleCurrentOffset_ + 1) % kGainCycleLength;
  lastCycleStart_ = now;
  double next = kPacingGain[cycleCurrentOffset_];
  // The offset has advanced but the gain stays at 0.75, so draining goes on until the bytes in
  // flight are down to one bandwidth-delay product.
  if (drainToTarget_ && pacingGain_ < 1 && next == 1 && bytesInFlight_ > getTargetCongestionWindow(1)) return;
  pacingGain_ = next;
}

// Startup ends when the bandwidth stops growing by a quarter per round. From a mark of 100 Mbit/s,
// 125 or more sets a new mark and clears the count; less counts as a round without gain. The first
// mark is 0, so the first check passes.
void bbrSender::checkIfFullBandwidthReached(const sendTimeState& lastPacketSendState) {
  // An application-limited round says nothing about the path, so it neither counts against growth
  // nor resets the count.
  if (lastSampleIsAppLimited_) return;
  Bandwidth target = scaled(kStartupGrowthTarget, bandwidthAtLastRound_);
  if (maxBandwidth_.GetBest() >= target) {
    bandwidthAtLastRound_ = maxBandwidth_.GetBest();
    roundsWithoutBandwidthGain_ = 0;
    if (expireAckAggregationInStartup_) sampler_.ResetMaxAckHeightTracker(0, roundTripCount_);
    return;
  }
  ++roundsWithoutBandwidthGain_;
  // Heavy loss ends startup early: at least eight loss events in the round and more than 2% of the
  // bytes in flight lost, so with 100000 in flight more than 2000 bytes.
  bool lossExit = numLossEventsInRound_ >= kStartupLossEvents && lastPacketSendState.isValid &&
                  lastPacketSendState.bytesInFlight > 0 && bytesLostInRound_ > 0 &&
                  bytesLostInRound_ > scaled(kStartupLossRate, lastPacketSendState.bytesInFlight);
  if (roundsWithoutBandwidthGain_ >= numStartupRtts_ || lossExit) isAtFullBandwidth_ = true;
}

// Both tests run in turn, so a sender that leaves STARTUP with little in flight passes through
// DRAIN to PROBE_BW in one event.
void bbrSender::maybeExitStartupOrDrain(Time now) {
  if (mode_ == bbrMode::STARTUP && isAtFullBandwidth_) {
    mode_ = bbrMode::DRAIN;
    pacingGain_ = drainGain_;
    congestionWindowGain_ = highCwndGain_;
  }
  if (mode_ == bbrMode::DRAIN && bytesInFlight_ <= getTargetCongestionWindow(1)) enterProbeBandwidthMode(now);
}

void bbrSender::enterProbeBandwidthMode(Time now) {
  mode_ = bbrMode::PROBE_BW;
  congestionWindowGain_ = congestionWindowGainConstant_;
  // Any phase but the draining one may come first.
  int offset = (random_() % 10000) % (kGainCycleLength - 1);
  // The remainder is 0 to 6, and shifting the non-zero ones skips offset 1: 0 stays 0, 1 becomes 2
  // and 6 becomes 7.
  if (offset > 0) ++offset;
  cycleCurrentOffset_ = offset;
  lastCycleStart_ = now;
  pacingGain_ = kPacingGain[offset];
}

void bbrSender::maybeEnterOrExitProbeRtt(Time now, bool isRoundStart, bool minRttExpired) {
  if (minRttExpired && !exitingQuiescence_ && mode_ != bbrMode::PROBE_RTT) {
    mode_ = bbrMode::PROBE_RTT;
    pacingGain_ = 1;
    // A zero time means that the exit is not scheduled yet.
    exitProbeRttAt_ = Time{};
  }
  if (mode_ == bbrMode::PROBE_RTT) {
    // Marked on each event in this mode, because the tiny window, not the path, limits the rate.
    sampler_.OnAppLimited();
    if (exitProbeRttAt_ == Time{}) {
      // The timer runs once the queue is drained to about the minimum window.
      if (bytesInFlight_ < minCongestionWindow_ + kProbeRttSlack) {
        exitProbeRttAt_ = now + kProbeRttTime;
        probeRttRoundPassed_ = false;
      }
    } else {
      if (isRoundStart) probeRttRoundPassed_ = true;
      // Leaving takes both 200 ms and a full round at the small window, so that the RTT is sampled
      // with the queue empty even on slow paths.
      if (now >= exitProbeRttAt_ && probeRttRoundPassed_) {
        // Restarts the ten-second validity, otherwise the next sample could find the minimum
        // expired again.
        minRttTimestamp_ = now;
        if (isAtFullBandwidth_) {
          enterProbeBandwidthMode(now);
        } else {
          mode_ = bbrMode::STARTUP;
          pacingGain_ = highGain_;
          congestionWindowGain_ = highCwndGain_;
        }
      }
    }
  }
  exitingQuiescence_ = false;
}

// After startup the rate follows gain times bandwidth in both directions. During startup it only
// rises, unless overshoot detection lowers it. Without a bandwidth estimate it is left alone.
void bbrSender::calculatePacingRate(int64_t bytesLost) {
  Bandwidth best = maxBandwidth_.GetBest();
  if (best == 0) return;
  Bandwidth target = scaled(pacingGain_, best);
  if (isAtFullBandwidth_) {
    pacingRate_ = target;
    return;
  }
  Duration statsMinRtt = rttStats_ ? rttStats_->MinRTT() : Duration{};
  if (pacingRate_ == 0 && statsMinRtt != Duration{}) {
    pacingRate_ = rate(initialCongestionWindow_, statsMinRtt);
    return;
  }
  if (detectOvershooting_) {
    bytesLostWhileDetectingOvershooting_ += bytesLost;
    if (pacingRate_ > target && bytesLostWhileDetectingOvershooting_ > 0 &&
        (hasNoAppLimitedSample_ ||
         bytesLostWhileDetectingOvershooting_ * bytesLostMultiplierWhileDetectingOvershooting_ >
             initialCongestionWindow_)) {
      // Startup overshot the path: fall back to the rate the initial window would give, at the least.
      Duration rtt = statsMinRtt != Duration{} ? statsMinRtt : getMinRtt();
      // The rate may drop here, once only, as the flag is cleared below; the final maximum then
      // keeps it at or above the target.
      pacingRate_ = std::max(target, rate(cwndToCalculateMinPacingRate_, rtt));
      bytesLostWhileDetectingOvershooting_ = 0;
      detectOvershooting_ = false;
    }
  }
  pacingRate_ = std::max(pacingRate_, target);
}

// At full bandwidth the window grows by the acknowledged bytes but is cut to the target at once:
// 100000 + 5000 with a target of 90000 gives 90000. Before that it only grows, and it keeps
// growing regardless of the target until an initial window's worth has been acknowledged.
void bbrSender::calculateCongestionWindow(int64_t bytesAcked, int64_t excessAcked) {
  if (mode_ == bbrMode::PROBE_RTT) return;
  int64_t target = getTargetCongestionWindow(congestionWindowGain_);
  if (isAtFullBandwidth_)
    target = quic::AddSaturated(target, sampler_.MaxAckHeight());
  else if (enableAckAggregationDuringStartup_)
    target = quic::AddSaturated(target, excessAcked);
  if (isAtFullBandwidth_)
    congestionWindow_ = std::min(target, congestionWindow_ + bytesAcked);
  else if (congestionWindow_ < target || sampler_.TotalBytesAcked() < initialCongestionWindow_)
    congestionWindow_ += bytesAcked;
  congestionWindow_ = std::max(congestionWindow_, minCongestionWindow_);
  // Applied after the minimum, so the maximum wins if the two ever conflict.
  congestionWindow_ = std::min(congestionWindow_, maxCongestionWindow_);
}

// Takes lost bytes off the window and, in GROWTH, adds the acknowledged ones. With a window of
// 53000, 1200 lost, 2400 acknowledged and 49400 still in flight, CONSERVATION gives 51800 and
// GROWTH 54200.
void bbrSender::calculateRecoveryWindow(int64_t bytesAcked, int64_t bytesLost) {
  if (recoveryState_ == bbrRecoveryState::NOT_IN_RECOVERY) return;
  if (recoveryWindow_ == 0) {
    recoveryWindow_ = std::max(bytesInFlight_ + bytesAcked, minCongestionWindow_);
    return;
  }
  if (recoveryWindow_ >= bytesLost)
    recoveryWindow_ -= bytesLost;
  else
    recoveryWindow_ = maxDatagramSize_;
  if (recoveryState_ == bbrRecoveryState::GROWTH) recoveryWindow_ += bytesAcked;
  // Leaves room to send at least as much as was just acknowledged, so recovery never stops the
  // sender entirely.
  recoveryWindow_ = std::max(recoveryWindow_, bytesInFlight_ + bytesAcked);
  recoveryWindow_ = std::max(recoveryWindow_, minCongestionWindow_);
}

// The size may only grow; a smaller one is logged and ignored. The old values are saved first, so
// that a window sitting exactly at the old minimum or initial size moves to the new one, while any
// other window is only clamped.
void bbrSender::SetMaxDatagramSize(int64_t size) {
  if (size < maxDatagramSize_) {
    log::Errorln("congestion BUG: decreased max datagram size from %d to %d", maxDatagramSize_, size);
    return;
  }
  const int64_t oldMin = minCongestionWindow_, oldInitial = initialCongestionWindow_, old = maxDatagramSize_;
  if (size != old) {
    initialCongestionWindow_ = quic::MulDivSaturated(size, initialCongestionWindow_, old);
    maxCongestionWindow_ = quic::MulDivSaturated(size, maxCongestionWindow_, old);
    cwndToCalculateMinPacingRate_ = quic::MulDivSaturated(size, cwndToCalculateMinPacingRate_, old);
    maxCongestionWindowWithNetworkParametersAdjusted_ =
        quic::MulDivSaturated(size, maxCongestionWindowWithNetworkParametersAdjusted_, old);
  }
  minCongestionWindow_ = 4 * size;
  maxDatagramSize_ = size;
  if (congestionWindow_ == oldMin)
    congestionWindow_ = minCongestionWindow_;
  else if (congestionWindow_ == oldInitial)
    congestionWindow_ = initialCongestionWindow_;
  else
    congestionWindow_ = std::clamp(congestionWindow_, minCongestionWindow_, std::max(minCongestionWindow_, maxCongestionWindow_));
  // The inner maximum keeps the upper bound from falling below the lower one, which std::clamp
  // requires.
  recoveryWindow_ = std::clamp(recoveryWindow_, minCongestionWindow_, std::max(minCongestionWindow_, maxCongestionWindow_));
  pacer_.SetMaxDatagramSize(size);
}

quic::CongestionControlPtr NewBbrSender(int64_t maxDatagramSize, int64_t initialCongestionWindow,
                                        int64_t maxCongestionWindow, const Profile& profile) {
  return std::make_unique<bbrSender>(maxDatagramSize, initialCongestionWindow, maxCongestionWindow, profile);
}

}  // namespace korvel::tuic::congestion_v2
