// OpenVPN control codecs per second: tls-crypt wrap and unwrap, plain control encode and decode at 100 and 1200
// bytes, and data key derivations.
#include <benchmark/benchmark.h>

#include "korvel/transport/openvpn/key_method.h"
#include "korvel/transport/openvpn/packet.h"
#include "korvel/transport/openvpn/tls_crypt.h"

namespace korvel::openvpn {
namespace {

ControlPacket sample(size_t n) {
  return ControlPacket{.Opcode = Opcode::P_CONTROL_V1, .LocalSession = {1, 2, 3, 4, 5, 6, 7, 8}, .AckIDs = {1, 2},
                       .AckRemoteSession = {8, 7, 6, 5, 4, 3, 2, 1}, .MessageID = 9,
                       .Payload = std::vector<uint8_t>(n, 0xA5)};
}

const TLSCrypt& crypt(bool client) {
  static const TLSCrypt c = *TLSCrypt::New(std::vector<uint8_t>(256, 0x11), true);
  static const TLSCrypt s = *TLSCrypt::New(std::vector<uint8_t>(256, 0x11), false);
  return client ? c : s;
}

void BM_TLSCryptWrap(benchmark::State& st) {
  std::vector<uint8_t> header(9, 0x20), body(size_t(st.range(0)), 0x5A);
  for (auto _ : st) benchmark::DoNotOptimize(crypt(true).Wrap(header, 1, 2, body));
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_TLSCryptWrap)->Arg(100)->Arg(1200);

void BM_TLSCryptUnwrap(benchmark::State& st) {
  std::vector<uint8_t> header(9, 0x20), body(size_t(st.range(0)), 0x5A);
  auto w = *crypt(true).Wrap(header, 1, 2, body);
  for (auto _ : st) benchmark::DoNotOptimize(crypt(false).Unwrap(w));
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_TLSCryptUnwrap)->Arg(100)->Arg(1200);

void BM_ControlEncode(benchmark::State& st) {
  auto p = sample(size_t(st.range(0)));
  for (auto _ : st) benchmark::DoNotOptimize(p.Encode(nullptr, 0, 0));
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_ControlEncode)->Arg(100)->Arg(1200);

void BM_ControlDecode(benchmark::State& st) {
  auto wire = *sample(size_t(st.range(0))).Encode(nullptr, 0, 0);
  for (auto _ : st) benchmark::DoNotOptimize(DecodeControlPacket(nullptr, wire));
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_ControlDecode)->Arg(100)->Arg(1200);

void BM_DeriveKeys(benchmark::State& st) {
  KeySource c, s;
  c.PreMaster.fill(1);
  SessionID a{1}, b{2};
  for (auto _ : st) benchmark::DoNotOptimize(DeriveClientKeyMaterial(32, c, s, a, b));
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_DeriveKeys);

}  // namespace
}  // namespace korvel::openvpn
BENCHMARK_MAIN();
