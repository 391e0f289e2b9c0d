// The older BBR controller of "bbr_kalvo_v1": the BBR version 1 mode machine with loss recovery, but a bandwidth
// estimate of the current window over the smoothed RTT. Its own delivery-rate samples feed only the
// aggregation measure, the minimum RTT and the application-limited test of the full-bandwidth check.
#pragma once

#include "korvel/transport/tuic/congestion/pacer.h"
#include "korvel/transport/tuic/congestion_v2/packet_number_indexed_queue.h"

namespace korvel::tuic::congestion {

// A default-built state is marked invalid, so a sample that carries no send-time snapshot can be
// told apart from one whose totals happen to be zero.
struct SendTimeState {
  bool isValid = false;
  bool isAppLimited = false;
  int64_t totalBytesSent = 0;
  int64_t totalBytesAcked = 0;
  int64_t totalBytesLost = 0;
};

// Copied by value into the sampler's ring under the packet's number, so it has to stay cheap to
// copy and must not point into the sampler.
struct ConnectionStateOnSentPacket {
  int64_t packetNumber = 0;
  Time sendTime{};
  int64_t size = 0;
  int64_t totalBytesSentAtLastAckedPacket = 0;
  Time lastAckedPacketSentTime{};
  Time lastAckedPacketAckTime{};
  SendTimeState sendTimeState{};
};

// The defaults are neutral for a reader that keeps extremes: a bandwidth of 0 cannot raise a
// maximum, and an rtt of Duration::max() cannot lower a minimum.
struct BandwidthSample {
  Bandwidth bandwidth = 0;
  Duration rtt = Duration::max();
  SendTimeState stateAtSend{};
};

class BandwidthSampler {
 public:
  void OnPacketSent(Time sentTime, int64_t packetNumber, int64_t bytes, int64_t bytesInFlight,
                    bool isRetransmittable);
  // The sample of one acknowledged packet; its record goes with it.
  BandwidthSample OnPacketAcked(Time ackTime, int64_t packetNumber);
  // Takes the number without a size, so the bytes of a lost packet can come only from its record.
  void OnPacketLost(int64_t packetNumber);
  void OnAppLimited();
  // Records below packetNumber, which the transport can no longer report.
  void RemoveObsoletePackets(int64_t packetNumber) { connectionStats_.RemoveUpTo(packetNumber); }

  int64_t TotalBytesSent() const { return totalBytesSent_; }
  int64_t TotalBytesAcked() const { return totalBytesAcked_; }
  int64_t TotalBytesLost() const { return totalBytesLost_; }
  bool IsAppLimited() const { return isAppLimited_; }
  uint64_t Records() const { return connectionStats_.NumberOfPresentEntries(); }

 private:
  int64_t totalBytesSent_ = 0;
  int64_t totalBytesAcked_ = 0;
  int64_t totalBytesLost_ = 0;
  int64_t totalBytesSentAtLastAckedPacket_ = 0;
  Time lastAckedPacketSentTime_{};
  Time lastAckedPacketAckTime_{};
  int64_t lastSendPacket_ = 0;
  bool isAppLimited_ = false;
  int64_t endOfAppLimitedPhase_ = 0;
  // By value in a ring indexed by packet number: no allocation per packet.
  congestion_v2::packetNumberIndexedQueue<ConnectionStateOnSentPacket> connectionStats_{256};
};

// Windowed maximum over rounds, empty while the best entry's time is 0.
class WindowedFilter {
 public:
  struct Sample {
    int64_t sample = 0;
    int64_t time = 0;
  };
  // windowLength is in the unit of the times passed to Update and Reset, so one filter has to be
  // fed from one counter throughout.
  explicit WindowedFilter(int64_t windowLength) : windowLength_(windowLength) {}
  void Update(int64_t x, int64_t t);
  // Puts the same sample in all three slots, so the second and third best equal the best until
  // later updates part them. A t of 0 leaves the filter counting as empty, whatever x is.
  void Reset(int64_t x, int64_t t) { estimates_[0] = estimates_[1] = estimates_[2] = Sample{x, t}; }
  int64_t GetBest() const { return estimates_[0].sample; }
  int64_t GetSecondBest() const { return estimates_[1].sample; }
  int64_t GetThirdBest() const { return estimates_[2].sample; }
  void SetWindowLength(int64_t w) { windowLength_ = w; }

 private:
  int64_t windowLength_;
  Sample estimates_[3]{};
};

enum class bbrMode { STARTUP = 0, DRAIN = 1, PROBE_BW = 2, PROBE_RTT = 3 };
// InRecovery() treats CONSERVATION and GROWTH alike; code that needs to tell them apart has to ask
// RecoveryState().
enum class bbrRecoveryState { NOT_IN_RECOVERY = 0, CONSERVATION = 1, GROWTH = 2 };

// Acknowledgements and losses change the state through OnCongestionEventEx, which receives both
// sides of one event together; the per-packet callbacks and the retransmission timeout are
// deliberately without effect. A caller that reports only through those callbacks would leave the
// window untouched.
class bbrSender final : public quic::CongestionControlEx {
 public:
  bbrSender(int64_t maxDatagramSize, int64_t initialCongestionWindow, int64_t recoveryWindow);
  bbrSender(const bbrSender&) = delete;
  bbrSender& operator=(const bbrSender&) = delete;

