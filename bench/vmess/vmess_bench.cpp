// The VMess engine's own work: request headers sealed (AEAD and legacy) and opened by a service with 16 users,
// and the body framing of each security (chunks sealed and opened, 16 KiB writes).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "korvel/common/net/socket.h"
#include "korvel/transport/vmess/engine/client.h"
#include "korvel/transport/vmess/engine/codec.h"
#include "korvel/transport/vmess/engine/crypto.h"

namespace {

using namespace korvel::vmess::engine;

void BM_SealAEADHeader(benchmark::State& state) {
  Key16 id{};
  const Key16 cmd = CmdKey(id);
  RequestHeader h;
  h.Security = SecurityAES128GCM;
  h.Option = OptionChunkStream | OptionChunkMasking;
  h.Command = CommandTCP;
  h.Destination = korvel::HostPort(std::string("example.test"), 443);
  auto plain = EncodeRequestHeader(h, 7);
  for (auto _ : state) benchmark::DoNotOptimize(SealAEADHeader(cmd, *plain, 1700000000));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SealAEADHeader);

// The server's side of one AEAD header: the authentication id tried against every user (the matching one last),
// then the two sealed parts opened and the header decoded.
void BM_OpenAEADHeader(benchmark::State& state) {
  const int users = int(state.range(0));
  std::vector<Key16> authKeys;
  Key16 last{};
  for (int i = 0; i < users; ++i) {
    Key16 id{};
    id[0] = uint8_t(i);
    last = CmdKey(id);
    authKeys.push_back(AuthIDKey(last));
  }
  RequestHeader h;
  h.Security = SecurityAES128GCM;
  h.Command = CommandTCP;
  h.Destination = korvel::HostPort(std::string("example.test"), 443);
  auto plain = EncodeRequestHeader(h, 7);
  const Bytes sealed = SealAEADHeader(last, *plain, 1700000000);
  Key16 auth;
  std::copy(sealed.begin(), sealed.begin() + 16, auth.begin());
  for (auto _ : state) {
    for (const auto& k : authKeys) benchmark::DoNotOptimize(OpenAuthID(k, auth));
    auto n = OpenAEADHeaderLength(last, auth, std::span<const uint8_t, 18>(sealed.data() + 16, 18),
                                  std::span<const uint8_t, 8>(sealed.data() + 34, 8));
    auto p = OpenAEADHeaderPayload(last, auth, std::span(sealed.data() + 42, *n + 16),
                                   std::span<const uint8_t, 8>(sealed.data() + 34, 8));
    benchmark::DoNotOptimize(DecodeRequestHeader(*p));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OpenAEADHeader)->Arg(1)->Arg(16);

void BM_SealLegacyHeader(benchmark::State& state) {
  Key16 id{};
  auto alters = NewAlterIDs(id, 4);
  RequestHeader h;
  h.Security = SecurityLegacy;
  h.Command = CommandTCP;
  h.Destination = korvel::HostPort(std::string("example.test"), 443);
  auto plain = EncodeRequestHeader(h, 7);
  const Key16 cmd = CmdKey(id);
  for (auto _ : state) {
    auto auth = LegacyAuth(alters[1], 1700000000);
    Bytes b = *plain;
    CFBStream cfb(cmd, LegacyHeaderIV(1700000000), true);
    cfb.Apply(b);
    benchmark::DoNotOptimize(auth);
    benchmark::DoNotOptimize(b);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SealLegacyHeader);

// 16 KiB written and read back through the body framing of a security (0: AES-128-GCM, 1: ChaCha20-Poly1305,
// 2: AES-128-CFB, 3: none, 4: AES-128-GCM with padding and authenticated lengths).
void BM_Body(benchmark::State& state) {
  const uint8_t masked = OptionChunkStream | OptionChunkMasking;
  const BodyParams rows[] = {
      {SecurityAES128GCM, masked, {}, {}, false, nullptr},
      {SecurityChacha20Poly1305, masked, {}, {}, false, nullptr},
      {SecurityLegacy, OptionChunkStream, {}, {}, false, nullptr},
      {SecurityNone, masked, {}, {}, false, nullptr},
      {SecurityAES128GCM, uint8_t(masked | OptionGlobalPadding | OptionAuthenticatedLength), {}, {}, false, nullptr},
  };
  const BodyParams& p = rows[state.range(0)];
  auto sealer = BodySealer::New(p);
  auto opener = BodyOpener::New(p);
  std::vector<uint8_t> plain(16384, 0x5a);
  Bytes wire, got;
  for (auto _ : state) {
    wire.clear();
    (*sealer)->Seal(plain, wire);
    (*opener)->Feed(wire);
    got.clear();
    while (*(*opener)->Next(got) == BodyOpener::Status::Chunk) {
    }
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(plain.size()));
}
BENCHMARK(BM_Body)->DenseRange(0, 4);

}  // namespace

BENCHMARK_MAIN();
