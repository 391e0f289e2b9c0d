/*
 * Limits how much may be in flight and how fast it leaves. The window grows with acknowledgements,
 * halves once per loss episode and falls to two datagrams on persistent congestion; the pacer
 * turns window and smoothed RTT into a byte budget that refills with time. Each send must be
 * reported, since it draws down the budget and records the highest packet number, which marks
 * where a loss episode ends.
 */
#include "korvel/transport/quic/congestion.h"

#include <algorithm>

namespace korvel::quic {

int64_t Pacer::Budget(Time now, double bytesPerSecond) const {
  // Before the first packet there is no time to measure from, so a full burst is available.
  if (last_ == Time{}) return maxBurst(bytesPerSecond);
  double refill = std::chrono::duration<double>(now - last_).count() * bytesPerSecond;
  return std::min<int64_t>(maxBurst(bytesPerSecond), budget_ + int64_t(refill));
}

void Pacer::SentPacket(Time now, int64_t bytes, double bytesPerSecond) {
  // Settles the refill up to now before subtracting, and stops at zero so that an oversized send
  // leaves no debt.
  budget_ = std::max<int64_t>(0, Budget(now, bytesPerSecond) - bytes);
  last_ = now;
}

Time Pacer::TimeUntilSend(double bytesPerSecond) const {
  if (last_ == Time{} || budget_ >= maxDatagram_ || bytesPerSecond <= 0) return Time{};
  // With 1200-byte datagrams, an empty budget and 1,200,000 bytes per second this is 1 ms.
  double wait = double(maxDatagram_ - budget_) / bytesPerSecond;
  return last_ + std::chrono::duration_cast<Duration>(std::chrono::duration<double>(wait));
}

NewReno::NewReno(int64_t maxDatagramSize, int64_t initialWindow, int64_t maxWindow)
    : maxDatagram_(maxDatagramSize), cwnd_(initialWindow), maxWindow_(maxWindow), pacer_(maxDatagramSize) {}

double NewReno::rate() const {
  Duration srtt = rtt_ ? rtt_->SmoothedRTT() : Duration{};
  // Until a sample exists 100 ms is assumed, which also avoids dividing by zero. A window of
  // 38,400 bytes then gives 480,000 bytes per second.
  if (srtt <= Duration{}) srtt = std::chrono::milliseconds(100);
  return 1.25 * double(cwnd_) / std::chrono::duration<double>(srtt).count();
}

Time NewReno::TimeUntilSend(int64_t) { return pacer_.TimeUntilSend(rate()); }

bool NewReno::HasPacingBudget(Time now) { return pacer_.Budget(now, rate()) >= maxDatagram_; }

void NewReno::OnPacketSent(Time sentTime, int64_t, int64_t packetNumber, int64_t bytes, bool isRetransmittable) {
  pacer_.SentPacket(sentTime, bytes, rate());
  largestSent_ = std::max(largestSent_, packetNumber);
  (void)isRetransmittable;
}

void NewReno::OnPacketAcked(int64_t packetNumber, int64_t ackedBytes, int64_t, Time) {
  largestAcked_ = std::max(largestAcked_, packetNumber);
  // Packets sent before the recovery episode started do not grow the window (RFC 9002 §7.3.2).
  if (packetNumber <= recoveryEnd_) return;
  // In slow start the window grows by the bytes acknowledged, so it can double in a round trip.
  if (cwnd_ < ssthresh_) {
    cwnd_ = std::min(maxWindow_, cwnd_ + ackedBytes);
    return;
  }
  ackedInCA_ += ackedBytes;
  // In congestion avoidance a whole window of acknowledged bytes buys one datagram, and the
  // surplus counts toward the next.
  if (ackedInCA_ >= cwnd_) {
    ackedInCA_ -= cwnd_;
    cwnd_ = std::min(maxWindow_, cwnd_ + maxDatagram_);
  }
}

void NewReno::OnCongestionEvent(int64_t packetNumber, int64_t lostBytes, int64_t) {
  if (lostBytes == 0 && packetNumber < 0) return;
  // One reduction per episode: a loss of a packet sent before the last cut belongs to it.
  if (packetNumber <= recoveryEnd_) return;
  // Losses of packets up to the newest one sent now are put down to this cut; a packet sent later
  // can trigger another.
  recoveryEnd_ = largestSent_;
  ssthresh_ = std::max(cwnd_ / 2, 2 * maxDatagram_);
  cwnd_ = ssthresh_;
  ackedInCA_ = 0;
}

void NewReno::OnRetransmissionTimeout(bool packetsRetransmitted) {
  // Called with true on persistent congestion: back to the minimum window.
  if (!packetsRetransmitted) return;
  // Ends the episode, so acknowledgements of older packets grow the window again at once.
  recoveryEnd_ = -1;
  ssthresh_ = std::max(cwnd_ / 2, 2 * maxDatagram_);
  cwnd_ = 2 * maxDatagram_;
}

void NewReno::SetMaxDatagramSize(int64_t size) {
  // Only growth is taken. The window is raised to two datagrams of the new size if it was below
  // that.
  if (size <= maxDatagram_) return;
  if (cwnd_ == 0 || cwnd_ < 2 * size) cwnd_ = 2 * size;
  maxDatagram_ = size;
  pacer_.SetMaxDatagramSize(size);
}

}  // namespace korvel::quic
