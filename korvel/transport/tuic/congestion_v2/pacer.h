// Spaces the BBR sender's packets at its pacing rate, with a burst of 4 ms of sending or 10 datagrams.
#pragma once

#include <cstdint>

#include "korvel/transport/quic/congestion.h"

namespace korvel::tuic::congestion_v2 {

using quic::Duration;
using quic::Time;

class bbrSender;

class Pacer {
 public:
  // rate: the owner's pacing rate in bytes per second.
  Pacer(int64_t initialBudget, int64_t maxDatagramSize, const bbrSender* rate)
      : budgetAtLastSent_(initialBudget), maxDatagramSize_(maxDatagramSize), rate_(rate) {}
  void SentPacket(Time sentTime, int64_t size);
  int64_t Budget(Time now) const;
  Time TimeUntilSend() const;
  void SetMaxDatagramSize(int64_t size) { maxDatagramSize_ = size; }
  int64_t MaxDatagramSize() const { return maxDatagramSize_; }

 private:
  int64_t bandwidth() const;
  int64_t maxBurstSize() const;
  int64_t budgetAtLastSent_;
  int64_t maxDatagramSize_;
  Time lastSentTime_{};
  const bbrSender* rate_;
};

}  // namespace korvel::tuic::congestion_v2
