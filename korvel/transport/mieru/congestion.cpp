#include "korvel/transport/mieru/congestion.h"

#include <algorithm>
#include <cmath>

namespace korvel::mieru {

namespace {
double seconds(Cubic::Clock::duration d) { return std::chrono::duration<double>(d).count(); }
bool before(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }
}  // namespace

void Cubic::OnAck(size_t n, uint32_t unAck, std::optional<Clock::duration> rtt, Clock::time_point now,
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
  const double used = static_cast<double>(inFlight);
  if (cwnd_ < ssthresh_ ? used * 2 < cwnd_ : used + 2 < cwnd_) {
    epoch_.reset();
    return;
  }
  const double rttS = std::max(seconds(srtt_.value_or(InitialRTO)), 1e-4);
  for (size_t i = 0; i < n; ++i) {
    if (cwnd_ < ssthresh_) {
      cwnd_ += 1;
      continue;
    }
    if (!epoch_) {
      epoch_ = now;
      if (cwnd_ < wMax_) {
        k_ = std::cbrt((wMax_ - cwnd_) / C);
      } else {
        k_ = 0;
        wMax_ = cwnd_;
      }
    }
    const double t = seconds(now - *epoch_);
    const double cubic = C * std::pow(t + rttS - k_, 3) + wMax_;
    // Never slower than a Reno sender with the same back-off would be.
    const double reno = wMax_ * Beta + 3 * (1 - Beta) / (1 + Beta) * (t / rttS);
    const double target = std::max(cubic, reno);
    if (target > cwnd_) cwnd_ += (target - cwnd_) / cwnd_;
  }
  cwnd_ = std::min(cwnd_, MaxWindow);
}

bool Cubic::OnLoss(uint32_t seq, uint32_t next) {
  if (recovering_ && before(seq, recoveryEnd_)) return false;
  recovering_ = true;
  recoveryEnd_ = next;
  // A window that shrank since the last loss makes room for others sooner.
  wMax_ = cwnd_ < lastWMax_ ? cwnd_ * (1 + Beta) / 2 : cwnd_;
  lastWMax_ = cwnd_;
  cwnd_ = std::max(MinWindow, cwnd_ * Beta);
  ssthresh_ = cwnd_;
  epoch_.reset();
  return true;
}

bool Cubic::InRecovery(uint32_t unAck) const { return recovering_ && before(unAck, recoveryEnd_); }

Cubic::Clock::duration Cubic::RTO() const {
  if (!srtt_) return InitialRTO;
  return std::clamp<Clock::duration>(*srtt_ + std::max<Clock::duration>(rttvar_ * 4, std::chrono::milliseconds(10)),
                                     MinRTO, MaxRTO);
}

Cubic::Clock::duration Cubic::PacingInterval() const {
  if (!srtt_) return Clock::duration::zero();
  return std::chrono::duration_cast<Clock::duration>(*srtt_ / (cwnd_ * 1.25));
}

}  // namespace korvel::mieru