  // Keeps a plain pointer and takes no ownership, so the provider has to outlive its use here.
  // Until one is set, BandwidthEstimate() is infinite.
  void SetRTTStatsProvider(const quic::RTTStatsProvider* rtt) override { rttStats_ = rtt; }
  Time TimeUntilSend(int64_t bytesInFlight) override;
  // Asks for a whole datagram of budget: with 1252-byte datagrams, 1000 bytes of budget still mean
  // no.
  bool HasPacingBudget(Time now) override { return pacer_.Budget(now) >= maxDatagramSize_; }
  void OnPacketSent(Time sentTime, int64_t bytesInFlight, int64_t packetNumber, int64_t bytes,
                    bool isRetransmittable) override;
  bool CanSend(int64_t bytesInFlight) override;
  void MaybeExitSlowStart() override {}
  void OnPacketAcked(int64_t, int64_t, int64_t, Time) override {}
  void OnCongestionEvent(int64_t, int64_t, int64_t) override {}
  void OnCongestionEventEx(int64_t priorInFlight, Time eventTime, std::span<const quic::AckedPacketInfo> acked,
                           std::span<const quic::LostPacketInfo> lost) override;
  void OnRetransmissionTimeout(bool) override {}
  void SetMaxDatagramSize(int64_t size) override;
  bool InSlowStart() override { return mode_ == bbrMode::STARTUP; }
  bool InRecovery() override { return recoveryState_ != bbrRecoveryState::NOT_IN_RECOVERY; }
  // Goes through window() instead of handing out congestionWindow_, so callers must not take the
  // result for the raw field.
  int64_t GetCongestionWindow() override { return window(); }

  // Bits per second: the window over the smoothed RTT; infinite without one.
  Bandwidth BandwidthEstimate() const;
  int64_t GetBytesInFlight() const { return bytesInFlight_; }

  bbrMode Mode() const { return mode_; }
  bbrRecoveryState RecoveryState() const { return recoveryState_; }
  // The bounds scale with the datagram size: at 1252 bytes the minimum is 5008 bytes and the
  // maximum 12520000, and both move when maxDatagramSize_ does.
  int64_t MinCongestionWindow() const { return 4 * maxDatagramSize_; }
  int64_t MaxCongestionWindow() const { return 10000 * maxDatagramSize_; }
  int64_t RecoveryWindow() const { return recoveryWindow_; }
  int64_t InitialCongestionWindow() const { return initialCongestionWindow_; }
  Duration MinRtt() const { return minRtt_; }
  bool IsAtFullBandwidth() const { return isAtFullBandwidth_; }
  uint64_t RoundTripCount() const { return roundTripCount_; }
  int64_t MaxAckHeight() const { return maxAckHeight_.GetBest(); }
  const BandwidthSampler& Sampler() const { return sampler_; }
  int64_t getTargetCongestionWindow(double gain) const;

 private:
  int64_t window() const;
  Duration getMinRtt() const;
  bool updateBandwidthAndMinRtt(Time now, std::span<const quic::AckedPacketInfo> acked);
  int64_t updateAckAggregationBytes(Time ackTime, int64_t newlyAckedBytes);
  void maybeEnterOrExitProbeRtt(Time now, bool isRoundStart, bool minRttExpired);

  bbrMode mode_ = bbrMode::STARTUP;
  const quic::RTTStatsProvider* rttStats_ = nullptr;
  int64_t bytesInFlight_ = 0;
  BandwidthSampler sampler_;
  uint64_t roundTripCount_ = 0;
  int64_t lastSendPacket_ = 0;
  int64_t currentRoundTripEnd_ = 0;
  WindowedFilter maxBandwidth_{10};
  WindowedFilter maxAckHeight_{10};
  Time aggregationEpochStartTime_{};
  int64_t aggregationEpochBytes_ = 0;
  // Starts at zero, unlike BandwidthSample::rtt, which starts at the maximum. A bare std::min
  // against this field would therefore stay at zero, so the first measurement needs a case of its
  // own.
  Duration minRtt_{};
  Time minRttTimestamp_{};
  // Has no initializer, like the other window sizes, congestionWindowGain_ and maxDatagramSize_;
  // each constructor has to set them before anything reads them.
  int64_t congestionWindow_;
  int64_t initialCongestionWindow_;
  double highCwndGain_ = 2.77;  // the pacing side has no gain of its own: it follows the window
  double congestionWindowGain_;
  double congestionWindowGainConst_ = 2.0;
  uint64_t numStartupRtts_ = 3;
  bool isAtFullBandwidth_ = false;
  uint64_t roundsWithoutBandwidthGain_ = 0;
  Bandwidth bandwidthAtLastRound_ = 0;
  bool exitingQuiescence_ = false;
  Time exitProbeRttAt_{};
  bool probeRttRoundPassed_ = false;
  bool lastSampleIsAppLimited_ = false;
  bbrRecoveryState recoveryState_ = bbrRecoveryState::NOT_IN_RECOVERY;
  int64_t endRecoveryAt_ = 0;
  int64_t recoveryWindow_;
  // The pacer's constructor calls its bandwidth callback at once, so the members that callback
  // reads have to be declared above this one. rttStats_ and the window fields are;
  // maxDatagramSize_ is not yet initialized at that point.
  pacer pacer_;
  int64_t maxDatagramSize_;
};

// The sender "bbr_kalvo_v1" installs.
quic::CongestionControlPtr NewBbrSender(int64_t maxDatagramSize, int64_t initialCongestionWindow,
                                        int64_t recoveryWindow);

}  // namespace korvel::tuic::congestion
