/*
 * Runs both directions of one KCP conversation. Outgoing bytes go from Send into sndQueue_; Flush
 * numbers them into sndBuf_ as the windows allow, and they stay there for resending until Input
 * sees them acknowledged. Incoming segments wait in rcvBuf_ until their turn, then move to
 * rcvQueue_ for Recv. Input and Recv mostly leave notes (acks_, probe_, fastack) that a later
 * Flush acts on, so Flush must be called regularly. Time comes from current_, which Flush or
 * SetCurrent has to refresh before Input for round trips to be right.
 */
#include "korvel/transport/kcptun/kcp.h"

#include <algorithm>
#include <cstring>

#include "korvel/transport/kcptun/le.h"

namespace korvel::kcptun {
namespace {

constexpr uint32_t kAskSend = 1, kAskTell = 2;
constexpr uint32_t kProbeInit = 7000, kProbeLimit = 120000;
constexpr uint32_t kRtoMax = 60000;
constexpr uint32_t kDeadLink = 20;
constexpr uint32_t kFastLimit = 5;

// Signed distance that survives the 32-bit wrap: diff(2, 0xFFFFFFFE) is 4. It holds while the two
// values are less than 2^31 apart.
int32_t diff(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b); }


}  // namespace

Kcp::Kcp(uint32_t conv, Output out) : conv_(conv), out_(std::move(out)) { buf_.reserve(3 * (mtu_ + kKcpOverhead)); }

bool Kcp::Peek(std::span<const uint8_t> d, uint32_t* conv, uint32_t* sn) {
  if (d.size() < kKcpOverhead) return false;
  *conv = le::U32(d.data());
  *sn = le::U32(d.data() + 12);
  return true;
}

// Field order is the wire format, with the length at offset 20 and data from 24; Input and Peek
// read the same offsets.
void Kcp::encode(const Segment& s, std::vector<uint8_t>& o) const {
  le::Append32(o, s.conv);
  o.push_back(s.cmd);
  o.push_back(s.frg);
  o.push_back(static_cast<uint8_t>(s.wnd));
  o.push_back(static_cast<uint8_t>(s.wnd >> 8));
  le::Append32(o, s.ts);
  le::Append32(o, s.sn);
  le::Append32(o, s.una);
  le::Append32(o, static_cast<uint32_t>(s.data.size()));
  o.insert(o.end(), s.data.begin(), s.data.end());
}

void Kcp::SetNoDelay(int nodelay, int interval, int resend, int nc) {
  // A negative argument leaves its setting as it is.
  if (nodelay >= 0) {
    nodelay_ = nodelay;
    rxMinrto_ = nodelay ? 30 : 100;
  }
  if (interval >= 0) interval_ = static_cast<uint32_t>(std::clamp(interval, 10, 5000));
  if (resend >= 0) fastresend_ = resend;
  if (nc >= 0) nocwnd_ = nc == 1;
}

void Kcp::SetWndSize(int snd, int rcv) {
  if (snd > 0) sndWnd_ = static_cast<uint32_t>(snd);
  if (rcv > 0) rcvWnd_ = std::max<uint32_t>(static_cast<uint32_t>(rcv), 128);
}

void Kcp::SetMtu(int mtu) {
  // Smaller values are ignored, which leaves at least 26 bytes of data per segment after the
  // header.
  if (mtu < 50) return;
  mtu_ = static_cast<uint32_t>(mtu);
  mss_ = mtu_ - kKcpOverhead;
  buf_.reserve(3 * (mtu_ + kKcpOverhead));
}

void Kcp::Send(std::span<const uint8_t> data) {
  // Only the unnumbered queue may grow; segments in sndBuf_ may already be on the wire. With mss_
  // 1376 and 1000 bytes in the last segment, sending 2000 adds 376 to it, then makes segments of
  // 1376 and 248.
  if (!sndQueue_.empty()) {
    auto& last = sndQueue_.back();
    if (last.data.size() < mss_) {
      const size_t n = std::min(data.size(), mss_ - last.data.size());
      last.data.insert(last.data.end(), data.begin(), data.begin() + static_cast<ptrdiff_t>(n));
      data = data.subspan(n);
    }
  }
  while (!data.empty()) {
    const size_t n = std::min<size_t>(data.size(), mss_);
    Segment s;
    s.data.assign(data.begin(), data.begin() + static_cast<ptrdiff_t>(n));
    sndQueue_.push_back(std::move(s));
    data = data.subspan(n);
  }
}

