// The delivery-rate sampler of the BBR sender: the connection's counters at each send, turned into a bandwidth
// and RTT sample per acknowledgement and one sample per ACK frame, plus the bytes that arrive above the estimated
// bandwidth (acknowledgement aggregation). With overestimate avoidance the ack rate is measured from an older
// ack point (A0), so that a compressed burst of acknowledgements does not read as a higher bandwidth.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>

#include "korvel/transport/quic/congestion.h"
#include "korvel/transport/tuic/congestion_v2/packet_number_indexed_queue.h"
#include "korvel/transport/tuic/congestion_v2/windowed_filter.h"

namespace korvel::tuic::congestion_v2 {

using quic::Duration;
using quic::Time;

// Bits per second; all ones is infinite.
using Bandwidth = uint64_t;
inline constexpr Bandwidth kInfiniteBandwidth = ~Bandwidth{0};
using roundTripCount = uint64_t;

// bytes over a duration in bits per second: the division before the multiplication by 8.
inline Bandwidth rate(int64_t bytes, Duration d) {
  // The duration must not be zero. 12800 bytes over 100 ms give 12800 × 1000000000 / 100000000 =
  // 128000 bytes per second, which becomes 1024000 bits per second.
  return uint64_t(bytes) * 1000000000 / uint64_t(d.count()) * 8;
}

// bw × d / 8000000000 in bytes, held at the 64-bit limit.
inline int64_t bytesAt(Bandwidth bw, Duration d) {
  // A zero or negative duration carries no bytes; leaving here also keeps the cast below from
  // turning a negative count into a huge unsigned one.
  if (d.count() <= 0) return 0;
  uint64_t ns = uint64_t(d.count());
  // The division tests whether bw * ns fits in 64 bits without computing it, and bw == 0 comes
  // first so that nothing is divided by zero. At 8000000 bits per second over 100 ms the product
  // is 8e14, and the result is 100000 bytes.
  if (bw == 0 || ns <= UINT64_MAX / bw) return int64_t(bw * ns / 8000000000u);  // the common case, no wide division
  unsigned __int128 v = (unsigned __int128)bw * ns / 8000000000u;
  return v > (unsigned __int128)INT64_MAX ? INT64_MAX : int64_t(v);
}

// Starts out invalid. bbrSender checks isValid before it uses isAppLimited or bytesInFlight of an
// event's last packet, since the defaults would otherwise read as a real, empty connection.
struct sendTimeState {
  bool isValid = false;
  bool isAppLimited = false;
  int64_t totalBytesSent = 0;
  int64_t totalBytesAcked = 0;
  int64_t totalBytesLost = 0;
  int64_t bytesInFlight = 0;  // including the packet itself
};

// One record per tracked packet, held in connectionStateMap_ under its packet number. The fields
// about the last acknowledged packet pair with the sampler members of the same names.
struct connectionStateOnSentPacket {
  Time sentTime{};
  int64_t size = 0;
  int64_t totalBytesSentAtLastAckedPacket = 0;
  Time lastAckedPacketSentTime{};
  Time lastAckedPacketAckTime{};
  // The type is qualified because the member takes the same name and hides it inside the struct.
  congestion_v2::sendTimeState sendTimeState{};
};

// A time with the running total at that time: two such points give an ack rate, the difference in
// bytes over the difference in time.
struct ackPoint {
  Time ackTime{};
  int64_t totalBytesAcked = 0;
};

struct extraAckedEvent {
  int64_t extraAcked = 0;
  int64_t bytesAcked = 0;
  Duration timeDelta{};
  roundTripCount round = 0;
  // Compares all four fields, whereas maxExtraAckedEventFunc looks at extraAcked alone, so two
  // events can tie in the ranking and still be unequal.
  bool operator==(const extraAckedEvent&) const = default;
};

// Three-way order for the windowed filter: 3000 extra bytes against 2000 give 1, equal heights
// give 0, and 2000 against 3000 give -1.
struct maxExtraAckedEventFunc {
  int operator()(const extraAckedEvent& a, const extraAckedEvent& b) const {
    return a.extraAcked > b.extraAcked ? 1 : a.extraAcked < b.extraAcked ? -1 : 0;
  }
};
// Compares instead of subtracting, because the difference of two unsigned bandwidths would wrap
// when the second is larger.
struct maxBandwidthFunc {
  int operator()(Bandwidth a, Bandwidth b) const { return a > b ? 1 : a < b ? -1 : 0; }
};
using MaxBandwidthFilter = WindowedFilter<Bandwidth, roundTripCount, maxBandwidthFunc>;
using MaxExtraAckedFilter = WindowedFilter<extraAckedEvent, roundTripCount, maxExtraAckedEventFunc>;

struct bandwidthSample {
  Bandwidth bandwidth = 0;
  Duration rtt{};
  // Infinite by default, so an unset send rate sets no bound when the smaller of two rates is
  // taken.
  Bandwidth sendRate = kInfiniteBandwidth;
  sendTimeState stateAtSend{};
};

struct congestionEventSample {
  Bandwidth sampleMaxBandwidth = 0;
  // When this is set, bbrSender takes the bandwidth only if it beats its current maximum.
  bool sampleIsAppLimited = false;
  // The largest duration means that there is no RTT sample. bbrSender tests for exactly this value
  // before it touches its minimum RTT, so the default must not become zero.
  Duration sampleRtt = Duration::max();
  int64_t sampleMaxInflight = 0;
  sendTimeState lastPacketSendState{};
  int64_t extraAcked = 0;
};

// Holds the recent maximum of extra acknowledged bytes in a filter whose window counts round
// trips, not time. The result reaches the congestion window through MaxAckHeight, so a larger
// height directly allows more bytes in flight.
class maxAckHeightTracker {
 public:
  explicit maxAckHeightTracker(roundTripCount window) : filter_(window, maxExtraAckedEventFunc{}) {}
  int64_t Get() const { return filter_.GetBest().extraAcked; }
  int64_t Update(Bandwidth bw, bool isNewMaxBandwidth, roundTripCount round, int64_t lastSentPacketNumber,
                 int64_t lastAckedPacketNumber, Time ackTime, int64_t bytesAcked);
  void SetFilterWindowLength(roundTripCount w) { filter_.SetWindowLength(w); }
  // Restarts the filter from a single event of the given height, stamped with the given round. The
  // sender passes 0 while startup still finds more bandwidth, if its profile asks for it.
  void Reset(int64_t newHeight, roundTripCount round) { filter_.Reset(extraAckedEvent{newHeight, 0, {}, round}, round); }
  void SetAckAggregationBandwidthThreshold(double t) { ackAggregationBandwidthThreshold_ = t; }
  double AckAggregationBandwidthThreshold() const { return ackAggregationBandwidthThreshold_; }
  void SetStartNewAggregationEpochAfterFullRound(bool v) { startNewAggregationEpochAfterFullRound_ = v; }
  void SetReduceExtraAckedOnBandwidthIncrease(bool v) { reduceExtraAckedOnBandwidthIncrease_ = v; }
  bool ReduceExtraAckedOnBandwidthIncrease() const { return reduceExtraAckedOnBandwidthIncrease_; }
  uint64_t NumAckAggregationEpochs() const { return numAckAggregationEpochs_; }
  const MaxExtraAckedFilter& Filter() const { return filter_; }

