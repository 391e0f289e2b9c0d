// OpenVPN codecs per second: tls-crypt wrap and unwrap, plain control encode and decode at 100 and 1200 bytes,
// data key derivations, and data packets sealed and opened at 1400 bytes for each cipher kind.
#include <benchmark/benchmark.h>

#include "korvel/transport/openvpn/data_channel.h"
#include "korvel/transport/openvpn/key_method.h"
#include "korvel/transport/openvpn/packet.h"
#include "korvel/transport/openvpn/tls_crypt.h"

namespace korvel::openvpn {
namespace {

// Times one codec call per iteration, with the inputs made before the loop. Operations that need
// two ends get a matching pair: crypt gives client and server over one key, and channels mirrors
// the send and receive keys, so that what one end seals the other can open. Data decryption is the
// case with state to look after, because a channel accepts a packet id once, so it works through a
// batch of sealed packets and then starts again with new channels.
ControlPacket sample(size_t n) {
  return ControlPacket{.Opcode = Opcode::P_CONTROL_V1, .LocalSession = {1, 2, 3, 4, 5, 6, 7, 8}, .AckIDs = {1, 2},
                       .AckRemoteSession = {8, 7, 6, 5, 4, 3, 2, 1}, .MessageID = 9,
                       .Payload = std::vector<uint8_t>(n, 0xA5)};
}

// Both ends use the same 256 key bytes and differ in the client flag alone. They are built on the
// first call and shared by all later ones, so key setup stays out of the wrap and unwrap loops.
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
  // Wrapped once by the client end, then opened by the server end in every round.
  auto w = *crypt(true).Wrap(header, 1, 2, body);
  for (auto _ : st) benchmark::DoNotOptimize(crypt(false).Unwrap(w));
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_TLSCryptUnwrap)->Arg(100)->Arg(1200);

void BM_ControlEncode(benchmark::State& st) {
  auto p = sample(size_t(st.range(0)));
  // With no tls-crypt object passed, this is the plain encoding.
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
  // Each id has its first byte set and the rest zero. The inputs never change, so all rounds do
  // the same derivation.
  SessionID a{1}, b{2};
  for (auto _ : st) benchmark::DoNotOptimize(DeriveClientKeyMaterial(32, c, s, a, b));
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_DeriveKeys);

struct channelKind {
  const char* cipher;
  const char* auth;
  size_t keyLen;
};
// The benchmark argument is an index into this table, so DenseRange(0, 3) below has to follow its
// length. The AEAD ciphers authenticate by themselves, while CBC needs a separate HMAC, here with
// SHA256.
constexpr channelKind kKinds[] = {{"AES-128-GCM", "", 16},
                                  {"AES-256-GCM", "", 32},
                                  {"CHACHA20-POLY1305", "", 32},
                                  {"AES-256-CBC", "SHA256", 32}};

std::pair<std::unique_ptr<DataChannel>, std::unique_ptr<DataChannel>> channels(const channelKind& k) {
  KeyMaterial c{std::vector<uint8_t>(k.keyLen, 1), std::vector<uint8_t>(64, 2), std::vector<uint8_t>(k.keyLen, 3),
                std::vector<uint8_t>(64, 4)};
  // The server's receive keys are the client's send keys and the other way round. Without the swap
  // neither end could open the other's packets.
  KeyMaterial s{c.RecvCipherKey, c.RecvHMACKey, c.SendCipherKey, c.SendHMACKey};
  return {std::move(*NewDataChannel(&c, k.cipher, k.auth, 7)), std::move(*NewDataChannel(&s, k.cipher, k.auth, 7))};
}

// Arg: the cipher kind; 1400-byte payloads, as a full-size tunnelled packet.
void BM_DataEncrypt(benchmark::State& st) {
  const auto& k = kKinds[st.range(0)];
  auto [c, s] = channels(k);
  std::vector<uint8_t> payload(1400, 0x5A);
  for (auto _ : st) benchmark::DoNotOptimize(c->Encrypt(payload));
  st.SetLabel(k.cipher);
  st.SetItemsProcessed(st.iterations());
  // Counts the 1,400 payload bytes and leaves out what sealing adds to a packet.
  st.SetBytesProcessed(int64_t(st.iterations()) * 1400);
}
BENCHMARK(BM_DataEncrypt)->DenseRange(0, 3);

void BM_DataDecrypt(benchmark::State& st) {
  const auto& k = kKinds[st.range(0)];
  auto [c, s] = channels(k);
  std::vector<uint8_t> payload(1400, 0x5A);
  // Every packet carries a fresh id (the replay window refuses repeats): seal a batch up front, copy per open.
  std::vector<std::vector<uint8_t>> sealed;
  // Sealed by the server end for the client end, and opened later in the same order.
  for (int i = 0; i < 4096; ++i) sealed.push_back(*s->Encrypt(payload));
  size_t i = 0;
  std::vector<uint8_t> buf;
  for (auto _ : st) {
    // After 4,096 opens every id in the batch is used up. A new pair of channels is made with the
    // same keys and the batch is sealed again, all with the clock stopped.
    if (i == sealed.size()) {
      st.PauseTiming();
      auto fresh = channels(k);
      c = std::move(fresh.first);
      s = std::move(fresh.second);
      for (auto& p : sealed) p = *s->Encrypt(payload);
      i = 0;
      st.ResumeTiming();
    }
    // Opens a copy, so the sealed batch is not touched; the copying is part of the measured time.
    buf = sealed[i++];
    benchmark::DoNotOptimize(c->Decrypt(buf));
  }
  st.SetLabel(k.cipher);
  st.SetItemsProcessed(st.iterations());
  st.SetBytesProcessed(int64_t(st.iterations()) * 1400);
}
BENCHMARK(BM_DataDecrypt)->DenseRange(0, 3);

}  // namespace
}  // namespace korvel::openvpn
BENCHMARK_MAIN();