size_t Kcp::Recv(std::span<uint8_t> buf) {
  // Noted before reading, since the loop below frees the room.
  const bool recover = rcvQueue_.size() >= rcvWnd_;
  size_t done = 0;
  while (done < buf.size() && !rcvQueue_.empty()) {
    auto& s = rcvQueue_.front();
    const size_t n = std::min(buf.size() - done, s.data.size() - rcvOff_);
    if (n) std::memcpy(buf.data() + done, s.data.data() + rcvOff_, n);  // an empty segment has no data pointer
    done += n;
    rcvOff_ += n;
    if (rcvOff_ == s.data.size()) {
      rcvQueue_.pop_front();
      rcvOff_ = 0;
    }
  }
  readable_ -= done;
  // Segments held back by the full queue can move up now.
  moveToQueue();
  // The peer learns at once that a full window has room again.
  if (recover && rcvQueue_.size() < rcvWnd_) probe_ |= kAskTell;
  return done;
}

void Kcp::moveToQueue() {
  while (!rcvBuf_.empty() && rcvQueue_.size() < rcvWnd_) {
    auto it = rcvBuf_.begin();
    // A gap stops the move. rcvNxt_ advances only here, so the una sent to the peer does not cover
    // segments waiting behind a gap or a full queue.
    if (it->first != rcvNxt_) break;
    readable_ += it->second.data.size();
    rcvQueue_.push_back(std::move(it->second));
    rcvBuf_.erase(it);
    rcvNxt_++;
  }
}

uint16_t Kcp::wndUnused() const {
  return rcvQueue_.size() < rcvWnd_ ? static_cast<uint16_t>(rcvWnd_ - rcvQueue_.size()) : 0;
}

void Kcp::updateAck(int32_t rtt) {
  // The peer's echoed timestamp can say anything; no estimate needs more than the largest RTO.
  rtt = std::clamp<int32_t>(rtt, 0, kRtoMax);
  // Zero means no sample yet, and the floor of 1 below keeps a later average from looking like
  // that. With interval 100, a first sample of 100 gives 100 + max(100, 4 * 50) = 300; a second of
  // 180 gives 110 + 4 * 57 = 338.
  if (rxSrtt_ == 0) {
    rxSrtt_ = rtt;
    rxRttval_ = rtt / 2;
  } else {
    const int32_t delta = std::abs(rtt - rxSrtt_);
    rxRttval_ = (3 * rxRttval_ + delta) / 4;
    rxSrtt_ = std::max((7 * rxSrtt_ + rtt) / 8, 1);
  }
  const int32_t rto = rxSrtt_ + std::max<int32_t>(static_cast<int32_t>(interval_), 4 * rxRttval_);
  rxRto_ = std::clamp<int32_t>(rto, rxMinrto_, kRtoMax);
}

// sndBuf_ is in sequence order, so its front is the oldest unacknowledged segment; when empty,
// nothing is outstanding.
void Kcp::shrinkBuf() { sndUna_ = sndBuf_.empty() ? sndNxt_ : sndBuf_.front().sn; }

void Kcp::parseAck(uint32_t sn) {
  if (diff(sn, sndUna_) < 0 || diff(sn, sndNxt_) >= 0) return;
  for (auto it = sndBuf_.begin(); it != sndBuf_.end(); ++it) {
    if (it->sn == sn) {
      sndBuf_.erase(it);
      break;
    }
    if (diff(sn, it->sn) < 0) break;
  }
}

void Kcp::parseUna(uint32_t una) {
  while (!sndBuf_.empty() && diff(una, sndBuf_.front().sn) > 0) sndBuf_.pop_front();
}

void Kcp::parseFastAck(uint32_t sn, uint32_t) {
  if (diff(sn, sndUna_) < 0 || diff(sn, sndNxt_) >= 0) return;
  for (auto& s : sndBuf_) {
    // Segments older than the acknowledged one were overtaken. With 5, 6 and 7 outstanding, an ack
    // for 7 adds one to 5 and 6.
    if (diff(sn, s.sn) < 0) break;
    if (sn != s.sn) s.fastack++;
  }
}

