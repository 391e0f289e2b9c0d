// Each ShadowsocksR protocol on its own, without sockets: Encode of one write (the frames it makes) and Decode of
// the frames a node sends for one write, at 1 KiB and 8 KiB; next to them the keystream of the two stream
// ciphers the protocols most often run under, at the same sizes. items/s is writes (or frame groups) per second.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include "korvel/transport/shadowsocks/core/cipher.h"
#include "korvel/transport/shadowsocks/shadowstream/cipher.h"
#include "korvel/transport/ssr/protocol/protocol.h"
#include "tests/korvel/transport/ssr/chain_server.h"

namespace korvel::ssr {
namespace {

using Bytes = std::vector<uint8_t>;

const char* kNames[] = {"origin", "auth_sha1_v4", "auth_aes128_md5", "auth_aes128_sha1", "auth_chain_a",
                        "auth_chain_b"};
const Bytes kAddr = {1, 127, 0, 0, 1, 0, 80};

protocol::ProtocolPtr conn(const char* name) {
  protocol::Base b{shadowsocks::core::Kdf("bench", 16), 0, ""};
  auto tmpl = protocol::PickProtocol(name, b);
  if (!tmpl) std::abort();
  return (*tmpl)->NewConnInstance({});
}

void BM_Encode(benchmark::State& state) {
  const char* name = kNames[state.range(0)];
  const Bytes data(static_cast<size_t>(state.range(1)), 0x5A);
  auto p = conn(name);
  Bytes out;
  p->Encode(out, kAddr);
  for (auto _ : state) {
    out.clear();
    p->Encode(out, data);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetLabel(name);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(1));
}

// The node's frames for one write: for the protocols whose reply frames have the client's data-frame form (same
// keys and numbering), a second client instance makes them; auth_chain's come from the node-side chain.
void BM_Decode(benchmark::State& state) {
  const char* name = kNames[state.range(0)];
  const bool chain = std::string(name).starts_with("auth_chain");
  const Bytes data(static_cast<size_t>(state.range(1)), 0x5A);
  constexpr int kBatch = 64;
  std::vector<Bytes> frames(kBatch);
  auto reader = conn(name);
  auto sender = conn(name);
  Bytes head;
  reader->Encode(head, kAddr);
  Bytes skip;
  sender->Encode(skip, kAddr);
  const auto key = shadowsocks::core::Kdf("bench", 16);
  ssrtest::chainServer node(chain ? head : Bytes(36), key, std::string(name) == "auth_chain_b" ? key : Bytes());
  Bytes got;
  int64_t items = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (auto& f : frames) {
      f.clear();
      if (chain) {
        // The node cuts its frames as the client does.
        for (size_t at = 0; at < data.size(); at += 2800) {
          auto fr = node.frame(Bytes(data.begin() + static_cast<ptrdiff_t>(at),
                                     data.begin() + static_cast<ptrdiff_t>(std::min(data.size(), at + 2800))));
          f.insert(f.end(), fr.begin(), fr.end());
        }
      } else {
        sender->Encode(f, data);
      }
    }
    state.ResumeTiming();
    for (auto& f : frames) {
      got.clear();
      if (reader->Decode(got, f)) {
        state.SkipWithError("decode failed");
        return;
      }
      benchmark::DoNotOptimize(got.data());
    }
    items += kBatch;
  }
  state.SetLabel(name);
  state.SetItemsProcessed(items);
  state.SetBytesProcessed(items * state.range(1));
}

void BM_StreamCipher(benchmark::State& state) {
  const bool cfb = state.range(0) == 0;
  auto c = cfb ? shadowstream::AESCFB(shadowsocks::core::Kdf("bench", 16))
               : shadowstream::Chacha20IETF(shadowsocks::core::Kdf("bench", 32));
  Bytes iv((*c)->IVSize(), 1);
  auto s = (*c)->Encrypter(iv);
  Bytes data(static_cast<size_t>(state.range(1)), 0x5A), out(data.size());
  for (auto _ : state) {
    (*s)->XORKeyStream(out.data(), data.data(), data.size());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetLabel(cfb ? "aes-128-cfb" : "chacha20-ietf");
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(1));
}

BENCHMARK(BM_Encode)->ArgsProduct({{0, 1, 2, 3, 4, 5}, {1024, 8192}});
BENCHMARK(BM_Decode)->ArgsProduct({{0, 1, 2, 3, 4, 5}, {1024, 8192}});
BENCHMARK(BM_StreamCipher)->ArgsProduct({{0, 1}, {1024, 8192}});

}  // namespace
}  // namespace korvel::ssr

BENCHMARK_MAIN();
