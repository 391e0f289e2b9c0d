/*
 * Turns send, acknowledgement and loss reports into delivery-rate samples and a measure of how far
 * acknowledgements run ahead of the bandwidth. OnPacketSent stores the running totals under the
 * packet's number; when the packet is acknowledged, the growth around that snapshot gives a send
 * rate and an ack rate, and the smaller one is the sample. OnCongestionEvent condenses a batch of
 * losses and acknowledgements into one result, then feeds the aggregation tracker. With
 * overestimate avoidance on, the tracker's new epochs supply the starting points for later ack
 * rates.
 */
#include "korvel/transport/tuic/congestion_v2/bandwidth_sampler.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "korvel/common/base/runtime.h"

namespace korvel::tuic::congestion_v2 {

// Never returns, so a caller needs no recovery path after it. The message goes out twice before
// the abort, to the panic report and to stderr.
void containerMisuse(const char* what) {
  runtime::ReportPanic(what);
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// Returns the bytes acknowledged beyond what bw explains, or 0 when this acknowledgement opens a
// new epoch; onAckEventEnd relies on that 0.
int64_t maxAckHeightTracker::Update(Bandwidth bw, bool isNewMaxBandwidth, roundTripCount round,
                                    int64_t lastSentPacketNumber, int64_t lastAckedPacketNumber, Time ackTime,
                                    int64_t bytesAcked) {
  if (reduceExtraAckedOnBandwidthIncrease_ && isNewMaxBandwidth) {
    // The higher bandwidth explains part of the aggregation seen before: keep only what is still above it.
    extraAckedEvent best = filter_.GetBest(), second = filter_.GetSecondBest(), third = filter_.GetThirdBest();
    // The entries were copied out first because this wipes them. Each goes back under its own
    // round, so it keeps its age: an event of 12000 bytes of which bw now explains 10000 stays
    // with 2000 extra.
    filter_.Clear();
    for (const extraAckedEvent& e : {best, second, third}) {
      int64_t expected = bytesAt(bw, e.timeDelta);
      if (expected < e.bytesAcked) {
        extraAckedEvent kept = e;
        kept.extraAcked = e.bytesAcked - expected;
        filter_.Update(kept, e.round);
      }
    }
  }
  // With the option on, acknowledging a packet sent after the epoch began ends that epoch, so it
  // cannot outlast a full round. A value of -1 means that no number is known yet.
  bool forceNewEpoch = startNewAggregationEpochAfterFullRound_ && lastSentPacketNumberBeforeEpoch_ != -1 &&
                       lastAckedPacketNumber != -1 && lastAckedPacketNumber > lastSentPacketNumberBeforeEpoch_;
  if (aggregationEpochStartTime_ != Time{} && !forceNewEpoch) {
    Duration elapsed = ackTime - aggregationEpochStartTime_;
    int64_t expected = bytesAt(bw, elapsed);
    // Compares the bytes gathered before this acknowledgement. At a threshold of 2.0 and 10000
    // bytes expected, the epoch goes on only if it already holds more than 20000.
    if (int64_t(ackAggregationBandwidthThreshold_ * double(expected)) < aggregationEpochBytes_) {
      aggregationEpochBytes_ = quic::AddSaturated(aggregationEpochBytes_, bytesAcked);
      int64_t extra = aggregationEpochBytes_ - expected;
      filter_.Update(extraAckedEvent{extra, aggregationEpochBytes_, elapsed, 0}, round);
      return extra;
    }
  }
  aggregationEpochBytes_ = bytesAcked;
  aggregationEpochStartTime_ = ackTime;
  lastSentPacketNumberBeforeEpoch_ = lastSentPacketNumber;
  ++numAckAggregationEpochs_;
  return 0;
}

bandwidthSampler::bandwidthSampler(roundTripCount maxHeightTrackerWindowLength)
    : maxAckHeightTracker_(maxHeightTrackerWindowLength) {
  a0Candidates_.Init(256);
}

void bandwidthSampler::EnableOverestimateAvoidance() {
  // A repeated call changes nothing, so it cannot overwrite a threshold set since the first.
  if (overestimateAvoidance_) return;
  overestimateAvoidance_ = true;
  maxAckHeightTracker_.SetAckAggregationBandwidthThreshold(2.0);
}

void bandwidthSampler::OnAppLimited() {
  isAppLimited_ = true;
  // The phase lasts until a packet sent after this point is acknowledged.
  endOfAppLimitedPhase_ = lastSentPacket_;
}

void bandwidthSampler::OnPacketSent(Time sentTime, int64_t packetNumber, int64_t bytes, int64_t bytesInFlight,
                                    bool isRetransmittable) {
  // Noted for each packet, while those that are not retransmittable add no bytes and get no
  // record.
  lastSentPacket_ = packetNumber;
  if (!isRetransmittable) return;
  totalBytesSent_ += bytes;
  if (bytesInFlight == 0) {
    // Leaving quiescence: the first packet's send rate is not limited by anything before it.
    lastAckedPacketAckTime_ = sentTime;
    if (overestimateAvoidance_) {
      recentAckPoints_[0] = recentAckPoints_[1] = ackPoint{};
      recentAckPoints_[1] = ackPoint{sentTime, totalBytesAcked_};
      a0Candidates_.Clear();
      a0Candidates_.PushBack(recentAckPoints_[1]);
    }
    totalBytesSentAtLastAckedPacket_ = totalBytesSent_;
    // Equal to this packet's own send time, which leaves its send rate infinite, so the ack rate
    // alone decides its sample.
    lastAckedPacketSentTime_ = sentTime;
  }
  connectionStateOnSentPacket rec;
  rec.sentTime = sentTime;
  rec.size = bytes;
  rec.totalBytesSentAtLastAckedPacket = totalBytesSentAtLastAckedPacket_;
  rec.lastAckedPacketSentTime = lastAckedPacketSentTime_;
  rec.lastAckedPacketAckTime = lastAckedPacketAckTime_;
  rec.sendTimeState = {true, isAppLimited_, totalBytesSent_, totalBytesAcked_, totalBytesLost_, bytesInFlight + bytes};
  connectionStateMap_.Emplace(packetNumber, rec);
}

void bandwidthSampler::OnPacketNeutered(int64_t packetNumber) {
  // The bytes go to a total of their own, as the packet counts neither as acknowledged nor as
  // lost.
  connectionStateMap_.Remove(packetNumber, [this](connectionStateOnSentPacket& r) { totalBytesNeutered_ += r.size; });
}

// Keeps the two latest distinct acknowledgement times. Equal times merge into the newer point, and
// a time that runs backwards pulls that point back instead of adding one out of order.
void bandwidthSampler::updateRecentAckPoints(Time ackTime, int64_t totalBytesAcked) {
  if (ackTime < recentAckPoints_[1].ackTime) {
    recentAckPoints_[1].ackTime = ackTime;
  } else if (ackTime > recentAckPoints_[1].ackTime) {
    recentAckPoints_[0] = recentAckPoints_[1];
    recentAckPoints_[1].ackTime = ackTime;
  }
  recentAckPoints_[1].totalBytesAcked = totalBytesAcked;
}

const ackPoint& bandwidthSampler::lessRecentPoint() const {
  return recentAckPoints_[0].totalBytesAcked != 0 ? recentAckPoints_[0] : recentAckPoints_[1];
}

// Picks the latest candidate whose total does not exceed the one given, and drops those before it.
// With candidates at 1000, 5000 and 9000 and a total of 6000, it returns 5000 and removes 1000. A
// single candidate is returned without a comparison.
bool bandwidthSampler::chooseA0Point(int64_t totalBytesAcked, ackPoint* a0) {
  if (a0Candidates_.Empty()) return false;
  if (a0Candidates_.Len() == 1) {
    *a0 = a0Candidates_.Front();
    return true;
  }
  for (size_t i = 1; i < a0Candidates_.Len(); ++i) {
    if (a0Candidates_.Offset(i).totalBytesAcked > totalBytesAcked) {
      *a0 = a0Candidates_.Offset(i - 1);
      for (size_t k = 0; k + 1 < i; ++k) a0Candidates_.PopFront();
      return true;
    }
  }
  *a0 = a0Candidates_.Back();
  while (a0Candidates_.Len() > 1) a0Candidates_.PopFront();
  return true;
}

bandwidthSample bandwidthSampler::onPacketAcknowledged(Time ackTime, int64_t packetNumber) {
  lastAckedPacket_ = packetNumber;
  const connectionStateOnSentPacket* rec = connectionStateMap_.GetEntry(packetNumber);
  if (!rec) return {};
  totalBytesAcked_ += rec->size;
  // These fields advance even if no sample results below, because packets sent from now on take
  // them as their reference.
  totalBytesSentAtLastAckedPacket_ = rec->sendTimeState.totalBytesSent;
  lastAckedPacketSentTime_ = rec->sentTime;
  lastAckedPacketAckTime_ = ackTime;
  if (overestimateAvoidance_) updateRecentAckPoints(ackTime, totalBytesAcked_);
  if (isAppLimited_ && (endOfAppLimitedPhase_ == -1 || packetNumber > endOfAppLimitedPhase_)) isAppLimited_ = false;
  if (rec->lastAckedPacketSentTime == Time{}) return {};

  Bandwidth sendRate = kInfiniteBandwidth;
  if (rec->sentTime > rec->lastAckedPacketSentTime)
    sendRate = rate(rec->sendTimeState.totalBytesSent - rec->totalBytesSentAtLastAckedPacket,
                    rec->sentTime - rec->lastAckedPacketSentTime);
  ackPoint a0{rec->lastAckedPacketAckTime, rec->sendTimeState.totalBytesAcked};
  if (overestimateAvoidance_) {
    ackPoint candidate;
    if (chooseA0Point(rec->sendTimeState.totalBytesAcked, &candidate)) a0 = candidate;
  }
  // Without elapsed time there is no ack rate to compute.
  if (ackTime <= a0.ackTime) return {};
  Bandwidth ackRate = rate(totalBytesAcked_ - a0.totalBytesAcked, ackTime - a0.ackTime);
  // Acknowledgements bunched on the way back inflate the ack rate, so the send rate bounds it:
  // 10000 bytes sent over 10 ms but acknowledged within 5 ms count at the slower rate.
  return {std::min(sendRate, ackRate), ackTime - rec->sentTime, sendRate, rec->sendTimeState};
}

sendTimeState bandwidthSampler::onPacketLost(int64_t packetNumber, int64_t bytesLost) {
  // Counts the caller's bytes even when the packet has no record; the record itself stays in
  // place.
  totalBytesLost_ += bytesLost;
  const connectionStateOnSentPacket* rec = connectionStateMap_.GetEntry(packetNumber);
  return rec ? rec->sendTimeState : sendTimeState{};
}

congestionEventSample bandwidthSampler::OnCongestionEvent(Time ackTime, std::span<const quic::AckedPacketInfo> acked,
                                                          std::span<const quic::LostPacketInfo> lost,
                                                          Bandwidth maxBandwidth, Bandwidth upperBound,
                                                          roundTripCount round) {
  congestionEventSample ev;
  sendTimeState lastLostState;
  int64_t lastLostPacket = -1;
  // Losses come before the early return, so an event without acknowledgements still reports the
  // send state of its last lost packet.
  for (const auto& l : lost) {
    sendTimeState s = onPacketLost(l.packetNumber, l.bytesLost);
    if (s.isValid) {
      lastLostState = s;
      lastLostPacket = l.packetNumber;
    }
  }
  if (acked.empty()) {
    ev.lastPacketSendState = lastLostState;
    return ev;
  }
  sendTimeState lastAckedState;
  int64_t lastAckedPacket = -1;
  Bandwidth maxSendRate = 0;
  for (const auto& a : acked) {
    bandwidthSample s = onPacketAcknowledged(ackTime, a.packetNumber);
    if (!s.stateAtSend.isValid) continue;
    lastAckedState = s.stateAtSend;
    lastAckedPacket = a.packetNumber;
    if (s.rtt != Duration{}) ev.sampleRtt = std::min(ev.sampleRtt, s.rtt);
    if (s.bandwidth > ev.sampleMaxBandwidth) {
      ev.sampleMaxBandwidth = s.bandwidth;
      ev.sampleIsAppLimited = s.stateAtSend.isAppLimited;
    }
    // An infinite rate means the send interval was unknown; taking it would lift the tracker's
    // bandwidth to the upper bound.
    if (s.sendRate != kInfiniteBandwidth) maxSendRate = std::max(maxSendRate, s.sendRate);
    // Bytes delivered between this packet's sending and now, its own included.
    ev.sampleMaxInflight = std::max(ev.sampleMaxInflight, totalBytesAcked_ - lastAckedState.totalBytesAcked);
  }
  if (!lastLostState.isValid)
    ev.lastPacketSendState = lastAckedState;
  else if (!lastAckedState.isValid)
    ev.lastPacketSendState = lastLostState;
  else
    ev.lastPacketSendState = lastLostPacket > lastAckedPacket ? lastLostState : lastAckedState;

  bool isNewMaxBandwidth = ev.sampleMaxBandwidth > maxBandwidth;
  Bandwidth bw = std::max(maxBandwidth, ev.sampleMaxBandwidth);
  if (limitMaxAckHeightTrackerBySendRate_) bw = std::max(bw, maxSendRate);
  ev.extraAcked = onAckEventEnd(std::min(upperBound, bw), isNewMaxBandwidth, round);
  return ev;
}

int64_t bandwidthSampler::onAckEventEnd(Bandwidth bandwidthEstimate, bool isNewMaxBandwidth, roundTripCount round) {
  int64_t newlyAcked = totalBytesAcked_ - totalBytesAckedAfterLastAckEvent_;
  // No new bytes leave the current epoch untouched.
  if (newlyAcked == 0) return 0;
  totalBytesAckedAfterLastAckEvent_ = totalBytesAcked_;
  int64_t extra = maxAckHeightTracker_.Update(bandwidthEstimate, isNewMaxBandwidth, round, lastSentPacket_,
                                              lastAckedPacket_, lastAckedPacketAckTime_, newlyAcked);
  // A new aggregation epoch began: its start is a candidate A0 point.
  if (overestimateAvoidance_ && extra == 0) a0Candidates_.PushBack(lessRecentPoint());
  return extra;
}

}  // namespace korvel::tuic::congestion_v2