void Kcp::parseData(Segment s) {
  const uint32_t sn = s.sn;
  if (diff(sn, rcvNxt_ + rcvWnd_) >= 0 || diff(sn, rcvNxt_) < 0) return;
  // A duplicate keeps the copy already held.
  rcvBuf_.try_emplace(sn, std::move(s));
  moveToQueue();
}

bool Kcp::Input(std::span<const uint8_t> data, bool regular, bool ackNoDelay) {
  const uint32_t prevUna = sndUna_;
  uint32_t maxack = 0, latestTs = 0;
  bool flag = false, ok = true;
  size_t acksBefore = acks_.size();
  while (data.size() >= kKcpOverhead) {
    const uint8_t* p = data.data();
    const uint32_t conv = le::U32(p), ts = le::U32(p + 8), sn = le::U32(p + 12), una = le::U32(p + 16);
    const uint32_t len = le::U32(p + 20);
    const uint8_t cmd = p[4];
    const uint16_t wnd = static_cast<uint16_t>(p[6] | p[7] << 8);
    // The length is compared with what remains after the header, so the copy below stays inside
    // the datagram. Segments handled before a bad one keep their effect.
    if (conv != conv_ || len > data.size() - kKcpOverhead || cmd < kCmdPush || cmd > kCmdWins) {
      ok = false;
      break;
    }
    // A window learnt from a rebuilt datagram may be stale.
    if (regular) rmtWnd_ = wnd;
    parseUna(una);
    shrinkBuf();
    if (cmd == kCmdAck) {
      if (diff(current_, ts) >= 0) updateAck(diff(current_, ts));
      parseAck(sn);
      shrinkBuf();
      // Keeps the highest acknowledged number, so a datagram with many acks counts as one
      // overtaking in parseFastAck.
      if (!flag || diff(sn, maxack) > 0) {
        flag = true;
        maxack = sn;
        latestTs = ts;
      }
    } else if (cmd == kCmdPush) {
      if (diff(sn, rcvNxt_ + rcvWnd_) < 0) {
        // Segments received before are acknowledged again, since the first ack may have been lost.
        // Those beyond the window get none, so the peer will resend them.
        acks_.emplace_back(sn, ts);
        if (diff(sn, rcvNxt_) >= 0) {
          Segment s;
          s.conv = conv;
          s.cmd = cmd;
          s.frg = p[5];
          s.wnd = wnd;
          s.ts = ts;
          s.sn = sn;
          s.una = una;
          s.data.assign(p + kKcpOverhead, p + kKcpOverhead + len);
          parseData(std::move(s));
        }
      }
    } else if (cmd == kCmdWask) {
      probe_ |= kAskTell;
    }
    data = data.subspan(kKcpOverhead + len);
  }
  if (flag) parseFastAck(maxack, latestTs);
  // Grows at most once per call, and only if the oldest outstanding number advanced. Below
  // ssthresh_ it adds a whole segment; above, incr_ collects bytes: with mss 1376 and incr_ 5504 a
  // step adds 344 + 86 = 430.
  if (diff(sndUna_, prevUna) > 0 && cwnd_ < rmtWnd_) {
    const uint32_t mss = mss_;
    if (cwnd_ < ssthresh_) {
      cwnd_++;
      incr_ += mss;
    } else {
      if (incr_ < mss) incr_ = mss;
      incr_ += (mss * mss) / incr_ + (mss / 16);
      if ((cwnd_ + 1) * mss <= incr_) cwnd_ = (incr_ + mss - 1) / std::max<uint32_t>(mss, 1);
    }
    if (cwnd_ > rmtWnd_) {
      cwnd_ = rmtWnd_;
      incr_ = rmtWnd_ * mss;
    }
  }
  if (ackNoDelay && acks_.size() > acksBefore) Flush(current_, true);
  return ok;
}

