// Event sequences from bytes into each of the kernel's controllers: sends, acks, losses, time steps, RTT changes,
// timeouts and rising datagram sizes. No crash or undefined behaviour, and the windows stay within their floors
// and maximums.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <functional>

#include "korvel/transport/hysteria/congestion/brutal.h"
#include "korvel/transport/tuic/congestion/bbr_sender.h"
#include "korvel/transport/tuic/congestion/cubic_sender.h"
#include "korvel/transport/tuic/congestion_v2/bbr_sender.h"

namespace {

using namespace korvel;
using quic::Duration;
using quic::Time;

struct FuzzRTT final : quic::RTTStatsProvider {
  Duration smoothed{}, min{}, latest{};
  Duration SmoothedRTT() const override { return smoothed; }
  Duration MinRTT() const override { return min; }
  Duration LatestRTT() const override { return latest; }
};

struct Reader {
  const uint8_t* p;
  size_t n;
  bool empty() const { return n == 0; }
  uint32_t u(int bytes) {
    uint32_t v = 0;
    for (int i = 0; i < bytes && n; ++i, ++p, --n) v = v << 8 | *p;
    return v;
  }
};

// bounds(size) gives the floor and the maximum of the window at the current datagram size; null: only >= 0.
using Bounds = std::function<std::pair<int64_t, int64_t>(int64_t size)>;

void Run(quic::CongestionControlEx& cc, Reader r, const Bounds& bounds) {
  FuzzRTT rtt;
  cc.SetRTTStatsProvider(&rtt);
  Time now = Time{} + std::chrono::hours(1);
  int64_t size = 1252, nextPn = 0, inFlight = 0;
  std::vector<std::pair<int64_t, int64_t>> sent;  // packet number, bytes
  std::vector<quic::AckedPacketInfo> acked;
  std::vector<quic::LostPacketInfo> lost;
  while (!r.empty()) {
    switch (r.u(1) % 8) {
      case 0:  // send
        cc.CanSend(inFlight);
        cc.TimeUntilSend(inFlight);
        cc.HasPacingBudget(now);
        cc.OnPacketSent(now, inFlight, nextPn, size, true);
        sent.push_back({nextPn++, size});
        inFlight += size;
        break;
      case 1:
      case 2: {  // an ACK frame of some sent packets, some of them lost
        uint32_t mask = r.u(1);
        acked.clear(), lost.clear();
        int64_t prior = inFlight;
        cc.MaybeExitSlowStart();
        std::vector<std::pair<int64_t, int64_t>> keep;
        for (size_t i = 0; i < sent.size(); ++i) {
          uint32_t bit = mask >> (i % 8) & 1;
          if (i < 8 && bit) {
            inFlight -= sent[i].second;
            if (mask & 0x80) {
              cc.OnCongestionEvent(sent[i].first, sent[i].second, prior);
              lost.push_back({sent[i].first, sent[i].second});
            } else {
              cc.OnPacketAcked(sent[i].first, sent[i].second, prior, now);
              acked.push_back({sent[i].first, sent[i].second, now});
            }
          } else {
            keep.push_back(sent[i]);
          }
        }
        sent.swap(keep);
        if (!acked.empty() || !lost.empty()) cc.OnCongestionEventEx(prior, now, acked, lost);
        break;
      }
      case 3:  // time passes, up to about 67 s
        now += Duration(int64_t(r.u(3)) * 4000);
        break;
      case 4: {  // a new RTT sample
        Duration s(int64_t(r.u(3)) * 1000);
        rtt.latest = s;
        if (rtt.min == Duration{} || s < rtt.min) rtt.min = s;
        rtt.smoothed = rtt.smoothed == Duration{} ? s : (7 * rtt.smoothed + s) / 8;
        break;
      }
      case 5:
        cc.OnRetransmissionTimeout(r.u(1) & 1);
        break;
      case 6:  // path MTU discovery only raises the size
        size = std::min<int64_t>(size + r.u(1), 65527);
        cc.SetMaxDatagramSize(size);
        break;
      case 7:
        cc.InSlowStart();
        cc.InRecovery();
        break;
    }
    int64_t w = cc.GetCongestionWindow();
    if (w < 0) std::abort();
    if (bounds) {
      auto [lo, hi] = bounds(size);
      if (w < lo || w > hi) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  Reader r{data + 1, size - 1};
  Bounds lossBased = [](int64_t size) { return std::pair<int64_t, int64_t>(2 * 1252, 20001 * size); };
  switch (data[0] % 7) {
    case 0: {
      tuic::congestion::cubicSender s(false, 1252, 32 * 1252, 20000 * 1252);
      Run(s, r, lossBased);
      break;
    }
    case 1: {
      tuic::congestion::cubicSender s(true, 1252, 32 * 1252, 20000 * 1252);
      Run(s, r, lossBased);
      break;
    }
    case 3:
    case 4:
    case 5: {
      const char* profiles[] = {"standard", "aggressive", "conservative"};
      tuic::congestion_v2::bbrSender s(1252, 32 * 1252, 20000 * 1252, profiles[data[0] % 7 - 3],
                                       [seed = size] { return int(seed % 10000); });
      Run(s, r, [&s](int64_t) {
        return std::pair<int64_t, int64_t>(s.MinCongestionWindow(),
                                           std::max(s.MinCongestionWindow(), s.MaxCongestionWindow()));
      });
      break;
    }
    case 6: {
      tuic::congestion::bbrSender s(1252, 32 * 1280, 12800000);
      // A raised datagram size moves only a window at the old floor; the others meet the new one at the next event.
      Run(s, r, [](int64_t size) { return std::pair<int64_t, int64_t>(4 * 1252, 10000 * size); });
      break;
    }
    default: {
      hysteria::congestion::BrutalSender s(1 + (size % 100000000));
      Run(s, r, nullptr);
      break;
    }
  }
  return 0;
}