 private:
  MaxExtraAckedFilter filter_;
  Time aggregationEpochStartTime_{};
  int64_t aggregationEpochBytes_ = 0;
  // -1 lies below every QUIC packet number, as those start at 0.
  int64_t lastSentPacketNumberBeforeEpoch_ = -1;
  uint64_t numAckAggregationEpochs_ = 0;
  double ackAggregationBandwidthThreshold_ = 1.0;
  bool startNewAggregationEpochAfterFullRound_ = false;
  bool reduceExtraAckedOnBandwidthIncrease_ = false;
};

// The sender reports each packet through OnPacketSent, then hands each congestion event to
// OnCongestionEvent, and only afterwards calls RemoveObsoletePackets, because the event still
// needs the send records. Byte counts per event come from reading the totals before and after the
// call.
class bandwidthSampler {
 public:
  explicit bandwidthSampler(roundTripCount maxHeightTrackerWindowLength);

  void OnPacketSent(Time sentTime, int64_t packetNumber, int64_t bytes, int64_t bytesInFlight,
                    bool isRetransmittable);
  // One ACK frame's outcome: maxBandwidth the sender's current best, upperBound a cap on the aggregation
  // bandwidth.
  congestionEventSample OnCongestionEvent(Time ackTime, std::span<const quic::AckedPacketInfo> acked,
                                          std::span<const quic::LostPacketInfo> lost, Bandwidth maxBandwidth,
                                          Bandwidth upperBound, roundTripCount round);
  void OnPacketNeutered(int64_t packetNumber);
  // The sender calls this when less than one bandwidth-delay product was in flight, and on every
  // event in PROBE_RTT, as rates measured then may reflect the sender's own restraint.
  void OnAppLimited();
  void RemoveObsoletePackets(int64_t leastUnacked) { connectionStateMap_.RemoveUpTo(leastUnacked); }

