// The CUBIC window function (RFC 8312) in the sender's fixed-point form, and hybrid slow start's delay test.
#pragma once

#include <cstdint>

#include "korvel/transport/quic/congestion.h"

namespace korvel::tuic::congestion {

using quic::Duration;
using quic::Time;

class Cubic {
 public:
  Cubic() = default;
  void Reset();
  void SetNumConnections(int n) { numConnections_ = n; }
  // The sender stopped filling its window: the next acknowledgement starts a new epoch.
  void OnApplicationLimited() { epoch_ = Time{}; }
  int64_t CongestionWindowAfterPacketLoss(int64_t window);
  int64_t CongestionWindowAfterAck(int64_t ackedBytes, int64_t window, Duration delayMin, Time eventTime);

  int64_t LastMaxCongestionWindow() const { return lastMaxCongestionWindow_; }

 private:
  float beta() const;
  float betaLastMax() const;
  float alpha() const;

  int numConnections_ = 1;
  Time epoch_{};
  int64_t lastMaxCongestionWindow_ = 0;
  int64_t ackedBytesCount_ = 0;
  int64_t estimatedTCPcongestionWindow_ = 0;
  int64_t originPointCongestionWindow_ = 0;
  uint32_t timeToOriginPoint_ = 0;  // 1/1024 s
  int64_t lastTargetCongestionWindow_ = 0;
};

class HybridSlowStart {
 public:
  void StartReceiveRound(int64_t lastSent);
  bool IsEndOfRound(int64_t ack) const { return endPacketNumber_ < ack; }
  // Whether the RTT rose enough over the round's first samples to leave slow start.
  bool ShouldExitSlowStart(Duration latestRTT, Duration minRTT, int64_t congestionWindowPackets);
  void OnPacketSent(int64_t packetNumber) { lastSentPacketNumber_ = packetNumber; }
  void OnPacketAcked(int64_t ackedPacketNumber) {
    if (IsEndOfRound(ackedPacketNumber)) started_ = false;
  }
  void Restart() { started_ = false, hystartFound_ = false; }
  bool Started() const { return started_; }

 private:
  int64_t endPacketNumber_ = 0;
  int64_t lastSentPacketNumber_ = 0;
  bool started_ = false;
  Duration currentMinRTT_{};
  uint32_t rttSampleCount_ = 0;
  bool hystartFound_ = false;
};

}  // namespace korvel::tuic::congestion
