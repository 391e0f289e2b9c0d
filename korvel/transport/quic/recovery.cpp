/*
 * Keeps sets of number ranges and a smoothed round-trip estimate. A set maps the start of a range
 * to its exclusive end; Add keeps the ranges disjoint and apart, so lookups need to check only the
 * neighbours of upper_bound. Update folds samples one by one into the values PTOBase reads.
 */
#include "korvel/transport/quic/recovery.h"

namespace korvel::quic {

void RangeSet::Add(uint64_t lo, uint64_t hi) {
  if (lo >= hi) return;
  auto it = r_.upper_bound(lo);
  if (it != r_.begin()) {
    auto p = std::prev(it);
    // Touching counts as overlap: adding [5, 8) to [0, 5) leaves the one range [0, 8).
    if (p->second >= lo) {
      lo = p->first;
      hi = std::max(hi, p->second);
      it = r_.erase(p);
    }
  }
  while (it != r_.end() && it->first <= hi) {
    hi = std::max(hi, it->second);
    it = r_.erase(it);
  }
  r_.emplace(lo, hi);
}

bool RangeSet::Contains(uint64_t v) const {
  auto it = r_.upper_bound(v);
  if (it == r_.begin()) return false;
  return std::prev(it)->second > v;
}

std::pair<uint64_t, uint64_t> RangeSet::FirstGap(uint64_t lo, uint64_t hi) const {
  auto it = r_.upper_bound(lo);
  if (it != r_.begin() && std::prev(it)->second > lo) lo = std::prev(it)->second;
  // With [0, 10) held, a query for [2, 6) moves lo to 10 and gets the empty {6, 6}.
  if (lo >= hi) return {hi, hi};
  if (it != r_.end() && it->first < hi) hi = it->first;
  return {lo, hi};
}

void RangeSet::RemoveBelow(uint64_t v) {
  while (!r_.empty() && r_.begin()->first < v) {
    auto [lo, hi] = *r_.begin();
    r_.erase(r_.begin());
    if (hi > v) r_.emplace(v, hi);
  }
}

void RangeSet::PopFront(uint64_t upTo) {
  if (r_.empty()) return;
  auto [lo, hi] = *r_.begin();
  r_.erase(r_.begin());
  if (upTo < hi) r_.emplace(std::max(lo, upTo), hi);
}

void RTTStats::Update(Duration latest, Duration ackDelay, bool confirmed, Duration maxAckDelay) {
  latest_ = latest;
  if (!hasSample_) {
    hasSample_ = true;
    min_ = latest;
    smoothed_ = latest;
    var_ = latest / 2;
    return;
  }
  min_ = std::min(min_, latest);
  if (confirmed) ackDelay = std::min(ackDelay, maxAckDelay);
  Duration adjusted = latest;
  if (latest >= min_ + ackDelay) adjusted = latest - ackDelay;
  Duration diff = smoothed_ > adjusted ? smoothed_ - adjusted : adjusted - smoothed_;
  // The variance goes first because diff is measured against the old smoothed value. With smoothed
  // 80 ms, var 20 ms and adjusted 120 ms, var becomes 25 ms and smoothed 85 ms.
  var_ = (3 * var_ + diff) / 4;
  smoothed_ = (7 * smoothed_ + adjusted) / 8;
}

Duration RTTStats::PTOBase() const { return SmoothedRTT() + std::max(4 * RTTVar(), kGranularity); }

}  // namespace korvel::quic
