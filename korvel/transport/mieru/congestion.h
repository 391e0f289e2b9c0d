// The sender side of a UDP session's congestion control: a window counted in segments on the shared CUBIC window
// function, the session's own round-trip estimate with its retransmission time-out and its loss-epoch rule, and
// the shared pacer that spreads a window over a round trip.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "korvel/transport/tuic/congestion/cubic.h"
#include "korvel/transport/tuic/congestion/pacer.h"

namespace korvel::mieru {

class Congestion {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr double MinWindow = 4, InitialWindow = 32, MaxWindow = 4096;
  static constexpr Clock::duration InitialRTO = std::chrono::milliseconds(200);
  static constexpr Clock::duration MinRTO = std::chrono::milliseconds(200);
  static constexpr Clock::duration MaxRTO = std::chrono::seconds(10);

  Congestion();
  Congestion(const Congestion&) = delete;
  Congestion& operator=(const Congestion&) = delete;

  // In segments.
  double Window() const;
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
  // When the next new segment may go: 1.25 windows per round trip after a short burst; unpaced before the first
  // sample. OnSent takes each one sent.
  Clock::time_point NextSend() const { return pacer_.TimeUntilSend(); }
  void OnSent(Clock::time_point now);

 private:
  int64_t cwnd_, ssthresh_;  // bytes
  bool recovering_ = false;
  uint32_t recoveryEnd_ = 0;
  std::optional<Clock::duration> srtt_;
  Clock::duration rttvar_{};
  tuic::congestion::Cubic cubic_;
  tuic::congestion::pacer pacer_;  // last: it asks for the window when made
};

}  // namespace korvel::mieru
