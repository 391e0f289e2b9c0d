// Cost of a controller per packet: OnPacketSent and OnCongestionEventEx for each of 10^6 simulated packets,
// a window of 64 in flight, every packet acknowledged 64 sends later and one in a hundred reported lost. The
// per-packet OnPacketAcked and OnCongestionEvent go in as the connection makes them (no-ops for the BBR senders).
#include <benchmark/benchmark.h>

#include <functional>

#include "korvel/transport/hysteria/congestion/brutal.h"
#include "korvel/transport/tuic/congestion/bbr_sender.h"
#include "korvel/transport/tuic/congestion/cubic_sender.h"
#include "korvel/transport/tuic/congestion_v2/bbr_sender.h"

namespace {

using namespace korvel;
using quic::Duration;
using quic::Time;

struct StaticRTT final : quic::RTTStatsProvider {
  Duration SmoothedRTT() const override { return std::chrono::milliseconds(50); }
  Duration MinRTT() const override { return std::chrono::milliseconds(50); }
  Duration LatestRTT() const override { return std::chrono::milliseconds(50); }
};

void perPacket(benchmark::State& state, const std::function<quic::CongestionControlPtr()>& make) {
  constexpr int64_t P = 1252, kWindow = 64;
  StaticRTT rtt;
  auto cc = make();
  auto* ex = dynamic_cast<quic::CongestionControlEx*>(cc.get());
  cc->SetRTTStatsProvider(&rtt);
  Time now = Time{} + std::chrono::hours(1);
  int64_t pn = 0, inFlight = 0;
  for (auto _ : state) {
    cc->OnPacketSent(now, inFlight, pn, P, true);
    inFlight += P;
    if (pn >= kWindow) {
      int64_t old = pn - kWindow;
      if (old % 100 == 99) {
        quic::LostPacketInfo lost[] = {{old, P}};
        cc->OnCongestionEvent(old, P, inFlight);
        ex->OnCongestionEventEx(inFlight, now, {}, lost);
      } else {
        quic::AckedPacketInfo acked[] = {{old, P, now}};
        cc->MaybeExitSlowStart();
        cc->OnPacketAcked(old, P, inFlight, now);
        ex->OnCongestionEventEx(inFlight, now, acked, {});
      }
      inFlight -= P;
    }
    benchmark::DoNotOptimize(cc->CanSend(inFlight));
    benchmark::DoNotOptimize(cc->TimeUntilSend(inFlight));
    ++pn;
    now += std::chrono::microseconds(400);  // 25 Mbit/s of 1252-byte packets
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Bbr(benchmark::State& s) {
  perPacket(s, [] { return tuic::congestion_v2::NewBbrSender(1252, 32 * 1252, 20000 * 1252, ""); });
}
void BM_BbrConservative(benchmark::State& s) {
  perPacket(s, [] { return tuic::congestion_v2::NewBbrSender(1252, 32 * 1252, 20000 * 1252, "conservative"); });
}
void BM_LegacyBbr(benchmark::State& s) {
  perPacket(s, [] { return tuic::congestion::NewBbrSender(1252, 32 * 1280, 12800000); });
}
void BM_Cubic(benchmark::State& s) {
  perPacket(s, [] { return tuic::congestion::NewCubicSender(false, 1252); });
}
void BM_NewRenoTuic(benchmark::State& s) {
  perPacket(s, [] { return tuic::congestion::NewCubicSender(true, 1252); });
}
void BM_NewRenoTransport(benchmark::State& s) {
  // The transport's own default, which takes the per-packet calls; its OnCongestionEventEx does nothing.
  perPacket(s, [] { return std::make_unique<quic::NewReno>(1252, 32 * 1252, 20000 * 1252); });
}
void BM_Brutal(benchmark::State& s) {
  perPacket(s, [] { return (*hysteria::congestion::NewBrutalFactory(100000000 / 8))(); });
}

BENCHMARK(BM_Bbr)->Iterations(1000000);
BENCHMARK(BM_BbrConservative)->Iterations(1000000);
BENCHMARK(BM_LegacyBbr)->Iterations(1000000);
BENCHMARK(BM_Cubic)->Iterations(1000000);
BENCHMARK(BM_NewRenoTuic)->Iterations(1000000);
BENCHMARK(BM_NewRenoTransport)->Iterations(1000000);
BENCHMARK(BM_Brutal)->Iterations(1000000);

}  // namespace

BENCHMARK_MAIN();
