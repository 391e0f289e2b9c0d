/*
 * Turns acknowledgement, loss and timeout reports into a congestion window, and sends into pacing
 * charges. Growth is by datagram up to slowStartThreshold_, then by Cubic or the Reno counter.
 * Recovery is not stored but derived from packet numbers: it lasts until a packet sent after the
 * last cut is acknowledged, so sends have to be reported for the loss logic to hold. The pacer
 * reads the window back through BandwidthEstimate, so a new window changes the pacing rate without
 * another call.
 */
#include "korvel/transport/tuic/congestion/cubic_sender.h"

#include <algorithm>

#include "korvel/log/log.h"

namespace korvel::tuic::congestion {

namespace {
constexpr int64_t kMaxBurstPackets = 3;  // window head-room, in datagrams, below which the sender is window-limited
constexpr double kRenoBeta = 0.7;
}  // namespace

// pacer_ calls BandwidthEstimate() while it is being built, before congestionWindow_ is set. That
// works because rttStats_ is declared earlier and still null, which returns the infinite estimate
// first.
cubicSender::cubicSender(bool reno, int64_t maxDatagramSize, int64_t initialCongestionWindow,
                         int64_t initialMaxCongestionWindow)
    : pacer_([this] { return BandwidthEstimate(); }),
      reno_(reno),
      congestionWindow_(initialCongestionWindow),
      initialCongestionWindow_(initialCongestionWindow),
      initialMaxCongestionWindow_(initialMaxCongestionWindow),
      maxDatagramSize_(maxDatagramSize) {}

Bandwidth cubicSender::BandwidthEstimate() const {
  if (!rttStats_) return kInfiniteBandwidth;
  int64_t srtt = rttStats_->SmoothedRTT().count();
  if (srtt <= 0) return kInfiniteBandwidth;
  // Bytes over nanoseconds, then bits: 125000 bytes at 50 ms give 20000000 bits per second.
  return uint64_t(congestionWindow_) * 1000000000 / uint64_t(srtt) * 8;
}

void cubicSender::OnPacketSent(Time sentTime, int64_t, int64_t packetNumber, int64_t bytes,
                               bool isRetransmittable) {
  pacer_.SentPacket(sentTime, bytes);
  if (!isRetransmittable) return;
  largestSentPacketNumber_ = packetNumber;
  hybridSlowStart_.OnPacketSent(packetNumber);
}

void cubicSender::MaybeExitSlowStart() {
  if (!InSlowStart() || !rttStats_) return;
  // Setting the threshold equal to the window ends slow start, since InSlowStart() needs the
  // window strictly below it.
  if (hybridSlowStart_.ShouldExitSlowStart(rttStats_->LatestRTT(), rttStats_->MinRTT(),
                                           congestionWindow_ / maxDatagramSize_))
    slowStartThreshold_ = congestionWindow_;
}

void cubicSender::OnPacketAcked(int64_t packetNumber, int64_t ackedBytes, int64_t priorInFlight, Time eventTime) {
  // Updated before the recovery test, so the first acknowledgement past the cut both ends recovery
  // and may grow the window.
  largestAckedPacketNumber_ = std::max(largestAckedPacketNumber_, packetNumber);
  if (InRecovery()) return;
  maybeIncreaseCwnd(ackedBytes, priorInFlight, eventTime);
  if (InSlowStart()) hybridSlowStart_.OnPacketAcked(packetNumber);
}

void cubicSender::OnCongestionEvent(int64_t packetNumber, int64_t, int64_t) {
  // A packet sent before the last cut belongs to the same loss episode.
  if (packetNumber <= largestSentAtLastCutback_) return;
  lastCutbackExitedSlowstart_ = InSlowStart();
  if (reno_)
    congestionWindow_ = int64_t(double(congestionWindow_) * kRenoBeta);
  else
    congestionWindow_ = cubic_.CongestionWindowAfterPacketLoss(congestionWindow_);
  congestionWindow_ = std::max(congestionWindow_, minCongestionWindow());
  slowStartThreshold_ = congestionWindow_;
  // With packets up to 50 sent, a loss of 30 cuts the window, a later loss of 45 is ignored, and a
  // loss of 51 cuts again.
  largestSentAtLastCutback_ = largestSentPacketNumber_;
  numAckedPackets_ = 0;
}

bool cubicSender::isCwndLimited(int64_t bytesInFlight) {
  int64_t cwnd = GetCongestionWindow();
  if (bytesInFlight >= cwnd) return true;
  int64_t available = cwnd - bytesInFlight;
  bool slowStartLimited = InSlowStart() && bytesInFlight > cwnd / 2;
  return slowStartLimited || available <= kMaxBurstPackets * maxDatagramSize_;
}

void cubicSender::maybeIncreaseCwnd(int64_t ackedBytes, int64_t priorInFlight, Time eventTime) {
  // Growing a window the sender does not fill would only license a later burst.
  if (!isCwndLimited(priorInFlight)) {
    cubic_.OnApplicationLimited();
    return;
  }
  if (congestionWindow_ >= maxCongestionWindow()) return;
  if (InSlowStart()) {
    congestionWindow_ += maxDatagramSize_;
    return;
  }
  if (reno_) {
    ++numAckedPackets_;
    // Congestion avoidance: a window of ten datagrams grows by one after ten counted
    // acknowledgements.
    if (numAckedPackets_ >= uint64_t(congestionWindow_ / maxDatagramSize_)) {
      congestionWindow_ += maxDatagramSize_;
      numAckedPackets_ = 0;
    }
    return;
  }
  Duration minRTT = rttStats_ ? rttStats_->MinRTT() : Duration{};
  congestionWindow_ = std::min(maxCongestionWindow(),
                               cubic_.CongestionWindowAfterAck(ackedBytes, congestionWindow_, minRTT, eventTime));
}

void cubicSender::OnRetransmissionTimeout(bool packetsRetransmitted) {
  // Clearing the mark ends recovery and lets the next loss cut the window, even when nothing was
  // retransmitted.
  largestSentAtLastCutback_ = -1;
  if (!packetsRetransmitted) return;
  hybridSlowStart_.Restart();
  cubic_.Reset();
  // Has to precede the collapse of the window, so that slow start runs back up to half the old
  // size.
  slowStartThreshold_ = congestionWindow_ / 2;
  congestionWindow_ = minCongestionWindow();
}

void cubicSender::OnConnectionMigration() {
  hybridSlowStart_.Restart();
  largestSentPacketNumber_ = largestAckedPacketNumber_ = largestSentAtLastCutback_ = -1;
  lastCutbackExitedSlowstart_ = false;
  cubic_.Reset();
  numAckedPackets_ = 0;
  congestionWindow_ = initialCongestionWindow_;
  slowStartThreshold_ = initialMaxCongestionWindow_;
}

void cubicSender::SetMaxDatagramSize(int64_t size) {
  if (size < maxDatagramSize_) {
    // The transport only ever raises the size; keep the state as it is.
    log::Errorln("congestion BUG: decreased max datagram size from %d to %d", maxDatagramSize_, size);
    return;
  }
  // Must be tested before the size changes, because the minimum derives from it: 2504 bytes at
  // 1252 become 2800 at 1400.
  bool atMinimum = congestionWindow_ == minCongestionWindow();
  maxDatagramSize_ = size;
  if (atMinimum) congestionWindow_ = minCongestionWindow();
  pacer_.SetMaxDatagramSize(size);
}

quic::CongestionControlPtr NewCubicSender(bool reno, int64_t maxDatagramSize) {
  return std::make_unique<cubicSender>(reno, maxDatagramSize, 32 * maxDatagramSize, 20000 * maxDatagramSize);
}

}  // namespace korvel::tuic::congestion
