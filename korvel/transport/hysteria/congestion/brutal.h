// Brutal: sends at the rate the server granted, divided by the share of packets recently acknowledged, and
// never probes. The Hysteria client installs it on its connection after the hello.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "korvel/common/base/error.h"
#include "korvel/transport/quic/quic.h"

namespace korvel::hysteria::congestion {

using quic::Duration;
using quic::Time;

// Spaces packets at the owner's rate in bytes per second: a bucket of 2 ms of sending or 10 datagrams.
class pacer {
 public:
  explicit pacer(std::function<int64_t()> getBandwidth);
  void SentPacket(Time sentTime, int64_t size);
  int64_t Budget(Time now) const;
  Time TimeUntilSend() const;
  void SetMaxDatagramSize(int64_t size) { maxDatagramSize_ = size; }

 private:
  int64_t maxBurstSize() const;
  int64_t budgetAtLastSent_;
  int64_t maxDatagramSize_;
  Time lastSentTime_{};
  std::function<int64_t()> getBandwidth_;
};

class BrutalSender final : public quic::CongestionControlEx {
 public:
  // bps: bytes per second.
  explicit BrutalSender(uint64_t bps);

  void SetRTTStatsProvider(const quic::RTTStatsProvider* rtt) override { rttStats_ = rtt; }
  Time TimeUntilSend(int64_t) override { return pacer_.TimeUntilSend(); }
  bool HasPacingBudget(Time now) override { return pacer_.Budget(now) >= maxDatagramSize_; }
  bool CanSend(int64_t bytesInFlight) override { return bytesInFlight < GetCongestionWindow(); }
  int64_t GetCongestionWindow() override;
  void OnPacketSent(Time sentTime, int64_t, int64_t, int64_t bytes, bool) override {
    pacer_.SentPacket(sentTime, bytes);
  }
  void OnCongestionEventEx(int64_t priorInFlight, Time eventTime, std::span<const quic::AckedPacketInfo> acked,
                           std::span<const quic::LostPacketInfo> lost) override;
  void OnPacketAcked(int64_t, int64_t, int64_t, Time) override {}
  void OnCongestionEvent(int64_t, int64_t, int64_t) override {}
  void MaybeExitSlowStart() override {}
  void OnRetransmissionTimeout(bool) override {}
  void SetMaxDatagramSize(int64_t size) override;
  bool InSlowStart() override { return false; }
  bool InRecovery() override { return false; }

  double AckRate() const { return ackRate_; }
  // The pacing rate: the granted rate over the ack rate, in whole bytes per second.
  int64_t PacingRate() const;

 private:
  struct pktInfo {
    int64_t Timestamp = 0;
    uint64_t AckCount = 0;
    uint64_t LossCount = 0;
  };
  const quic::RTTStatsProvider* rttStats_ = nullptr;
  uint64_t bps_;
  int64_t maxDatagramSize_ = 1252;
  pacer pacer_;
  std::array<pktInfo, 5> pktInfoSlots_{};
  double ackRate_ = 1;
};

using CongestionFactory = std::function<quic::CongestionControlPtr()>;

// A factory of Brutal senders at the granted rate (bytes per second); a rate of 0 would never send and is refused.
Result<CongestionFactory> NewBrutalFactory(uint64_t bps);

// Installs a Brutal sender at that rate on the live connection; on a refused rate nothing is installed.
Error InstallBrutal(const quic::QuicConnPtr& conn, uint64_t bps);

}  // namespace korvel::hysteria::congestion
