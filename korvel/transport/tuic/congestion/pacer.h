// Spaces a sender's packets at 5/4 of its bandwidth estimate, with a burst of 2 ms or 10 datagrams.
#pragma once

#include <functional>

#include "korvel/transport/quic/congestion.h"

namespace korvel::tuic::congestion {

using quic::Duration;
using quic::Time;

// A bandwidth estimate in bits per second; all ones is infinite.
using Bandwidth = uint64_t;
inline constexpr Bandwidth kInfiniteBandwidth = ~Bandwidth{0};

class pacer {
 public:
  explicit pacer(std::function<Bandwidth()> getBandwidth);
  void SentPacket(Time sentTime, int64_t size);
  int64_t Budget(Time now) const;
  Time TimeUntilSend() const;
  void SetMaxDatagramSize(int64_t size) { maxDatagramSize_ = size; }
  int64_t MaxDatagramSize() const { return maxDatagramSize_; }

 private:
  int64_t adjustedBandwidth() const;  // bytes per second
  int64_t maxBurstSize() const;
  int64_t budgetAtLastSent_ = 0;
  int64_t maxDatagramSize_ = 1252;
  Time lastSentTime_{};
  std::function<Bandwidth()> getBandwidth_;
};

}  // namespace korvel::tuic::congestion
