// Bytes per second through a harvelin record-layer connection over loopback TCP (the node side in process),
// next to the same coroutine path over plain loopback TCP and to OpenSSL TLS 1.3 with CHACHA20-POLY1305 over a
// loopback socket pair; sealing and opening of full and one-byte records; complete key exchanges per second
// (both sides in memory, no I/O).
#include <benchmark/benchmark.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstring>
#include <thread>

#include "../../tests/support/test_certs.h"
#include "korvel/common/base/runtime.h"
#include "korvel/common/net/socket.h"
#include "korvel/transport/harvelin/secure/conn.h"
#include "korvel/transport/harvelin/secure/handshake.h"

namespace korvel::harvelin::secure {
namespace {

constexpr size_t kChunk = 64 * 1024;
// Has to be a multiple of kChunk: the writers send whole chunks, here 1024 of them, and pump
// compares the bytes read with this exact number.
constexpr size_t kPerIteration = 64 * 1024 * 1024;

// Blocks the calling thread until the coroutine has ended on a strand of the runtime, and hands
// back its result or rethrows its exception.
template <class T>
T await(boost::asio::awaitable<T> a) {
  return boost::asio::co_spawn(runtime::Strand(), std::move(a), boost::asio::use_future).get();
}

// The inputs are constant, so two calls give equal keys. The benchmarks use this to set up both
// ends without a handshake, each end with its own copy of the states and their sequence numbers.
statePair fixedStates() {
  std::array<uint8_t, 64> ikm{};
  ikm[1] = 3;
  std::array<uint8_t, 32> salt{};
  return derive(ikm, salt, "traffic");
}

// Writes kPerIteration bytes on `w` while a second task reads them from `r`.
void pump(benchmark::State& state, net::ConnPtr w, net::ConnPtr r) {
  // The writer coroutine holds this by reference. That works because writer.get() below waits for
  // it in each round, before the vector can go away.
  std::vector<std::byte> out(kChunk, std::byte{0x61});
  for (auto _ : state) {
    // The reader has to run beside the writer: 64 MiB is more than the socket buffers normally
    // hold, so a writer alone would stall. The lambda is handed over uncalled, so co_spawn keeps
    // it and its captures alive while the coroutine runs.
    auto reader = boost::asio::co_spawn(
        runtime::Strand(),
        [r]() -> net::Task<size_t> {
          std::vector<std::byte> in(kChunk);
          size_t got = 0;
          while (got < kPerIteration) {
            auto n = co_await r->Read(in);
            // An error or an early end leaves got short, which the comparison after the round
            // turns into a failed benchmark.
            if (!n) break;
            got += *n;
          }
          co_return got;
        },
        boost::asio::use_future);
    auto writer = boost::asio::co_spawn(
        runtime::Strand(),
        [w, &out]() -> net::Task<bool> {
          for (size_t sent = 0; sent < kPerIteration; sent += out.size())
            if (!co_await w->Write(out)) co_return false;
          co_return true;
        },
        boost::asio::use_future);
    // The writer is waited for first. The reader stops once it has everything the writer sent, so
    // a good round leaves no bytes behind for the next one.
    if (!writer.get() || reader.get() != kPerIteration) state.SkipWithError("transfer failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPerIteration));
}

void BM_HarvelinLoopback(benchmark::State& state) {
  auto lp = await(net::LoopbackPair());
  auto client = fixedStates(), node = fixedStates();
  // The client writes with A and reads with B; the node the other way round.
  auto c = std::make_shared<Conn>(lp->first, std::move(client.B), std::move(client.A), PaddingOptions{256, 5, 65536});
  // The node's pair is equal to the client's, so handing its states over in the opposite order
  // makes each side read with the keys the other writes with. Each Conn takes its states by move.
  auto n = std::make_shared<Conn>(lp->second, std::move(node.A), std::move(node.B), PaddingOptions{256, 5, 65536});
  pump(state, c, n);
}
BENCHMARK(BM_HarvelinLoopback)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainTCPLoopback(benchmark::State& state) {
  auto lp = await(net::LoopbackPair());
  // The same pump without the record layer, so the gap to BM_HarvelinLoopback is what sealing,
  // opening and framing cost.
  pump(state, lp->first, lp->second);
}
BENCHMARK(BM_PlainTCPLoopback)->Unit(benchmark::kMillisecond)->UseRealTime();

// OpenSSL's own TLS 1.3 (CHACHA20-POLY1305) over a blocking socket pair, one thread per side.
void BM_OpenSSLTLS13Chacha(benchmark::State& state) {
  auto cert = testsupport::MakeCert("bench", nullptr, false, -1, 2);
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return state.SkipWithError("socketpair");
  SSL_CTX* sctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
  // Both ends are pinned to TLS 1.3 and to one cipher suite, so the handshake cannot settle on AES
  // and measure something else.
  for (SSL_CTX* x : {sctx, cctx}) {
    SSL_CTX_set_min_proto_version(x, TLS1_3_VERSION);
    SSL_CTX_set_ciphersuites(x, "TLS_CHACHA20_POLY1305_SHA256");
  }
  SSL_CTX_use_certificate(sctx, cert.cert);
  SSL_CTX_use_PrivateKey(sctx, cert.key);
  SSL* s = SSL_new(sctx);
  SSL* c = SSL_new(cctx);
  SSL_set_fd(s, sv[0]);
  SSL_set_fd(c, sv[1]);
  // The sockets block and each side waits for the other's messages, so accept and connect cannot
  // run one after the other on one thread. The join comes before s is used again.
  std::thread hs([s] { SSL_accept(s); });
  bool ok = SSL_connect(c) == 1;
  hs.join();
  // After a skip the loop below makes no rounds, and control still reaches the frees at the end.
  if (!ok) state.SkipWithError("TLS handshake failed");
  std::vector<char> out(kChunk, 'a');
  for (auto _ : state) {
    std::thread reader([s] {
      std::vector<char> in(kChunk);
      size_t got = 0;
      while (got < kPerIteration) {
        // SSL_read hands out at most one record at a time, up to 16 KiB, so the 64 KiB buffer is
        // not filled by one call and the loop has to add up.
        int n = SSL_read(s, in.data(), static_cast<int>(in.size()));
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
    });
    for (size_t sent = 0; sent < kPerIteration; sent += out.size())
      SSL_write(c, out.data(), static_cast<int>(out.size()));
    reader.join();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPerIteration));
  // Freeing an SSL does not close a socket given by SSL_set_fd, so both descriptors are closed by
  // hand after the contexts.
  SSL_free(c);
  SSL_free(s);
  SSL_CTX_free(cctx);
  SSL_CTX_free(sctx);
  ::close(sv[0]);
  ::close(sv[1]);
}
BENCHMARK(BM_OpenSSLTLS13Chacha)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Seal(benchmark::State& state) {
  auto s = fixedStates();
  std::vector<uint8_t> payload(static_cast<size_t>(state.range(0)), 7);
  Bytes out;
  for (auto _ : state) {
    // clear() keeps the capacity, so after the first round the buffer need not grow and sealing is
    // timed without allocation.
    out.clear();
    s.A.seal(payload, {}, 0, out);
    benchmark::DoNotOptimize(out.data());
  }
  // Only payload bytes count, so for the one-byte record the rate shows almost nothing but the
  // fixed cost of a record.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Seal)->Arg(16382)->Arg(1);

void BM_Open(benchmark::State& state) {
  // Equal keys and equal starting sequence numbers: w seals everything ahead, r opens it in the
  // same order.
  auto w = fixedStates(), r = fixedStates();
  std::vector<uint8_t> payload(static_cast<size_t>(state.range(0)), 7);
  // One record per sequence number, sealed ahead, opened in the loop.
  constexpr size_t kRecords = 4096;
  std::vector<Bytes> recs(kRecords);
  for (auto& rec : recs) w.A.seal(payload, {}, 0, rec);
  Bytes plain;
  size_t i = 0;
  for (auto _ : state) {
    if (i == kRecords) {
      state.PauseTiming();
      // Record 0 was sealed under sequence 0. Without the rewind it would be opened after the last
      // record under sequence 4096 and be refused.
      r.A.sequence = 0;
      i = 0;
      state.ResumeTiming();
    }
    auto& rec = recs[i++];
    std::span<const uint8_t, HeaderSize> header(rec.data(), HeaderSize);
    // The header has to be opened first: it yields the length of the body, and exactly that many
    // bytes after the header go to openBody.
    auto L = r.A.openHeader(header, {});
    auto p = r.A.openBody(header, std::span(rec).subspan(HeaderSize, *L), {}, plain);
    benchmark::DoNotOptimize(p);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Open)->Arg(16382)->Arg(1);

// One whole exchange: the client's flight, the node's answer (written here from the protocol), the client's
// check of the reply and both sides' traffic keys.
void BM_Handshake(benchmark::State& state) {
  // The node's long-term key is made once, outside the loop; the ephemeral keys belong to each
  // exchange and are timed.
  auto nodeStatic = NewX25519KeyPair();
  for (auto _ : state) {
    auto flight = buildFlight(nodeStatic.Public);
    std::span<const uint8_t> wire = flight->wire;
    Key32 clientEph;
    // The flight starts with the client's ephemeral public key in bytes 0 to 31, then 32 bytes
    // used as the salt below, then a record whose header begins at byte 64.
    std::memcpy(clientEph.data(), wire.data(), 32);
    auto ss = *X25519(nodeStatic.Private, clientEph);
    auto hs = derive(ss, wire.subspan(32, 32), "handshake");
    std::span<const uint8_t, HeaderSize> fh(wire.data() + 64, HeaderSize);
    // The first 64 bytes are passed along when opening both header and body, which ties the record
    // to the key and salt sent before it.
    auto L = hs.A.openHeader(fh, wire.first(64));
    Bytes plain;
    if (!L || !hs.A.openBody(fh, wire.subspan(64 + HeaderSize, *L), wire.first(64), plain))
      return state.SkipWithError("flight refused");
    std::array<uint8_t, 32> nodeRandom;
    RandomBytes(nodeRandom);
    // The reply's keys come from the node's random bytes and a hash of the client's flight, so a
    // reply made for one flight does not fit another.
    auto [rctx, rdigest] = responseContext(nodeRandom, Sha256(wire));
    auto rs = derive(ss, rdigest, "response");
    auto eph = NewX25519KeyPair();
    // The 65 bytes are one byte set to 1, the node's ephemeral public key in bytes 1 to 32, and 32
    // random bytes from 33 on.
    std::array<uint8_t, 65> payload;
    payload[0] = 1;
    std::memcpy(payload.data() + 1, eph.Public.data(), 32);
    RandomBytes(std::span(payload).subspan(33));
    Bytes reply;
    // The node opened the flight with A and seals its answer with B, the same split of directions
    // as for traffic.
    rs.B.seal(payload, rctx, 0, reply);
    auto es = *X25519(eph.Private, clientEph);
    // The static-key secret comes first and the ephemeral one second; the order is part of the
    // key, since derive sees the 64 bytes as one input.
    std::array<uint8_t, 64> ikm;
    std::memcpy(ikm.data(), ss.data(), 32);
    std::memcpy(ikm.data() + 32, es.data(), 32);
    // Salting with a hash over the digest and the reply's payload makes the traffic keys depend on
    // everything exchanged so far.
    auto nodeTraffic = derive(ikm, Sha256(rdigest, payload), "traffic");
    auto clientTraffic = finishReply(flight->pending, nodeRandom, reply);
    if (!clientTraffic) return state.SkipWithError("reply refused");
    benchmark::DoNotOptimize(nodeTraffic);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_Handshake);

}  // namespace
}  // namespace korvel::harvelin::secure

BENCHMARK_MAIN();
