// The sender side of a UDP session's congestion control: a CUBIC window counted in segments, the round-trip
// estimate with its retransmission time-out, and the pacing interval that spreads a window over a round trip.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace korvel::mieru {

class Cubic {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr double MinWindow = 4, InitialWindow = 32, MaxWindow = 4096;
  static constexpr double Beta = 0.7, C = 0.4;
  static constexpr Clock::duration InitialRTO = std::chrono::milliseconds(200);
  static constexpr Clock::duration MinRTO = std::chrono::milliseconds(200);
  static constexpr Clock::duration MaxRTO = std::chrono::seconds(10);

  double Window() const { return cwnd_; }
  bool InSlowStart() const { return cwnd_ < ssthresh_; }
  // n segments newly acknowledged up to unAck, with a round-trip sample when the newest of them went out once;
  // inFlight: the segments that were out before it. The window only grows while the sender uses it.
  void OnAck(size_t n, uint32_t unAck, std::optional<Clock::duration> rtt, Clock::time_point now, size_t inFlight);
  // Segment seq was lost (next: the next sequence number to be sent). Losses within the window that was in
  // flight at the last reduction are one event; whether this one shrank the window.
  bool OnLoss(uint32_t seq, uint32_t next);
  // Whether an acknowledgement up to unAck leaves data of the last reduced window still unacknowledged.
  bool InRecovery(uint32_t unAck) const;
  Clock::duration RTO() const;
  std::optional<Clock::duration> SRTT() const { return srtt_; }
  // One segment's share of 1.25 windows per round trip; zero before the first sample.
  Clock::duration PacingInterval() const;

 private:
  double cwnd_ = InitialWindow, ssthresh_ = MaxWindow, wMax_ = 0, lastWMax_ = 0, k_ = 0;
  std::optional<Clock::time_point> epoch_;
  bool recovering_ = false;
  uint32_t recoveryEnd_ = 0;
  std::optional<Clock::duration> srtt_;
  Clock::duration rttvar_{};
};

}  // namespace korvel::mieru
