// The congestion-control interface a connection drives its controller through, the RTT statistics it hands
// over, and the default controller: NewReno (RFC 9002 §7) with a pacer.
#pragma once

#include <chrono>
#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>

namespace korvel::quic {

using Time = std::chrono::steady_clock::time_point;  // the zero time: unset, or "now" where a time is asked for
using Duration = std::chrono::nanoseconds;

class RTTStatsProvider {
 public:
  virtual ~RTTStatsProvider() = default;
  virtual Duration SmoothedRTT() const = 0;
  virtual Duration MinRTT() const = 0;
  virtual Duration LatestRTT() const = 0;
};

struct AckedPacketInfo {
  int64_t packetNumber = -1;
  int64_t bytesAcked = 0;
  Time receivedTime{};
};
struct LostPacketInfo {
  int64_t packetNumber = -1;
  int64_t bytesLost = 0;
};

class CongestionControl {
 public:
  virtual ~CongestionControl() = default;
  virtual void SetRTTStatsProvider(const RTTStatsProvider* rtt) = 0;
  virtual Time TimeUntilSend(int64_t bytesInFlight) = 0;
  virtual bool HasPacingBudget(Time now) = 0;
  virtual void OnPacketSent(Time sentTime, int64_t bytesInFlight, int64_t packetNumber, int64_t bytes,
                            bool isRetransmittable) = 0;
  virtual bool CanSend(int64_t bytesInFlight) = 0;
  virtual void MaybeExitSlowStart() = 0;
  virtual void OnPacketAcked(int64_t packetNumber, int64_t ackedBytes, int64_t priorInFlight, Time eventTime) = 0;
  virtual void OnCongestionEvent(int64_t packetNumber, int64_t lostBytes, int64_t priorInFlight) = 0;
  virtual void OnRetransmissionTimeout(bool packetsRetransmitted) = 0;
  virtual void SetMaxDatagramSize(int64_t size) = 0;
  virtual bool InSlowStart() = 0;
  virtual bool InRecovery() = 0;
  virtual int64_t GetCongestionWindow() = 0;
};

// A controller that also takes a whole ACK frame's outcome at once.
class CongestionControlEx : public CongestionControl {
 public:
  virtual void OnCongestionEventEx(int64_t priorInFlight, Time eventTime, std::span<const AckedPacketInfo> acked,
                                   std::span<const LostPacketInfo> lost) = 0;
};

using CongestionControlPtr = std::unique_ptr<CongestionControl>;

// a * b / d for pacers' byte budgets, with non-positive factors giving 0 and a product past the 64-bit range the
// largest value, where an infinite rate would wrap.
inline int64_t MulDivSaturated(int64_t a, int64_t b, int64_t d) {
  if (a <= 0 || b <= 0) return 0;
  if (a > std::numeric_limits<int64_t>::max() / b) return std::numeric_limits<int64_t>::max();
  return a * b / d;
}

// a + b of non-negative counts, held at the 64-bit limit.
inline int64_t AddSaturated(int64_t a, int64_t b) {
  return b > std::numeric_limits<int64_t>::max() - a ? std::numeric_limits<int64_t>::max() : a + b;
}

// Spreads a window over a round trip: a bucket of at most maxBurst datagrams refilled at 5/4 of cwnd per RTT.
class Pacer {
 public:
  explicit Pacer(int64_t maxDatagramSize) : maxDatagram_(maxDatagramSize), budget_(maxBurst(0)) {}
  void SetMaxDatagramSize(int64_t s) { maxDatagram_ = s; }
  // bytesPerSecond: the rate the window allows now.
  void SentPacket(Time now, int64_t bytes, double bytesPerSecond);
  int64_t Budget(Time now, double bytesPerSecond) const;
  // When the bucket holds a full datagram again; the zero time when it does now.
  Time TimeUntilSend(double bytesPerSecond) const;

 private:
  // Ten datagrams, or what the rate sends in kBurstInterval when that is more: a timer wakes no sooner than
  // that anyway, and a fast path paced a few datagrams per wake-up would be held to what the wake-ups allow.
  static constexpr double kBurstInterval = 0.001;
  int64_t maxBurst(double bytesPerSecond) const {
    return std::max<int64_t>(10 * maxDatagram_, int64_t(bytesPerSecond * kBurstInterval));
  }
  int64_t maxDatagram_;
  int64_t budget_;
  Time last_{};
};

// RFC 9002's NewReno: slow start, halving once per loss episode, persistent congestion to the minimum window.
class NewReno final : public CongestionControlEx {
 public:
  NewReno(int64_t maxDatagramSize, int64_t initialWindow, int64_t maxWindow);
  void SetRTTStatsProvider(const RTTStatsProvider* rtt) override { rtt_ = rtt; }
  Time TimeUntilSend(int64_t bytesInFlight) override;
  bool HasPacingBudget(Time now) override;
  void OnPacketSent(Time sentTime, int64_t bytesInFlight, int64_t packetNumber, int64_t bytes,
                    bool isRetransmittable) override;
  bool CanSend(int64_t bytesInFlight) override { return bytesInFlight < cwnd_; }
  void MaybeExitSlowStart() override {}
  void OnPacketAcked(int64_t packetNumber, int64_t ackedBytes, int64_t priorInFlight, Time eventTime) override;
  void OnCongestionEvent(int64_t packetNumber, int64_t lostBytes, int64_t priorInFlight) override;
  void OnCongestionEventEx(int64_t, Time, std::span<const AckedPacketInfo>, std::span<const LostPacketInfo>) override {}
  void OnRetransmissionTimeout(bool packetsRetransmitted) override;
  void SetMaxDatagramSize(int64_t size) override;
  bool InSlowStart() override { return cwnd_ < ssthresh_; }
  bool InRecovery() override { return largestSent_ >= 0 && largestAcked_ <= recoveryEnd_; }
  int64_t GetCongestionWindow() override { return cwnd_; }

 private:
  double rate() const;
  const RTTStatsProvider* rtt_ = nullptr;
  int64_t maxDatagram_, cwnd_, maxWindow_;
  int64_t ssthresh_ = INT64_MAX;
  int64_t largestSent_ = -1, largestAcked_ = -1, recoveryEnd_ = -1;
  int64_t ackedInCA_ = 0;
  Pacer pacer_;
};

}  // namespace korvel::quic
