/*
 * Implements a BBR congestion controller that sizes its window from bandwidth and minimum RTT.
 * Sent packets are recorded in BandwidthSampler with a snapshot of the running totals;
 * OnCongestionEventEx later turns acknowledgements into samples, advances the round and recovery
 * states, moves the mode from STARTUP through DRAIN to PROBE_BW with visits to PROBE_RTT, and then
 * recomputes the windows. The pacer and the target window both read BandwidthEstimate, which
 * follows from the current window, so these parts feed back into each other. Bytes in flight are
 * remembered from the send-side calls.
 */
#include "korvel/transport/tuic/congestion/bbr_sender.h"

#include <algorithm>

#include "korvel/log/log.h"

namespace korvel::tuic::congestion {

namespace {

using namespace std::chrono_literals;

constexpr double kStartupGrowthTarget = 1.25;
constexpr Duration kMinRttExpiry = 10s;
constexpr Duration kProbeRttTime = 200ms;
constexpr Duration kDefaultMinRtt = 100ms;

// Gives bits per second from nanoseconds: 1200 bytes in 1 ms make 9600000. A zero d would divide
// by zero, so callers rule it out first.
Bandwidth rate(int64_t bytes, Duration d) { return uint64_t(bytes) * 1000000000 / uint64_t(d.count()) * 8; }

int64_t scaled(double gain, int64_t bytes) {
  double v = gain * double(bytes);
  // Casting a double beyond the int64 range is undefined, so the product is clamped before the
  // cast.
  return v >= 9.2233720368547748e18 ? INT64_MAX : v <= 0 ? 0 : int64_t(v);
}

// bw × d / 8 / 1000000000 in bytes, held at the 64-bit limit (the estimate is infinite before an RTT).
int64_t bytesAt(Bandwidth bw, Duration d) {
  // A negative span would become a huge unsigned factor below.
  if (d.count() <= 0) return 0;
  unsigned __int128 v = (unsigned __int128)bw * uint64_t(d.count()) / 8 / 1000000000u;
  return v > (unsigned __int128)INT64_MAX ? INT64_MAX : int64_t(v);
}

}  // namespace

void BandwidthSampler::OnPacketSent(Time sentTime, int64_t packetNumber, int64_t bytes, int64_t bytesInFlight,
                                    bool isRetransmittable) {
  lastSendPacket_ = packetNumber;
  if (!isRetransmittable) return;
  totalBytesSent_ += bytes;
  // With nothing in flight there is no earlier acknowledgement to measure from, so this send
  // becomes the reference point and the idle time stays out of the next rates.
  if (bytesInFlight == 0) {
    lastAckedPacketAckTime_ = lastAckedPacketSentTime_ = sentTime;
    totalBytesSentAtLastAckedPacket_ = totalBytesSent_;
  }
  if (connectionStats_.GetEntry(packetNumber)) return;
  ConnectionStateOnSentPacket rec;
  rec.packetNumber = packetNumber;
  rec.sendTime = sentTime;
  rec.size = bytes;
  rec.totalBytesSentAtLastAckedPacket = totalBytesSentAtLastAckedPacket_;
  rec.lastAckedPacketSentTime = lastAckedPacketSentTime_;
  rec.lastAckedPacketAckTime = lastAckedPacketAckTime_;
  rec.sendTimeState = {true, isAppLimited_, totalBytesSent_, totalBytesAcked_, totalBytesLost_};
  connectionStats_.Emplace(packetNumber, rec);
}

// Takes the lower of two rates over the span since the acknowledgement that preceded the packet's
// sending. If 24000 bytes were sent in 10 ms but 12000 were acknowledged in 10 ms, the rates are
// 19.2 and 9.6 Mbit/s and the sample is 9.6. An unknown packet number gives an empty sample and
// leaves the totals alone.
BandwidthSample BandwidthSampler::OnPacketAcked(Time ackTime, int64_t packetNumber) {
  ConnectionStateOnSentPacket* found = connectionStats_.GetEntry(packetNumber);
  if (!found) return {};
  // Copied because the entry is removed on the next line.
  ConnectionStateOnSentPacket rec = *found;
  connectionStats_.Remove(packetNumber);
  totalBytesAcked_ += rec.size;
  totalBytesSentAtLastAckedPacket_ = rec.sendTimeState.totalBytesSent;
  lastAckedPacketSentTime_ = rec.sendTime;
  lastAckedPacketAckTime_ = ackTime;
  if (isAppLimited_ && packetNumber > endOfAppLimitedPhase_) isAppLimited_ = false;
  if (rec.lastAckedPacketSentTime == Time{}) return {};
  // Stays infinite when the packet left no later than the reference send, which lets the
  // acknowledgement rate decide.
  Bandwidth sendRate = kInfiniteBandwidth;
  if (rec.sendTime > rec.lastAckedPacketSentTime)
    sendRate = rate(rec.sendTimeState.totalBytesSent - rec.totalBytesSentAtLastAckedPacket,
                    rec.sendTime - rec.lastAckedPacketSentTime);
  if (ackTime <= rec.lastAckedPacketAckTime) return {};
  Bandwidth ackRate =
      rate(totalBytesAcked_ - rec.sendTimeState.totalBytesAcked, ackTime - rec.lastAckedPacketAckTime);
  return {std::min(sendRate, ackRate), ackTime - rec.sendTime, rec.sendTimeState};
}

void BandwidthSampler::OnPacketLost(int64_t packetNumber) {
  connectionStats_.Remove(packetNumber, [this](ConnectionStateOnSentPacket& r) { totalBytesLost_ += r.size; });
}

// The phase lasts until a later packet is acknowledged: if 50 was the last one sent, the
// acknowledgement of 51 ends it.
void BandwidthSampler::OnAppLimited() {
  isAppLimited_ = true;
  endOfAppLimitedPhase_ = lastSendPacket_;
}

// Tracks a windowed maximum with two younger runners-up, so an expired best has a successor. Time
// is the round count here, and 0 marks an empty filter. With a window of 10 and estimates from
// rounds 1, 5 and 8, a smaller sample in round 12 drops the first and promotes the one from round
// 5.
void WindowedFilter::Update(int64_t x, int64_t t) {
  if (estimates_[0].time == 0 || x >= estimates_[0].sample || t - estimates_[2].time > windowLength_) {
    Reset(x, t);
    return;
  }
  // A newer sample at least as large outlasts the older runners-up, so they can never become the
  // best again.
  if (x >= estimates_[1].sample) {
    estimates_[1] = estimates_[2] = Sample{x, t};
  } else if (x >= estimates_[2].sample) {
    estimates_[2] = Sample{x, t};
  }
  if (t - estimates_[0].time > windowLength_) {
    estimates_[0] = estimates_[1];
    estimates_[1] = estimates_[2];
    estimates_[2] = Sample{x, t};
    if (t - estimates_[0].time > windowLength_) {
      estimates_[0] = estimates_[1];
      estimates_[1] = estimates_[2];
    }
    return;
  }
  // A runner-up equal to the best adds nothing as a fallback; after a quarter of the window a
  // fresher sample takes its place.
  if (estimates_[1].sample == estimates_[0].sample && t - estimates_[1].time > windowLength_ / 4) {
    estimates_[1] = estimates_[2] = Sample{x, t};
    return;
  }
  if (estimates_[2].sample == estimates_[1].sample && t - estimates_[2].time > windowLength_ / 2)
    estimates_[2] = Sample{x, t};
}

// The pacer's callback captures this, so the sender must stay at one address for its whole life.
bbrSender::bbrSender(int64_t maxDatagramSize, int64_t initialCongestionWindow, int64_t recoveryWindow)
    : congestionWindow_(initialCongestionWindow),
      initialCongestionWindow_(initialCongestionWindow),
      congestionWindowGain_(highCwndGain_),
      recoveryWindow_(recoveryWindow),
      pacer_([this] { return BandwidthEstimate(); }),
      maxDatagramSize_(maxDatagramSize) {}

// Divides the usable window by the smoothed RTT: 40960 bytes over 50 ms give 6553600 bit/s. It is
// infinite until an RTT is known, and it falls when recovery or PROBE_RTT narrows window().
Bandwidth bbrSender::BandwidthEstimate() const {
  if (!rttStats_) return kInfiniteBandwidth;
  int64_t srtt = rttStats_->SmoothedRTT().count();
  if (srtt <= 0) return kInfiniteBandwidth;
  return uint64_t(window()) * 1000000000 / uint64_t(srtt) * 8;
}

int64_t bbrSender::window() const {
  if (mode_ == bbrMode::PROBE_RTT) return MinCongestionWindow();
  if (recoveryState_ != bbrRecoveryState::NOT_IN_RECOVERY) return std::min(congestionWindow_, recoveryWindow_);
  return congestionWindow_;
}

Time bbrSender::TimeUntilSend(int64_t bytesInFlight) {
  bytesInFlight_ = bytesInFlight;
  return pacer_.TimeUntilSend();
}

// The value is kept because the DRAIN, PROBE_RTT and recovery steps read bytesInFlight_ rather
// than an argument of the congestion event.
bool bbrSender::CanSend(int64_t bytesInFlight) {
  bytesInFlight_ = bytesInFlight;
  return bytesInFlight < GetCongestionWindow();
}

void bbrSender::OnPacketSent(Time sentTime, int64_t bytesInFlight, int64_t packetNumber, int64_t bytes,
                             bool isRetransmittable) {
  pacer_.SentPacket(sentTime, bytes);
  lastSendPacket_ = packetNumber;
  bytesInFlight_ = bytesInFlight;
  // Sending resumes after a quiet spell, in which the minimum RTT may have expired merely for lack
  // of samples; the flag keeps the next event from entering PROBE_RTT for that.
  if (bytesInFlight == 0 && sampler_.IsAppLimited()) exitingQuiescence_ = true;
  if (aggregationEpochStartTime_ == Time{}) aggregationEpochStartTime_ = sentTime;
  sampler_.OnPacketSent(sentTime, packetNumber, bytes, bytesInFlight, isRetransmittable);
}

Duration bbrSender::getMinRtt() const { return minRtt_ != Duration{} ? minRtt_ : kDefaultMinRtt; }

// Scales the bandwidth-delay product by gain: 6553600 bit/s at 50 ms is 40960 bytes, so a gain of
// 2 asks for 81920. A product of zero falls back to the initial window.
int64_t bbrSender::getTargetCongestionWindow(double gain) const {
  int64_t bdp = bytesAt(BandwidthEstimate(), getMinRtt());
  int64_t window = scaled(gain, bdp);
  if (window == 0) window = scaled(gain, initialCongestionWindow_);
  return std::max(window, MinCongestionWindow());
}

// Returns true when the minimum RTT had expired, which is what triggers PROBE_RTT. An expired
// minimum is replaced even by a larger sample: 40 ms measured 11 s ago gives way to 55 ms.
bool bbrSender::updateBandwidthAndMinRtt(Time now, std::span<const quic::AckedPacketInfo> acked) {
  Duration sampleMinRtt = Duration::max();
  for (const auto& a : acked) {
    BandwidthSample s = sampler_.OnPacketAcked(now, a.packetNumber);
    lastSampleIsAppLimited_ = s.stateAtSend.isAppLimited;
    if (s.rtt > Duration{}) sampleMinRtt = std::min(sampleMinRtt, s.rtt);
    // An app-limited sample understates the path, so it counts only when it beats the estimate.
    if (!s.stateAtSend.isAppLimited || s.bandwidth > BandwidthEstimate())
      maxBandwidth_.Update(int64_t(std::min<Bandwidth>(s.bandwidth, INT64_MAX)), int64_t(roundTripCount_));
  }
  if (sampleMinRtt == Duration::max()) return false;
  bool expired = minRtt_ > Duration{} && now > minRttTimestamp_ + kMinRttExpiry;
  if (expired || sampleMinRtt < minRtt_ || minRtt_ == Duration{}) {
    minRtt_ = sampleMinRtt;
    minRttTimestamp_ = now;
  }
  return expired;
}

// Measures how far acknowledgements run ahead of the best bandwidth. With 12000 bytes in the
// epoch, 9000 expected and 3000 new, the excess is 6000, which later widens the target window.
// Once the expectation catches up, a new epoch starts.
int64_t bbrSender::updateAckAggregationBytes(Time ackTime, int64_t newlyAckedBytes) {
  int64_t expected = bytesAt(Bandwidth(maxBandwidth_.GetBest()), ackTime - aggregationEpochStartTime_);
  if (expected < aggregationEpochBytes_) {
    aggregationEpochBytes_ += newlyAckedBytes;
    int64_t extra = aggregationEpochBytes_ - expected;
    maxAckHeight_.Update(extra, int64_t(roundTripCount_));
    return extra;
  }
  aggregationEpochBytes_ = newlyAckedBytes;
  aggregationEpochStartTime_ = ackTime;
  return 0;
}

void bbrSender::OnCongestionEventEx(int64_t, Time eventTime, std::span<const quic::AckedPacketInfo> acked,
                                    std::span<const quic::LostPacketInfo> lost) {
  // Both totals are read before the sampler handles the event, so the differences taken later
  // cover exactly its packets.
  const int64_t totalAckedBefore = sampler_.TotalBytesAcked();
  const int64_t totalLostBefore = sampler_.TotalBytesLost();
  for (const auto& l : lost) sampler_.OnPacketLost(l.packetNumber);
  const bool hasLosses = !lost.empty();
  bool isRoundStart = false, minRttExpired = false;
  if (!acked.empty()) {
    // Relies on acked being in ascending order of packet number.
    const int64_t largestAcked = acked.back().packetNumber;
    // A round ends when a packet sent after its start is acknowledged: if 40 was the last sent at
    // the start, 41 opens the next round.
    if (currentRoundTripEnd_ == 0 || currentRoundTripEnd_ < largestAcked) {
      currentRoundTripEnd_ = lastSendPacket_;
      ++roundTripCount_;
      isRoundStart = true;
    }
    minRttExpired = updateBandwidthAndMinRtt(eventTime, acked);
    if (hasLosses) endRecoveryAt_ = lastSendPacket_;
    switch (recoveryState_) {
      case bbrRecoveryState::NOT_IN_RECOVERY:
        if (hasLosses) {
          recoveryState_ = bbrRecoveryState::CONSERVATION;
          // Zero asks the recovery step below to size the window afresh in this same event.
          recoveryWindow_ = 0;
          // Moving the round's end makes CONSERVATION last until a packet sent after this point is
          // acknowledged.
          currentRoundTripEnd_ = lastSendPacket_;
        }
        break;
      case bbrRecoveryState::CONSERVATION:
        if (isRoundStart) recoveryState_ = bbrRecoveryState::GROWTH;
        [[fallthrough]];
      case bbrRecoveryState::GROWTH:
        // Recovery ends only past the last packet sent at the latest loss, and not in an event
        // with new losses.
        if (!hasLosses && largestAcked > endRecoveryAt_) recoveryState_ = bbrRecoveryState::NOT_IN_RECOVERY;
        break;
    }
  }
  const int64_t bytesAcked = sampler_.TotalBytesAcked() - totalAckedBefore;
  const int64_t bytesLost = sampler_.TotalBytesLost() - totalLostBefore;
  if (!acked.empty()) updateAckAggregationBytes(eventTime, bytesAcked);

  if (!isAtFullBandwidth_ && isRoundStart && !lastSampleIsAppLimited_) {
    Bandwidth estimate = BandwidthEstimate();
    // A round must reach 1.25 times the last mark, for example 10 Mbit/s after 8, or it counts
    // towards the limit that declares the bandwidth full.
    if (double(estimate) >= kStartupGrowthTarget * double(bandwidthAtLastRound_)) {
      bandwidthAtLastRound_ = estimate;
      roundsWithoutBandwidthGain_ = 0;
    } else if (++roundsWithoutBandwidthGain_ >= numStartupRtts_) {
      isAtFullBandwidth_ = true;
    }
  }
  if (mode_ == bbrMode::STARTUP && isAtFullBandwidth_) {
    mode_ = bbrMode::DRAIN;
    congestionWindowGain_ = highCwndGain_;
  }
  // May follow in the same event that entered DRAIN, if the bytes in flight already fit the target
  // at gain 1.
  if (mode_ == bbrMode::DRAIN && getTargetCongestionWindow(1) >= bytesInFlight_) {
    mode_ = bbrMode::PROBE_BW;
    congestionWindowGain_ = congestionWindowGainConst_;
  }
  maybeEnterOrExitProbeRtt(eventTime, isRoundStart, minRttExpired);

  if (mode_ != bbrMode::PROBE_RTT) {
    int64_t target = getTargetCongestionWindow(congestionWindowGain_);
    // At full bandwidth the window drops to a lower target at once but grows by no more than the
    // bytes acknowledged. Before that it never shrinks towards the target: from 40960, with 2400
    // acknowledged and a target of 81920, it becomes 43360.
    if (isAtFullBandwidth_) {
      target = quic::AddSaturated(target, maxAckHeight_.GetBest());
      congestionWindow_ = std::min(target, congestionWindow_ + bytesAcked);
    } else if (congestionWindow_ < target || sampler_.TotalBytesAcked() < initialCongestionWindow_) {
      congestionWindow_ += bytesAcked;
    }
    congestionWindow_ = std::max(congestionWindow_, MinCongestionWindow());
    congestionWindow_ = std::min(congestionWindow_, MaxCongestionWindow());
  }

  if (recoveryState_ != bbrRecoveryState::NOT_IN_RECOVERY) {
    if (recoveryWindow_ == 0) {
      recoveryWindow_ = bytesInFlight_ + bytesAcked;
    } else {
      // Losses come off first: 60000 less 2400 is 57600, and in GROWTH 4800 acknowledged bytes
      // raise it to 62400. The next line keeps room to replace what was just acknowledged.
      recoveryWindow_ = recoveryWindow_ < bytesLost ? maxDatagramSize_ : recoveryWindow_ - bytesLost;
      if (recoveryState_ == bbrRecoveryState::GROWTH) recoveryWindow_ += bytesAcked;
      recoveryWindow_ = std::max(recoveryWindow_, bytesInFlight_ + bytesAcked);
    }
    recoveryWindow_ = std::max(recoveryWindow_, MinCongestionWindow());
  }
  // A packet more than two below the largest acknowledged was reported lost in this same event (the transport's
  // packet threshold is 3) or by a timer that bypasses it: its record can go.
  if (!acked.empty()) sampler_.RemoveObsoletePackets(acked.back().packetNumber - 2);
}

// Works in two stages: first it waits for the flight to shrink to about the minimum window, then
// holds for 200 ms and at least one round start. An unset exitProbeRttAt_ marks the first stage.
void bbrSender::maybeEnterOrExitProbeRtt(Time now, bool isRoundStart, bool minRttExpired) {
  if (minRttExpired && !exitingQuiescence_ && mode_ != bbrMode::PROBE_RTT) {
    mode_ = bbrMode::PROBE_RTT;
    exitProbeRttAt_ = Time{};
  }
  if (mode_ == bbrMode::PROBE_RTT) {
    // Packets sent under the tiny window are marked app-limited, so their low rates do not count
    // as the path's bandwidth.
    sampler_.OnAppLimited();
    if (exitProbeRttAt_ == Time{}) {
      if (bytesInFlight_ < MinCongestionWindow() + maxDatagramSize_) {
        exitProbeRttAt_ = now + kProbeRttTime;
        probeRttRoundPassed_ = false;
      }
    } else {
      if (isRoundStart) probeRttRoundPassed_ = true;
      if (now >= exitProbeRttAt_ && probeRttRoundPassed_) {
        // Restarts the 10 s expiry even if no lower RTT was seen; otherwise the next event could
        // enter PROBE_RTT again.
        minRttTimestamp_ = now;
        if (isAtFullBandwidth_) {
          mode_ = bbrMode::PROBE_BW;
          congestionWindowGain_ = congestionWindowGainConst_;
        } else {
          mode_ = bbrMode::STARTUP;
          congestionWindowGain_ = highCwndGain_;
        }
      }
    }
  }
  exitingQuiescence_ = false;
}

void bbrSender::SetMaxDatagramSize(int64_t size) {
  if (size < maxDatagramSize_) {
    log::Errorln("congestion BUG: decreased max datagram size from %d to %d", maxDatagramSize_, size);
    return;
  }
  // Tested before the size changes, so that a window at the old minimum can be moved to the new
  // one.
  bool atMinimum = congestionWindow_ == MinCongestionWindow();
  maxDatagramSize_ = size;
  if (atMinimum) congestionWindow_ = MinCongestionWindow();
  pacer_.SetMaxDatagramSize(size);
}

quic::CongestionControlPtr NewBbrSender(int64_t maxDatagramSize, int64_t initialCongestionWindow,
                                        int64_t recoveryWindow) {
  return std::make_unique<bbrSender>(maxDatagramSize, initialCongestionWindow, recoveryWindow);
}

}  // namespace korvel::tuic::congestion
