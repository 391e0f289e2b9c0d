/*
 * Turns acknowledgements and losses into one estimate, ackRate_, that steers two limits on
 * sending. Congestion events fill five one-second slots, and the acked share of their packets
 * becomes the estimate. PacingRate and GetCongestionWindow both divide the granted rate by it, so
 * losses raise the sending rate instead of lowering it. The pacer asks PacingRate anew through its
 * callback whenever it needs a rate, so a changed estimate applies at its next call.
 */
#include "korvel/transport/hysteria/congestion/brutal.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace korvel::hysteria::congestion {

namespace {

constexpr int64_t kInitialDatagramSize = 1252;
constexpr int64_t kInitialBudget = 10 * kInitialDatagramSize;
constexpr int64_t kNoRTTWindow = 10240;
constexpr double kWindowMultiplier = 1.5;
constexpr int64_t kSlots = 5;
constexpr uint64_t kMinSamples = 50;
constexpr double kMinAckRate = 0.8;
constexpr int64_t kBurstNanos = 2000000;
constexpr Duration kMinPacingDelay = std::chrono::milliseconds(1);

}  // namespace

pacer::pacer(std::function<int64_t()> getBandwidth)
    : budgetAtLastSent_(kInitialBudget), maxDatagramSize_(kInitialDatagramSize), getBandwidth_(std::move(getBandwidth)) {}

int64_t pacer::maxBurstSize() const {
  // At 100 MB/s, 2 ms is worth 200000 bytes; below 6.26 MB/s the 10 datagrams (12520 bytes) are
  // the larger.
  return std::max(quic::MulDivSaturated(getBandwidth_(), kBurstNanos, 1000000000), 10 * maxDatagramSize_);
}

int64_t pacer::Budget(Time now) const {
  // Nothing sent yet, so there is no elapsed time to earn from: the bucket starts full.
  if (lastSentTime_ == Time{}) return maxBurstSize();
  int64_t earned = quic::MulDivSaturated(getBandwidth_(), (now - lastSentTime_).count(), 1000000000);
  return std::min(maxBurstSize(), quic::AddSaturated(budgetAtLastSent_, earned));
}

void pacer::SentPacket(Time sentTime, int64_t size) {
  int64_t budget = Budget(sentTime);
  // An overdraft is not carried over as debt; the budget stops at 0.
  budgetAtLastSent_ = size > budget ? 0 : budget - size;
  lastSentTime_ = sentTime;
}

Time pacer::TimeUntilSend() const {
  if (budgetAtLastSent_ >= maxDatagramSize_) return Time{};
  int64_t rate = getBandwidth_();
  // No rate earns nothing: the next datagram is as far away as the clock reaches.
  if (rate <= 0) return Time::max();
  // Missing 1000 bytes at 1000000 bytes/s gives 1 ms. Rounding up keeps the wake-up from coming
  // before the bytes are earned.
  double wait = std::ceil(double(maxDatagramSize_ - budgetAtLastSent_) * 1e9 / double(rate));
  Duration d = wait >= 9e18 ? Duration::max() / 2 : Duration(int64_t(wait));
  return lastSentTime_ + std::max(d, kMinPacingDelay);
}

// The callback holds this, so a sender must stay where it was built: a copy's pacer would ask the
// old object.
BrutalSender::BrutalSender(uint64_t bps) : bps_(bps), pacer_([this] { return PacingRate(); }) {}

int64_t BrutalSender::PacingRate() const {
  double r = double(bps_) / ackRate_;
  return r >= 9.2e18 ? std::numeric_limits<int64_t>::max() : int64_t(r);
}

int64_t BrutalSender::GetCongestionWindow() {
  Duration rtt{};
  if (rttStats_) rtt = std::max(rttStats_->LatestRTT(), rttStats_->SmoothedRTT());
  if (rtt <= Duration{}) return kNoRTTWindow;
  // 1000000 bytes/s, 100 ms and an ack rate of 0.8 give 187500 bytes.
  double w = std::chrono::duration<double>(rtt).count() * double(bps_) * kWindowMultiplier / ackRate_;
  return w >= 9.2e18 ? std::numeric_limits<int64_t>::max() : int64_t(w);
}

void BrutalSender::OnCongestionEventEx(int64_t, Time eventTime, std::span<const quic::AckedPacketInfo> acked,
                                       std::span<const quic::LostPacketInfo> lost) {
  int64_t s = eventTime.time_since_epoch().count() / 1000000000;
  // The second modulo keeps the index in 0 to 4 for a negative clock too.
  int64_t slot = ((s % kSlots) + kSlots) % kSlots;
  pktInfo& p = pktInfoSlots_[size_t(slot)];
  if (p.Timestamp == s) {
    p.AckCount += acked.size();
    p.LossCount += lost.size();
  } else {
    // Seconds 12 and 17 share slot 2; the newer one overwrites the older.
    p = {s, acked.size(), lost.size()};
  }
  uint64_t a = 0, l = 0;
  for (const pktInfo& q : pktInfoSlots_) {
    if (q.Timestamp < s - kSlots) continue;
    a += q.AckCount;
    l += q.LossCount;
  }
  if (a + l < kMinSamples) {
    ackRate_ = 1;
    return;
  }
  // 60 acked and 40 lost give 0.6, raised to 0.8, so the rate never exceeds 1.25 times the grant.
  ackRate_ = std::max(kMinAckRate, double(a) / double(a + l));
}

void BrutalSender::SetMaxDatagramSize(int64_t size) {
  maxDatagramSize_ = size;
  pacer_.SetMaxDatagramSize(size);
}

Result<CongestionFactory> NewBrutalFactory(uint64_t bps) {
  if (bps == 0) return Fail("brutal: rate must be above 0");
  return CongestionFactory([bps]() -> quic::CongestionControlPtr { return std::make_unique<BrutalSender>(bps); });
}

Error InstallBrutal(const quic::QuicConnPtr& conn, uint64_t bps) {
  auto f = NewBrutalFactory(bps);
  if (!f) return f.error();
  conn->SetCongestionController((*f)());
  return {};
}

}  // namespace korvel::hysteria::congestion
