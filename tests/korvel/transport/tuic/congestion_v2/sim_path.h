// A bottleneck path driven straight into a controller, without connections: packets serialise at a rate into a
// tail-drop queue, take a one-way delay each way, and come back acknowledged one by one; a packet three below an
// acknowledged one that never arrived is reported lost with that acknowledgement, as the transport does.
// Event-driven on a virtual clock, so many seconds run in milliseconds.
#pragma once

#include <algorithm>
#include <deque>
#include <functional>
#include <random>
#include <vector>

#include "korvel/transport/quic/congestion.h"

namespace korvel::quic::testsim {

struct FakeRTT final : RTTStatsProvider {
  Duration smoothed{}, min{}, latest{};
  Duration SmoothedRTT() const override { return smoothed; }
  Duration MinRTT() const override { return min; }
  Duration LatestRTT() const override { return latest; }
  void Sample(Duration s) {
    latest = s;
    if (min == Duration{} || s < min) min = s;
    smoothed = smoothed == Duration{} ? s : (7 * smoothed + s) / 8;
  }
};

struct SimPath {
  struct Pkt {
    int64_t pn, size;
    Time sent, ackAt;
    bool dropped;
  };
  CongestionControlEx& cc;
  FakeRTT rtt;
  int64_t rate;  // bottleneck bytes per second
  Duration oneWay;
  int64_t queueLimit;  // bytes the bottleneck holds
  int64_t size = 1252;
  double loss = 0;     // random drop probability before the bottleneck
  double appRate = 0;  // bytes per second the application offers; 0: always more
  Time now = Time{} + std::chrono::hours(1);
  Time start = now;
  int64_t nextPn = 0, inFlight = 0;
  Time busyUntil{};
  double appCredit = 0;
  Time appLast = now;
  std::deque<Pkt> out;  // in flight, by packet number
  std::mt19937 rng{11};
  // Counters since the last Reset.
  int64_t delivered = 0, dropped = 0;
  Duration queueDelaySum{}, maxQueueDelay{};
  int64_t queueSamples = 0;
  std::function<void()> afterEvent;  // a probe run after every acknowledgement event

  SimPath(CongestionControlEx& c, int64_t bytesPerSecond, Duration rttBase, int64_t queue)
      : cc(c), rate(bytesPerSecond), oneWay(rttBase / 2), queueLimit(queue) {
    cc.SetRTTStatsProvider(&rtt);
  }

  void ResetCounters() {
    delivered = dropped = queueSamples = 0;
    queueDelaySum = maxQueueDelay = {};
    start = now;
  }
  double Goodput() const { return double(delivered) / std::chrono::duration<double>(now - start).count(); }
  Duration MeanQueueDelay() const { return queueSamples ? queueDelaySum / queueSamples : Duration{}; }

  bool appHasData() {
    if (appRate <= 0) return true;
    appCredit = std::min(appCredit + appRate * std::chrono::duration<double>(now - appLast).count(), 4.0 * size);
    appLast = now;
    return appCredit >= double(size);
  }

  void sendOne() {
    cc.OnPacketSent(now, inFlight, nextPn, size, true);
    if (appRate > 0) appCredit -= double(size);
    Pkt p{nextPn++, size, now, {}, false};
    inFlight += size;
    std::bernoulli_distribution lose(loss);
    Time begin = std::max(busyUntil, now);
    Duration queued = begin - now;
    if (loss > 0 && lose(rng)) {
      p.dropped = true;
    } else if (std::chrono::duration<double>(queued).count() * double(rate) + double(size) > double(queueLimit)) {
      p.dropped = true;
    } else {
      busyUntil = begin + Duration(int64_t(double(size) * 1e9 / double(rate)));
      p.ackAt = busyUntil + 2 * oneWay;
      queueDelaySum += queued;
      maxQueueDelay = std::max(maxQueueDelay, queued);
      ++queueSamples;
    }
    if (p.dropped) ++dropped;
    out.push_back(p);
  }

  // Sends what the controller and the pacer allow now; the time it next may, or the zero time.
  Time trySend() {
    for (int i = 0; i < 100000; ++i) {
      if (!cc.CanSend(inFlight)) return Time{};
      if (!appHasData()) {
        double need = double(size) - appCredit;
        return now + Duration(int64_t(need / appRate * 1e9) + 1);
      }
      Time t = cc.TimeUntilSend(inFlight);
      if (t != Time{} && t > now && !cc.HasPacingBudget(now)) return t;
      sendOne();
    }
    return Time{};
  }

  // Acknowledges the next arriving packet, with the losses it reveals, as one event.
  void ackNext() {
    auto it = std::find_if(out.begin(), out.end(), [](const Pkt& p) { return !p.dropped; });
    Time at = it->ackAt;
    std::vector<AckedPacketInfo> acked;
    std::vector<LostPacketInfo> lost;
    int64_t prior = inFlight;
    Pkt a = *it;
    out.erase(it);
    rtt.Sample(at - a.sent);
    cc.MaybeExitSlowStart();
    while (!out.empty() && out.front().dropped && out.front().pn + 3 <= a.pn) {
      lost.push_back({out.front().pn, out.front().size});
      inFlight -= out.front().size;
      cc.OnCongestionEvent(out.front().pn, out.front().size, prior);
      out.pop_front();
    }
    inFlight -= a.size;
    delivered += a.size;
    cc.OnPacketAcked(a.pn, a.size, prior, at);
    acked.push_back({a.pn, a.size, at});
    cc.OnCongestionEventEx(prior, at, acked, lost);
    if (afterEvent) afterEvent();
  }

  Time nextAck() const {
    for (const auto& p : out)
      if (!p.dropped) return p.ackAt;
    return Time{};
  }

  void Run(Duration d) {
    Time end = now + d;
    while (now < end) {
      Time sendAt = trySend();
      Time ackAt = nextAck();
      // Dropped packets with nothing behind them to reveal them: a timer would; here they just leave.
      if (ackAt == Time{} && sendAt == Time{}) {
        for (auto& p : out) inFlight -= p.size;
        out.clear();
        continue;
      }
      Time next = ackAt;
      if (next == Time{} || (sendAt != Time{} && sendAt < next)) next = sendAt;
      if (next > end) {
        now = end;
        break;
      }
      now = std::max(now, next);
      if (ackAt != Time{} && ackAt <= now) ackNext();
    }
  }
};

}  // namespace korvel::quic::testsim