void Kcp::Flush(uint32_t current, bool ackOnly) {
  current_ = current;
  buf_.clear();
  auto emit = [this] {
    if (!buf_.empty()) out_(buf_);
    buf_.clear();
  };
  auto room = [this, &emit](size_t need) {
    // Segments share a datagram until the next would pass mtu_; a full one is mss_ + 24, exactly
    // mtu_.
    if (buf_.size() + need > mtu_) emit();
  };
  Segment seg;
  seg.conv = conv_;
  seg.cmd = kCmdAck;
  seg.wnd = wndUnused();
  seg.una = rcvNxt_;
  for (auto [sn, ts] : acks_) {
    room(kKcpOverhead);
    seg.sn = sn;
    seg.ts = ts;
    encode(seg, buf_);
  }
  acks_.clear();
  if (ackOnly) {
    emit();
    return;
  }
  // Probe a peer that announced a full window.
  if (rmtWnd_ == 0) {
    // The first flush that sees a zero window just starts the timer. Probes follow at waits that
    // grow by half, 7000, 10500, 15750 ms, up to the limit, because a lost window update would
    // otherwise stall the sender for good.
    if (probeWait_ == 0) {
      probeWait_ = kProbeInit;
      tsProbe_ = current_ + probeWait_;
    } else if (diff(current_, tsProbe_) >= 0) {
      probeWait_ = std::min(std::max(probeWait_ + probeWait_ / 2, kProbeInit), kProbeLimit);
      tsProbe_ = current_ + probeWait_;
      probe_ |= kAskSend;
    }
  } else {
    tsProbe_ = 0;
    probeWait_ = 0;
  }
  seg.sn = 0;
  seg.ts = 0;
  if (probe_ & kAskSend) {
    seg.cmd = kCmdWask;
    room(kKcpOverhead);
    encode(seg, buf_);
  }
  if (probe_ & kAskTell) {
    seg.cmd = kCmdWins;
    room(kKcpOverhead);
    encode(seg, buf_);
  }
  probe_ = 0;

  uint32_t cwnd = std::min(sndWnd_, rmtWnd_);
  if (!nocwnd_) cwnd = std::min(cwnd_, cwnd);
  // Numbers are given here, within the smallest window. A zero window holds back new segments,
  // while those in sndBuf_ are still resent.
  while (diff(sndNxt_, sndUna_ + cwnd) < 0 && !sndQueue_.empty()) {
    Segment s = std::move(sndQueue_.front());
    sndQueue_.pop_front();
    s.conv = conv_;
    s.cmd = kCmdPush;
    s.sn = sndNxt_++;
    sndBuf_.push_back(std::move(s));
  }
  const uint32_t resent = fastresend_ > 0 ? static_cast<uint32_t>(fastresend_) : 0xffffffffu;
  // Outside nodelay mode the first timeout gets an eighth more: 225 ms for an RTO of 200.
  const uint32_t rtomin = nodelay_ == 0 ? static_cast<uint32_t>(rxRto_ >> 3) : 0;
  bool change = false, lost = false;
  for (auto& s : sndBuf_) {
    bool send = false;
    if (s.xmit == 0) {
      send = true;
      s.xmit++;
      s.rto = static_cast<uint32_t>(rxRto_);
      s.resendts = current_ + s.rto + rtomin;
    } else if (diff(current_, s.resendts) >= 0) {
      send = true;
      s.xmit++;
      // The wait at least doubles, 200 to 400, or in nodelay mode grows by half, 200 to 300.
      s.rto += nodelay_ == 0 ? std::max(s.rto, static_cast<uint32_t>(rxRto_)) : s.rto / 2;
      s.resendts = current_ + s.rto;
      lost = true;
    } else if (s.fastack >= resent && s.xmit <= kFastLimit) {
      send = true;
      s.xmit++;
      s.fastack = 0;
      s.resendts = current_ + s.rto;
      change = true;
    }
    if (!send) continue;
    // Stamped anew on each transmission, so the timestamp echoed in an ack measures the copy it
    // answers.
    s.ts = current_;
    s.wnd = seg.wnd;
    s.una = rcvNxt_;
    room(kKcpOverhead + s.data.size());
    encode(s, buf_);
    if (s.xmit >= kDeadLink) dead_ = true;
  }
  emit();
  if (change) {
    // Half of what is in flight becomes the threshold: 20 outstanding and resend 2 give ssthresh_
    // 10 and cwnd_ 12.
    const uint32_t inflight = sndNxt_ - sndUna_;
    ssthresh_ = std::max<uint32_t>(inflight / 2, 2);
    cwnd_ = ssthresh_ + resent;
    incr_ = cwnd_ * mss_;
  }
  // Comes after the fast-resend case so that a timeout in the same flush wins and the window
  // restarts from one segment.
  if (lost) {
    ssthresh_ = std::max<uint32_t>(cwnd / 2, 2);
    cwnd_ = 1;
    incr_ = mss_;
  }
  if (cwnd_ < 1) {
    cwnd_ = 1;
    incr_ = mss_;
  }
}

}  // namespace korvel::kcptun
