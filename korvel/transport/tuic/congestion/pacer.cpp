/*
 * Meters packets with a byte budget that refills at 5/4 of the estimated bandwidth and is capped
 * at one burst. SentPacket charges each packet and stamps its time; the other methods extrapolate
 * from that state.
 */
#include "korvel/transport/tuic/congestion/pacer.h"

#include <algorithm>
#include <cmath>

namespace korvel::tuic::congestion {

namespace {
constexpr Duration kMinPacingDelay = std::chrono::milliseconds(1);
}

pacer::pacer(std::function<Bandwidth()> getBandwidth) : getBandwidth_(std::move(getBandwidth)) {
  budgetAtLastSent_ = maxBurstSize();
}

int64_t pacer::adjustedBandwidth() const {
  // Dividing first keeps even the infinite estimate within 64 bits when multiplied by 5.
  uint64_t v = getBandwidth_() / 8 * 5 / 4;
  return v > uint64_t(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max() : int64_t(v);
}

int64_t pacer::maxBurstSize() const {
  return std::max(quic::MulDivSaturated(adjustedBandwidth(), 2000000, 1000000000), 10 * maxDatagramSize_);
}

int64_t pacer::Budget(Time now) const {
  if (lastSentTime_ == Time{}) return maxBurstSize();
  int64_t earned = quic::MulDivSaturated(adjustedBandwidth(), (now - lastSentTime_).count(), 1000000000);
  return std::min(quic::AddSaturated(budgetAtLastSent_, earned), maxBurstSize());
}

void pacer::SentPacket(Time sentTime, int64_t size) {
  // Stops at zero, so an oversized packet leaves no debt.
  budgetAtLastSent_ = std::max<int64_t>(Budget(sentTime) - size, 0);
  lastSentTime_ = sentTime;
}

Time pacer::TimeUntilSend() const {
  // A zero time means a datagram may go now.
  if (budgetAtLastSent_ >= maxDatagramSize_) return Time{};
  int64_t rate = adjustedBandwidth();
  if (rate <= 0) return Time::max();
  double wait = std::ceil(double(maxDatagramSize_ - budgetAtLastSent_) * 1e9 / double(rate));
  return lastSentTime_ + std::max(Duration(int64_t(wait)), kMinPacingDelay);
}

}  // namespace korvel::tuic::congestion
