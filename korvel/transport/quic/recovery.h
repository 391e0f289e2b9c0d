// What loss recovery keeps (RFC 9002): RTT estimates, sets of number ranges (packet numbers received, stream
// bytes acknowledged), and the loss and probe-timeout rules over a space's sent packets.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <vector>

#include "korvel/transport/quic/congestion.h"

namespace korvel::quic {

// Disjoint half-open ranges [lo, hi), merged on insertion.
class RangeSet {
 public:
  void Add(uint64_t lo, uint64_t hi);
  bool Contains(uint64_t v) const;
  // The part of [lo, hi) not yet covered, first gap only: {lo, lo} when all of it is covered.
  std::pair<uint64_t, uint64_t> FirstGap(uint64_t lo, uint64_t hi) const;
  void RemoveBelow(uint64_t v);
  bool Empty() const { return r_.empty(); }
  size_t Size() const { return r_.size(); }
  // The first range, empty set: {0, 0}.
  std::pair<uint64_t, uint64_t> Front() const {
    if (r_.empty()) return {0, 0};
    return {r_.begin()->first, r_.begin()->second};
  }
  void PopFront(uint64_t upTo);  // removes [front.lo, upTo)
  const std::map<uint64_t, uint64_t>& Ranges() const { return r_; }
  void Clear() { r_.clear(); }

 private:
  std::map<uint64_t, uint64_t> r_;
};

inline constexpr Duration kGranularity = std::chrono::milliseconds(1);
inline constexpr Duration kInitialRTT = std::chrono::milliseconds(333);

class RTTStats final : public RTTStatsProvider {
 public:
  Duration SmoothedRTT() const override { return hasSample_ ? smoothed_ : kInitialRTT; }
  Duration MinRTT() const override { return min_; }
  Duration LatestRTT() const override { return latest_; }
  Duration RTTVar() const { return hasSample_ ? var_ : kInitialRTT / 2; }
  bool HasSample() const { return hasSample_; }
  // A new sample; the ACK delay counts only once confirmed and is capped by max_ack_delay.
  void Update(Duration latest, Duration ackDelay, bool confirmed, Duration maxAckDelay);
  // smoothed + max(4 * rttvar, granularity)
  Duration PTOBase() const;

 private:
  bool hasSample_ = false;
  Duration smoothed_{}, var_{}, min_{}, latest_{};
};

}  // namespace korvel::quic
