// The kernel's own controllers on a connection pair over a bottleneck of 20 Mbit/s, 50 ms round trip and a queue of
// one round trip: what each delivers, how far it fills the queue, and how it backs off.
#include <gtest/gtest.h>

#include <random>

#include "korvel/transport/hysteria/congestion/brutal.h"
#include "korvel/transport/tuic/common/quic.h"
#include "korvel/transport/tuic/congestion/cubic_sender.h"
#include "tests/korvel/transport/quic/link.h"

namespace korvel::quic {
namespace {

using namespace std::chrono_literals;
using testlink::cert;
using testlink::Link;

constexpr int64_t kLinkRate = 20000000 / 8;  // bytes per second

// Forwards to a controller and records each window cut with its time.
struct Spy final : CongestionControlEx {
  struct Cut {
    Time at;
    int64_t before, after;
  };
  CongestionControlPtr inner;
  CongestionControlEx* innerEx;
  const Time* now;
  std::vector<Cut> cuts;
  Spy(CongestionControlPtr cc, const Time* clock)
      : inner(std::move(cc)), innerEx(dynamic_cast<CongestionControlEx*>(inner.get())), now(clock) {}
  void SetRTTStatsProvider(const RTTStatsProvider* r) override { inner->SetRTTStatsProvider(r); }
  Time TimeUntilSend(int64_t b) override { return inner->TimeUntilSend(b); }
  bool HasPacingBudget(Time t) override { return inner->HasPacingBudget(t); }
  void OnPacketSent(Time t, int64_t f, int64_t pn, int64_t b, bool r) override { inner->OnPacketSent(t, f, pn, b, r); }
  bool CanSend(int64_t b) override { return inner->CanSend(b); }
  void MaybeExitSlowStart() override { inner->MaybeExitSlowStart(); }
  void OnPacketAcked(int64_t pn, int64_t b, int64_t f, Time t) override { inner->OnPacketAcked(pn, b, f, t); }
  void OnCongestionEvent(int64_t pn, int64_t lost, int64_t f) override {
    int64_t before = inner->GetCongestionWindow();
    inner->OnCongestionEvent(pn, lost, f);
    int64_t after = inner->GetCongestionWindow();
    if (after < before) cuts.push_back({*now, before, after});
  }
  void OnCongestionEventEx(int64_t f, Time t, std::span<const AckedPacketInfo> a,
                           std::span<const LostPacketInfo> l) override {
    if (innerEx) innerEx->OnCongestionEventEx(f, t, a, l);
  }
  void OnRetransmissionTimeout(bool r) override { inner->OnRetransmissionTimeout(r); }
  void SetMaxDatagramSize(int64_t s) override { inner->SetMaxDatagramSize(s); }
  bool InSlowStart() override { return inner->InSlowStart(); }
  bool InRecovery() override { return inner->InRecovery(); }
  int64_t GetCongestionWindow() override { return inner->GetCongestionWindow(); }
};

struct Outcome {
  double goodput;  // bytes per second after the first second
  Duration maxQueueDelay, meanQueueDelay;
  size_t queueDrops;
  std::vector<Spy::Cut> cuts;
};

// Handshakes, installs cc on the client and streams to the server for `duration` of virtual time.
Outcome Stream(CongestionControlPtr cc, double loss, Duration duration) {
  Link l(cert());
  l.delay = 25ms;
  l.bandwidth = kLinkRate;
  l.queueLimit = kLinkRate / 20;  // 50 ms of the link
  EXPECT_TRUE(l.Handshake());
  auto spy = std::make_unique<Spy>(std::move(cc), &l.now);
  Spy* s = spy.get();
  l.client->SetCongestionController(std::move(spy));
  std::mt19937 rng(7);
  std::bernoulli_distribution lose(loss);
  l.drop = [&](bool toServer, size_t, const Bytes&) { return toServer && lose(rng); };
  auto id = l.client->OpenStream(true);
  EXPECT_TRUE(id);
  Bytes chunk(64 * 1024, 0x5a);
  uint8_t buf[65536];
  uint64_t got = 0, gotAtWarm = 0;
  Time start = l.now, warm = start + 1s, end = start + duration;
  bool warmed = false;
  l.RunUntil(
      [&] {
        while (l.client->StreamWrite(*id, chunk).value_or(0) > 0) {
        }
        while (auto r = l.server->StreamRead(*id, buf)) {
          if (r->n == 0) break;
          got += r->n;
        }
        if (!warmed && l.now >= warm) {
          warmed = true;
          gotAtWarm = got;
          l.maxQueueDelay = {};
          l.queueDelaySum = {};
          l.queueDelaySamples = 0;
        }
        return l.now >= end || l.client->Closed();
      },
      duration + 1s);
  EXPECT_FALSE(l.client->Closed());
  double secs = std::chrono::duration<double>(l.now - warm).count();
  Duration mean = l.queueDelaySamples ? l.queueDelaySum / int64_t(l.queueDelaySamples) : Duration{};
  return {double(got - gotAtWarm) / secs, l.maxQueueDelay, mean, l.queueDrops, s->cuts};
}

// CUBIC without loss, which the loss-based cases check and BBR's queues are held against: run once, as every run
// of it on the fake clock goes the same way.
const Outcome& cubicWithoutLoss() {
  static const Outcome o = Stream(tuic::congestion::NewCubicSender(false, 1252), 0, 6s);
  return o;
}

TEST(CongestionOnLink, BrutalKeepsItsRateUnderLoss) {
  constexpr uint64_t kRate = 10000000 / 8;
  auto f = hysteria::congestion::NewBrutalFactory(kRate);
  ASSERT_TRUE(f);
  Outcome o = Stream((*f)(), 0.01, 5s);
  std::printf("brutal 10 Mbit/s, 1%% loss: %.2f Mbit/s, queue delay at most %.1f ms\n", o.goodput * 8 / 1e6,
              std::chrono::duration<double, std::milli>(o.maxQueueDelay).count());
  EXPECT_GE(o.goodput, 0.9 * double(kRate));
  EXPECT_LE(o.goodput, 1.1 * double(kRate));  // it does not probe past its rate
}

TEST(CongestionOnLink, LossBasedSendersCutToSevenTenthsOncePerWindow) {
  struct Case {
    const char* name;
    bool reno;
    double loss;
  } cases[] = {{"cubic", false, 0}, {"cubic", false, 0.01}, {"new_reno", true, 0}, {"new_reno", true, 0.01}};
  for (const auto& c : cases) {
    const Outcome o = !c.reno && c.loss == 0 ? cubicWithoutLoss()
                                             : Stream(tuic::congestion::NewCubicSender(c.reno, 1252), c.loss, 6s);
    std::printf("%s, %.0f%% loss: %.2f Mbit/s, queue delay at most %.1f ms, %zu cuts, %zu tail drops\n", c.name,
                c.loss * 100, o.goodput * 8 / 1e6, std::chrono::duration<double, std::milli>(o.maxQueueDelay).count(),
                o.cuts.size(), o.queueDrops);
    SCOPED_TRACE(std::string(c.name) + " loss " + std::to_string(c.loss));
    ASSERT_FALSE(o.cuts.empty());
    for (size_t i = 0; i < o.cuts.size(); ++i) {
      const auto& cut = o.cuts[i];
      bool atFloor = cut.after == 2 * 1252;
      if (!atFloor) {
        EXPECT_NEAR(double(cut.after) / double(cut.before), 0.7, 0.001) << i;
      }
      // One cut per window: the next comes from a packet sent after this one, a round trip later at least.
      if (i > 0) {
        EXPECT_GE(cut.at - o.cuts[i - 1].at, 45ms) << i;
      }
    }
    // Without loss the queue alone limits it; at 1 % random loss a 0.7 cut per loss holds about MSS / RTT × 1.2 / √p.
    EXPECT_GE(o.goodput, (c.loss == 0 ? 0.8 : 0.1) * double(kLinkRate));
  }
}

double ms(Duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

TEST(CongestionOnLink, BbrFillsTheLinkWithAShortQueue) {
  // CUBIC alike, for the queue it builds on the same link.
  const Outcome& cubic = cubicWithoutLoss();
  std::printf("cubic: %.2f Mbit/s, queue delay mean %.1f ms, max %.1f ms\n", cubic.goodput * 8 / 1e6,
              ms(cubic.meanQueueDelay), ms(cubic.maxQueueDelay));
  struct Case {
    const char* name;
    const char* profile;
    double loss;
  } cases[] = {
      {"bbr", "", 0},          {"bbr", "", 0.01},          {"bbr", "aggressive", 0},
      {"bbr", "aggressive", 0.01}, {"bbr_kalvo_v2", "conservative", 0}, {"bbr_kalvo_v2", "conservative", 0.01},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.profile + " loss " + std::to_string(c.loss));
    auto cc = tuic::common::NewCongestionController(c.name, 0, c.profile, 1252);
    ASSERT_NE(cc, nullptr);
    Outcome o = Stream(std::move(cc), c.loss, 6s);
    std::printf("%s %s, %.0f%% loss: %.2f Mbit/s, queue delay mean %.1f ms, max %.1f ms, %zu tail drops\n", c.name,
                c.profile, c.loss * 100, o.goodput * 8 / 1e6, ms(o.meanQueueDelay), ms(o.maxQueueDelay),
                o.queueDrops);
    EXPECT_GE(o.goodput, 0.85 * double(kLinkRate));
    // Past startup the queue stays well below the round trip the tail-drop buffer holds, and below CUBIC's.
    EXPECT_LT(o.meanQueueDelay, 25ms);
    EXPECT_LT(o.meanQueueDelay, cubic.meanQueueDelay / 2);
  }
}

TEST(CongestionOnLink, LegacyBbrKeepsTheLinkBusy) {
  for (double loss : {0.0, 0.01}) {
    SCOPED_TRACE(loss);
    Outcome o = Stream(tuic::common::NewCongestionController("bbr_kalvo_v1", 0, "", 1252), loss, 6s);
    std::printf("bbr_kalvo_v1, %.0f%% loss: %.2f Mbit/s, queue delay mean %.1f ms, max %.1f ms, %zu tail drops\n",
                loss * 100, o.goodput * 8 / 1e6, ms(o.meanQueueDelay), ms(o.maxQueueDelay), o.queueDrops);
    // Its window-over-RTT estimate rides on the queue, so only the delivery is asked of it.
    EXPECT_GE(o.goodput, 0.85 * double(kLinkRate));
  }
}

}  // namespace
}  // namespace korvel::quic