  int64_t MaxAckHeight() const { return maxAckHeightTracker_.Get(); }
  void ResetMaxAckHeightTracker(int64_t newHeight, roundTripCount round) {
    maxAckHeightTracker_.Reset(newHeight, round);
  }
  // There is no call to turn this off again, so it is a choice made at setup.
  void EnableOverestimateAvoidance();
  bool IsOverestimateAvoidanceEnabled() const { return overestimateAvoidance_; }
  void SetMaxAckHeightTrackerWindowLength(roundTripCount w) { maxAckHeightTracker_.SetFilterWindowLength(w); }
  void SetStartNewAggregationEpochAfterFullRound(bool v) {
    maxAckHeightTracker_.SetStartNewAggregationEpochAfterFullRound(v);
  }
  void SetLimitMaxAckHeightTrackerBySendRate(bool v) { limitMaxAckHeightTrackerBySendRate_ = v; }
  void SetReduceExtraAckedOnBandwidthIncrease(bool v) {
    maxAckHeightTracker_.SetReduceExtraAckedOnBandwidthIncrease(v);
  }

  // Running totals, not per-event amounts; callers subtract an earlier reading.
  int64_t TotalBytesSent() const { return totalBytesSent_; }
  int64_t TotalBytesAcked() const { return totalBytesAcked_; }
  int64_t TotalBytesLost() const { return totalBytesLost_; }
  int64_t TotalBytesNeutered() const { return totalBytesNeutered_; }
  bool IsAppLimited() const { return isAppLimited_; }
  int64_t EndOfAppLimitedPhase() const { return endOfAppLimitedPhase_; }
  uint64_t NumAckAggregationEpochs() const { return maxAckHeightTracker_.NumAckAggregationEpochs(); }
  const maxAckHeightTracker& Tracker() const { return maxAckHeightTracker_; }
  const packetNumberIndexedQueue<connectionStateOnSentPacket>& Records() const { return connectionStateMap_; }

  // The per-packet steps; OnCongestionEvent runs them for a whole frame.
  bandwidthSample onPacketAcknowledged(Time ackTime, int64_t packetNumber);
  sendTimeState onPacketLost(int64_t packetNumber, int64_t bytesLost);

 private:
  int64_t onAckEventEnd(Bandwidth bandwidthEstimate, bool isNewMaxBandwidth, roundTripCount round);
  void updateRecentAckPoints(Time ackTime, int64_t totalBytesAcked);
  const ackPoint& lessRecentPoint() const;
  bool chooseA0Point(int64_t totalBytesAcked, ackPoint* a0);

  int64_t totalBytesSent_ = 0;
  int64_t totalBytesAcked_ = 0;
  int64_t totalBytesLost_ = 0;
  int64_t totalBytesNeutered_ = 0;
  int64_t totalBytesSentAtLastAckedPacket_ = 0;
  Time lastAckedPacketSentTime_{};
  Time lastAckedPacketAckTime_{};
  // -1 in the packet number fields means that there is none yet.
  int64_t lastSentPacket_ = -1;
  int64_t lastAckedPacket_ = -1;
  bool isAppLimited_ = false;
  int64_t endOfAppLimitedPhase_ = -1;
  packetNumberIndexedQueue<connectionStateOnSentPacket> connectionStateMap_{256};
  ackPoint recentAckPoints_[2]{};  // the older first
  RingBuffer<ackPoint> a0Candidates_;
  maxAckHeightTracker maxAckHeightTracker_;
  int64_t totalBytesAckedAfterLastAckEvent_ = 0;
  bool overestimateAvoidance_ = false;
  bool limitMaxAckHeightTrackerBySendRate_ = false;
};

}  // namespace korvel::tuic::congestion_v2
