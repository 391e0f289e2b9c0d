// The KCP engine: a reliable, ordered byte stream over datagrams (24-byte little-endian segment headers, selective
// and cumulative acknowledgements, timed and fast retransmission). Pure state: the caller feeds it datagrams and
// the clock and sends what it hands to the output function. Not thread-safe: its session guards it.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <span>
#include <vector>

namespace korvel::kcptun {

inline constexpr size_t kKcpOverhead = 24;
enum KcpCmd : uint8_t { kCmdPush = 81, kCmdAck = 82, kCmdWask = 83, kCmdWins = 84 };

class Kcp {
 public:
  // Every datagram the engine sends (at most Mtu bytes).
  using Output = std::function<void(std::span<const uint8_t>)>;
  Kcp(uint32_t conv, Output out);

  // Appends to the send queue (stream mode: the last unsent segment is filled first).
  void Send(std::span<const uint8_t> data);
  // Moves received bytes into buf; 0 when none are ready.
  size_t Recv(std::span<uint8_t> buf);
  size_t Readable() const { return readable_; }
  // One datagram from the peer: false when it is malformed or of another conversation (parsing stops there).
  bool Input(std::span<const uint8_t> data, bool regular, bool ackNoDelay);
  // Sends the pending acknowledgements, window probes and due segments; current in milliseconds.
  void Flush(uint32_t current, bool ackOnly = false);
  // The clock that Input measures round trips against.
  void SetCurrent(uint32_t current) { current_ = current; }

  void SetNoDelay(int nodelay, int interval, int resend, int nc);
  void SetWndSize(int snd, int rcv);
  void SetMtu(int mtu);
  size_t WaitSnd() const { return sndBuf_.size() + sndQueue_.size(); }
  uint32_t SndWnd() const { return sndWnd_; }
  uint32_t Interval() const { return interval_; }
  uint32_t Conv() const { return conv_; }
  bool Dead() const { return dead_; }
  size_t Mss() const { return mss_; }

  // A segment's conversation and sequence number as read from a datagram's first header.
  static bool Peek(std::span<const uint8_t> data, uint32_t* conv, uint32_t* sn);

 private:
  struct Segment {
    uint32_t conv = 0, ts = 0, sn = 0, una = 0, resendts = 0, rto = 0, fastack = 0, xmit = 0;
    uint8_t cmd = 0, frg = 0;
    uint16_t wnd = 0;
    std::vector<uint8_t> data;
  };
  void encode(const Segment& s, std::vector<uint8_t>& out) const;
  uint16_t wndUnused() const;
  void updateAck(int32_t rtt);
  void shrinkBuf();
  void parseAck(uint32_t sn);
  void parseUna(uint32_t una);
  void parseFastAck(uint32_t sn, uint32_t ts);
  void parseData(Segment s);
  void moveToQueue();

  uint32_t conv_, mtu_ = 1400, mss_ = 1400 - kKcpOverhead;
  uint32_t sndUna_ = 0, sndNxt_ = 0, rcvNxt_ = 0;
  uint32_t ssthresh_ = 2, cwnd_ = 1, incr_ = 0;
  int32_t rxRttval_ = 0, rxSrtt_ = 0, rxRto_ = 200, rxMinrto_ = 100;
  uint32_t sndWnd_ = 32, rcvWnd_ = 128, rmtWnd_ = 128;
  uint32_t current_ = 0, interval_ = 100;
  int nodelay_ = 0, fastresend_ = 0;
  bool nocwnd_ = false;
  uint32_t probe_ = 0, tsProbe_ = 0, probeWait_ = 0;
  bool dead_ = false;
  std::deque<Segment> sndQueue_, sndBuf_, rcvQueue_;
  std::map<uint32_t, Segment> rcvBuf_;
  std::vector<std::pair<uint32_t, uint32_t>> acks_;
  size_t rcvOff_ = 0, readable_ = 0;
  Output out_;
  std::vector<uint8_t> buf_;
};

}  // namespace korvel::kcptun
