/*
 * Computes window sizes for a loss-based sender and detects the rise in delay that should end slow
 * start. A loss records the window as the old peak and clears epoch_; the next acknowledgement
 * then fixes the curve's origin, and later ones read the curve by elapsed time. Cubic does not
 * hold the current window: the caller passes it in and stores the result. The delay test works in
 * rounds bounded by packet numbers.
 */
#include "korvel/transport/tuic/congestion/cubic.h"

#include <algorithm>
#include <cmath>

namespace korvel::tuic::congestion {

namespace {

constexpr int kCubeScale = 40;
constexpr int64_t kCubeCongestionWindowScale = 410;
// Inverts the scaling of the curve, turning missing bytes into cubed time units of 1/1024 s. For
// 128000 missing bytes the cube root is 6448, about 6.3 s.
constexpr int64_t kCubeFactor = (int64_t(1) << kCubeScale) / kCubeCongestionWindowScale / 1280;
constexpr int64_t kDatagramSize = 1280;
constexpr float kBeta = 0.7f;
constexpr float kBetaLastMax = 0.85f;

constexpr uint32_t kHybridStartLowWindow = 16;
constexpr uint32_t kHybridStartMinSamples = 8;
constexpr int64_t kHybridStartDelayMinThresholdUs = 4000;
constexpr int64_t kHybridStartDelayMaxThresholdUs = 16000;

static_assert(kCubeFactor == 2095105);

}  // namespace

void Cubic::Reset() {
  int n = numConnections_;
  *this = Cubic();
  numConnections_ = n;
}

// Acts as numConnections_ flows of which one backs off: 0.7 for one connection, 0.85 for two.
float Cubic::beta() const { return (float(numConnections_) - 1 + kBeta) / float(numConnections_); }
float Cubic::betaLastMax() const { return (float(numConnections_) - 1 + kBetaLastMax) / float(numConnections_); }
float Cubic::alpha() const {
  float b = beta();
  float n = float(numConnections_);
  return 3 * n * n * (1 - b) / (1 + b);
}

int64_t Cubic::CongestionWindowAfterPacketLoss(int64_t window) {
  if (window + kDatagramSize < lastMaxCongestionWindow_)
    lastMaxCongestionWindow_ = int64_t(betaLastMax() * float(window));  // fast convergence
  else
    lastMaxCongestionWindow_ = window;
  epoch_ = Time{};
  return int64_t(float(window) * beta());
}

int64_t Cubic::CongestionWindowAfterAck(int64_t ackedBytes, int64_t window, Duration delayMin, Time eventTime) {
  ackedBytesCount_ += ackedBytes;
  if (epoch_ == Time{}) {
    epoch_ = eventTime;
    ackedBytesCount_ = ackedBytes;
    estimatedTCPcongestionWindow_ = window;
    // At or above the old peak there is nothing to climb back to, so the curve starts at its flat
    // point.
    if (lastMaxCongestionWindow_ <= window) {
      timeToOriginPoint_ = 0;
      originPointCongestionWindow_ = window;
    } else {
      timeToOriginPoint_ = uint32_t(std::cbrt(double(kCubeFactor * (lastMaxCongestionWindow_ - window))));
      originPointCongestionWindow_ = lastMaxCongestionWindow_;
    }
  }
  // Adding delayMin aims one round trip ahead. Nanoseconds become units of 1/1024 s, so one second
  // gives 1024.
  int64_t elapsed = (eventTime + delayMin - epoch_).count() / 1000 * 1024 / 1000000;
  int64_t offset = std::abs(int64_t(timeToOriginPoint_) - elapsed);
  // Past about 25 s the cube leaves 64 bits; the target is capped below anyway, so hold it at a huge value.
  int64_t delta = offset < 26000 ? (kCubeCongestionWindowScale * offset * offset * offset * kDatagramSize) >> kCubeScale
                                 : int64_t(1) << 62;
  int64_t target = elapsed > int64_t(timeToOriginPoint_) ? originPointCongestionWindow_ + delta
                                                         : originPointCongestionWindow_ - delta;
  // Limits growth to half the bytes acknowledged, however steep the curve is: 2504 bytes allow
  // 1252.
  target = std::min(target, window + ackedBytesCount_ / 2);
  if (estimatedTCPcongestionWindow_ > 0)
    estimatedTCPcongestionWindow_ += int64_t(float(ackedBytesCount_) * alpha() * float(kDatagramSize) /
                                             float(estimatedTCPcongestionWindow_));
  ackedBytesCount_ = 0;
  lastTargetCongestionWindow_ = target;
  return std::max(target, estimatedTCPcongestionWindow_);
}

void HybridSlowStart::StartReceiveRound(int64_t lastSent) {
  endPacketNumber_ = lastSent;
  currentMinRTT_ = Duration{};
  rttSampleCount_ = 0;
  started_ = true;
}

bool HybridSlowStart::ShouldExitSlowStart(Duration latestRTT, Duration minRTT, int64_t congestionWindowPackets) {
  if (!started_) StartReceiveRound(lastSentPacketNumber_);
  if (hystartFound_) return true;
  ++rttSampleCount_;
  // Only a round's first eight samples count, before the round's own queue inflates them.
  if (rttSampleCount_ <= kHybridStartMinSamples && (currentMinRTT_ == Duration{} || currentMinRTT_ > latestRTT))
    currentMinRTT_ = latestRTT;
  if (rttSampleCount_ == kHybridStartMinSamples) {
    // An eighth of the minimum RTT, held between 4 and 16 ms: for 40 ms the threshold is 5 ms, so
    // the round's minimum must exceed 45 ms.
    int64_t thresholdUs = std::chrono::duration_cast<std::chrono::microseconds>(minRTT).count() / 8;
    thresholdUs = std::clamp(thresholdUs, kHybridStartDelayMinThresholdUs, kHybridStartDelayMaxThresholdUs);
    if (currentMinRTT_ > minRTT + std::chrono::microseconds(thresholdUs)) hystartFound_ = true;
  }
  return congestionWindowPackets >= int64_t(kHybridStartLowWindow) && hystartFound_;
}

}  // namespace korvel::tuic::congestion
