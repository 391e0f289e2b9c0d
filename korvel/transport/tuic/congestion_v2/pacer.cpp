/*
 * Keeps a byte budget that each sent packet spends and the pacing rate refills. SentPacket settles
 * it at the send time, Budget projects it forward from there, and TimeUntilSend turns a shortfall
 * into a time.
 */
#include "korvel/transport/tuic/congestion_v2/pacer.h"

#include <algorithm>

#include "korvel/transport/tuic/congestion_v2/bbr_sender.h"

namespace korvel::tuic::congestion_v2 {

namespace {
constexpr Duration kMinPacingDelay = std::chrono::milliseconds(1);
constexpr int64_t kMaxBudget = (int64_t(1) << 62) - 1;
}  // namespace

int64_t Pacer::bandwidth() const { return rate_->bandwidthForPacer(); }

int64_t Pacer::maxBurstSize() const {
  return std::max(quic::MulDivSaturated(bandwidth(), 4000000, 1000000000), 10 * maxDatagramSize_);
}

int64_t Pacer::Budget(Time now) const {
  if (lastSentTime_ == Time{}) return maxBurstSize();
  int64_t earned = quic::MulDivSaturated(bandwidth(), (now - lastSentTime_).count(), 1000000000);
  return std::min(std::min(quic::AddSaturated(budgetAtLastSent_, earned), kMaxBudget), maxBurstSize());
}

void Pacer::SentPacket(Time sentTime, int64_t size) {
  // A packet larger than the budget leaves zero, so no debt carries over.
  budgetAtLastSent_ = std::max<int64_t>(Budget(sentTime) - size, 0);
  lastSentTime_ = sentTime;
}

Time Pacer::TimeUntilSend() const {
  if (budgetAtLastSent_ >= maxDatagramSize_) return Time{};
  const uint64_t rate = uint64_t(bandwidth());
  // A datagram's shortfall in nanoseconds, rounded up: at most 2^16 × 10^9, well inside 64 bits.
  const uint64_t need = uint64_t(maxDatagramSize_ - budgetAtLastSent_) * 1000000000u;
  // With 200 of 1200 bytes left at 1,000,000 bytes per second, the missing 1000 bytes take 1 ms.
  int64_t wait = int64_t((need + rate - 1) / rate);
  return lastSentTime_ + std::max(Duration(wait), kMinPacingDelay);
}

}  // namespace korvel::tuic::congestion_v2
