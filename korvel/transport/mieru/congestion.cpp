#include "korvel/transport/mieru/congestion.h"

#include <algorithm>

namespace korvel::mieru {

namespace {
// A segment counts as the window function's unit datagram, so that its constants hold per segment.
constexpr int64_t kSegmentBytes = 1280;
constexpr int64_t bytes(double segments) { return static_cast<int64_t>(segments * kSegmentBytes); }
bool before(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }
}  // namespace

Congestion::Congestion()
    : cwnd_(bytes(InitialWindow)),
      ssthresh_(bytes(MaxWindow)),
      pacer_([this]() -> tuic::congestion::Bandwidth {
        if (!srtt_ || srtt_->count() <= 0) return tuic::congestion::kInfiniteBandwidth;
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(*srtt_).count();
        return uint64_t(cwnd_) * 1000000000 / uint64_t(ns) * 8;
      }) {
  pacer_.SetMaxDatagramSize(kSegmentBytes);
}

double Congestion::Window() const { return static_cast<double>(cwnd_) / kSegmentBytes; }

void Congestion::OnAck(size_t n, uint32_t unAck, std::optional<Clock::duration> rtt, Clock::time_point now,
                       size_t inFlight) {
  if (rtt) {
    if (!srtt_) {
      srtt_ = *rtt;
      rttvar_ = *rtt / 2;
    } else {
      const auto err = *srtt_ > *rtt ? *srtt_ - *rtt : *rtt - *srtt_;
      rttvar_ = (rttvar_ * 3 + err) / 4;
      srtt_ = (*srtt_ * 7 + *rtt) / 8;
    }
  }
  if (recovering_ && !before(unAck, recoveryEnd_)) recovering_ = false;
  // No growth while the losses of the reduced window are being repaired, nor past what the sender fills: a
  // window it never used would make a later reduction a reduction in name only.
  if (recovering_) return;
  const auto used = static_cast<int64_t>(inFlight) * kSegmentBytes;
  if (InSlowStart() ? used * 2 < cwnd_ : used + 2 * kSegmentBytes < cwnd_) {
    cubic_.OnApplicationLimited();
    return;
  }
  size_t i = 0;
  for (; i < n && InSlowStart(); ++i) cwnd_ += kSegmentBytes;
  if (i < n) {
    // The curve looks one round trip ahead.
    const auto ahead = std::chrono::duration_cast<quic::Duration>(srtt_.value_or(InitialRTO));
    cwnd_ = cubic_.CongestionWindowAfterAck(static_cast<int64_t>(n - i) * kSegmentBytes, cwnd_, ahead, now);
  }
  cwnd_ = std::min(cwnd_, bytes(MaxWindow));
}

bool Congestion::OnLoss(uint32_t seq, uint32_t next) {
  if (recovering_ && before(seq, recoveryEnd_)) return false;
  recovering_ = true;
  recoveryEnd_ = next;
  cwnd_ = std::max(bytes(MinWindow), cubic_.CongestionWindowAfterPacketLoss(cwnd_));
  ssthresh_ = cwnd_;
  return true;
}

bool Congestion::InRecovery(uint32_t unAck) const { return recovering_ && before(unAck, recoveryEnd_); }

Congestion::Clock::duration Congestion::RTO() const {
  if (!srtt_) return InitialRTO;
  return std::clamp<Clock::duration>(*srtt_ + std::max<Clock::duration>(rttvar_ * 4, std::chrono::milliseconds(10)),
                                     MinRTO, MaxRTO);
}

void Congestion::OnSent(Clock::time_point now) { pacer_.SentPacket(now, kSegmentBytes); }

}  // namespace korvel::mieru
