// The loss-based sender of "cubic" and "new_reno": slow start ended by a loss or hybrid slow start, then the CUBIC
// window function or one datagram per window of acknowledgements; a loss cuts the window to 0.7, once per window.
#pragma once

#include "korvel/transport/tuic/congestion/cubic.h"
#include "korvel/transport/tuic/congestion/pacer.h"

namespace korvel::tuic::congestion {

class cubicSender final : public quic::CongestionControlEx {
 public:
  cubicSender(bool reno, int64_t maxDatagramSize, int64_t initialCongestionWindow,
              int64_t initialMaxCongestionWindow);
  cubicSender(const cubicSender&) = delete;
  cubicSender& operator=(const cubicSender&) = delete;

  void SetRTTStatsProvider(const quic::RTTStatsProvider* rtt) override { rttStats_ = rtt; }
  Time TimeUntilSend(int64_t) override { return pacer_.TimeUntilSend(); }
  bool HasPacingBudget(Time now) override { return pacer_.Budget(now) >= maxDatagramSize_; }
  void OnPacketSent(Time sentTime, int64_t bytesInFlight, int64_t packetNumber, int64_t bytes,
                    bool isRetransmittable) override;
  bool CanSend(int64_t bytesInFlight) override { return bytesInFlight < congestionWindow_; }
  void MaybeExitSlowStart() override;
  void OnPacketAcked(int64_t packetNumber, int64_t ackedBytes, int64_t priorInFlight, Time eventTime) override;
  void OnCongestionEvent(int64_t packetNumber, int64_t lostBytes, int64_t priorInFlight) override;
  void OnCongestionEventEx(int64_t, Time, std::span<const quic::AckedPacketInfo>,
                           std::span<const quic::LostPacketInfo>) override {}
  void OnRetransmissionTimeout(bool packetsRetransmitted) override;
  void SetMaxDatagramSize(int64_t size) override;
  bool InSlowStart() override { return congestionWindow_ < slowStartThreshold_; }
  bool InRecovery() override {
    return largestAckedPacketNumber_ != -1 && largestAckedPacketNumber_ <= largestSentAtLastCutback_;
  }
  int64_t GetCongestionWindow() override { return congestionWindow_; }

  // Bits per second: the window over the smoothed RTT; infinite before an RTT.
  Bandwidth BandwidthEstimate() const;
  void OnConnectionMigration();
  int64_t SlowStartThreshold() const { return slowStartThreshold_; }
  const pacer& Pacer() const { return pacer_; }

 private:
  int64_t minCongestionWindow() const { return 2 * maxDatagramSize_; }
  int64_t maxCongestionWindow() const { return 20000 * maxDatagramSize_; }
  bool isCwndLimited(int64_t bytesInFlight);
  void maybeIncreaseCwnd(int64_t ackedBytes, int64_t priorInFlight, Time eventTime);

  HybridSlowStart hybridSlowStart_;
  const quic::RTTStatsProvider* rttStats_ = nullptr;
  Cubic cubic_;
  pacer pacer_;
  bool reno_;
  int64_t largestSentPacketNumber_ = -1;
  int64_t largestAckedPacketNumber_ = -1;
  int64_t largestSentAtLastCutback_ = -1;
  bool lastCutbackExitedSlowstart_ = false;
  int64_t congestionWindow_;
  int64_t slowStartThreshold_ = (int64_t(1) << 62) - 1;
  uint64_t numAckedPackets_ = 0;
  int64_t initialCongestionWindow_;
  int64_t initialMaxCongestionWindow_;
  int64_t maxDatagramSize_;
};

// The sender "cubic" (reno false) and "new_reno" (reno true) install: 32 datagrams at start, 20000 at most.
quic::CongestionControlPtr NewCubicSender(bool reno, int64_t maxDatagramSize);

}  // namespace korvel::tuic::congestion
