// The Shadowsocks ciphers on their own: seal and open of one chunk (16383 bytes, the largest the AEAD framing
// sends, and 1 KiB) per AEAD method (the engine's own among them), the keystream of each stream method at the same sizes, and one datagram
// through each method's packet connection (salt or session subkey, header and seal included). Each reports its
// heap allocations per operation: C++ ones and OpenSSL's, counted apart.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <openssl/crypto.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/support/heap_count.h"
#include "korvel/common/base/base64.h"
#include "korvel/common/base/runtime.h"
#include "korvel/transport/shadowsocks/engine/ciphers/ciphers.h"
#include "korvel/transport/shadowsocks/engine/engine.h"
#include "korvel/transport/shadowsocks/shadowaead/cipher.h"
#include "korvel/transport/shadowsocks/shadowstream/cipher.h"

namespace korvel::shadowsocks {
namespace {

// Atomic because the packet benchmarks allocate on the io thread while the main thread reads the
// count.
std::atomic<int64_t> gOpenSSLAllocs{0};

void* countedMalloc(size_t n, const char*, int) {
  gOpenSSLAllocs.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n);
}
void* countedRealloc(void* p, size_t n, const char*, int) {
  // A null pointer makes realloc a fresh allocation, so it counts; resizing an existing block does
  // not.
  if (!p) gOpenSSLAllocs.fetch_add(1, std::memory_order_relaxed);
  return std::realloc(p, n);
}
void countedFree(void* p, const char*, int) { std::free(p); }

// Before OpenSSL allocates anything.
[[maybe_unused]] const bool kCounting = CRYPTO_set_mem_functions(countedMalloc, countedRealloc, countedFree);

// Allocations per iteration over the benchmark's loop.
class allocCount {
 public:
  // Takes both counts as the starting point, so an instance belongs after the set-up and directly
  // before the loop; anything allocated between the two would be charged to the iterations.
  allocCount() : cxx_(tarvolen::bench::HeapAllocs()), ossl_(gOpenSSLAllocs.load()) {}
  // Divides the growth since construction by the iterations: 3000 allocations over 1000 iterations
  // report 3. It has to run after the loop, when the iteration count is final.
  void Report(benchmark::State& s) const {
    const double n = static_cast<double>(s.iterations());
    s.counters["allocs"] = static_cast<double>(tarvolen::bench::HeapAllocs() - cxx_) / n;
    s.counters["ossl_allocs"] = static_cast<double>(gOpenSSLAllocs.load() - ossl_) / n;
  }

 private:
  int64_t cxx_, ossl_;
};

using Bytes = std::vector<uint8_t>;

// One maker can serve several rows: the two AES-GCM entries differ only in keyLen, which sets the
// length of the key that aeadOf passes in.
struct aeadMethod {
  const char* name;
  shadowaead::AEADMaker make;
  size_t keyLen;
};
constexpr aeadMethod kAead[] = {
    {"aes-128-gcm", &shadowaead::NewAESGCM, 16},
    {"aes-256-gcm", &shadowaead::NewAESGCM, 32},
    {"aes-128-ccm", &shadowaead::NewAESCCM, 16},
    {"chacha20-ietf-poly1305", &shadowaead::NewChacha20Poly1305, 32},
    {"xchacha20-ietf-poly1305", &shadowaead::NewXChacha20Poly1305, 32},
    // The engine's own.
    {"aes-128-gcm-siv", &ciphers::NewAESGCMSIV, 16},
    {"aes-256-gcm-siv", &ciphers::NewAESGCMSIV, 32},
    {"chacha8-ietf-poly1305", &ciphers::NewChacha8Poly1305, 32},
    {"aegis-128l", &ciphers::NewAEGIS128L, 16},
    {"aegis-256", &ciphers::NewAEGIS256, 32},
    {"ascon128", &ciphers::NewAscon128, 16},
    {"ascon128a", &ciphers::NewAscon128a, 16},
    {"deoxys-ii-256-128", &ciphers::NewDeoxysII256, 32},
    {"lea-128-gcm", &ciphers::NewLEAGCM, 16},
    {"lea-256-gcm", &ciphers::NewLEAGCM, 32},
};

// Builds the cipher from a fixed key, then its AEAD for a fixed salt of the length the cipher asks
// for. Callers do this before their loop, so key set-up is not part of the seal and open figures.
// A failure aborts the whole run, as there would be nothing to measure.
shadowaead::AEADPtr aeadOf(const aeadMethod& m) {
  auto c = shadowaead::Subkey(Bytes(m.keyLen, 0x42), m.make);
  if (!c) std::abort();
  auto a = (*c)->Encrypter(Bytes((*c)->SaltSize(), 0x17));
  if (!a) std::abort();
  return std::move(*a);
}

void BM_Seal(benchmark::State& s, const aeadMethod* m, size_t size) {
  auto a = aeadOf(*m);
  // The output needs room for the tag too: with a 16-byte overhead, a 1024-byte chunk seals into
  // 1040 bytes.
  Bytes plain(size, 0x61), out(size + a->Overhead());
  // Sized for the longest nonce in the table, the 32 bytes of AEGIS-256. It stays the same over
  // the iterations, so each one repeats identical work.
  uint8_t nonce[32] = {};
  allocCount count;
  for (auto _ : s) {
    a->Seal(out.data(), nonce, plain);
    benchmark::DoNotOptimize(out.data());
  }
  count.Report(s);
  // Counts plaintext only, so the rates of methods with different overheads compare directly.
  s.SetBytesProcessed(static_cast<int64_t>(s.iterations() * size));
}

void BM_Open(benchmark::State& s, const aeadMethod* m, size_t size) {
  auto a = aeadOf(*m);
  Bytes plain(size, 0x61), sealed(size + a->Overhead()), out(size);
  uint8_t nonce[32] = {};
  // Sealed once outside the timing, with the same nonce Open gets. Opening writes to a separate
  // buffer, which leaves the sealed bytes intact for the next iteration.
  a->Seal(sealed.data(), nonce, plain);
  allocCount count;
  for (auto _ : s) {
    if (!a->Open(out.data(), nonce, sealed)) s.SkipWithError("did not open");
    benchmark::DoNotOptimize(out.data());
  }
  count.Report(s);
  s.SetBytesProcessed(static_cast<int64_t>(s.iterations() * size));
}

struct streamMethod {
  const char* name;
  Result<shadowstream::CipherPtr> (*make)(std::vector<uint8_t>);
  size_t keyLen;
};
constexpr streamMethod kStream[] = {
    {"aes-128-ctr", &shadowstream::AESCTR, 16},   {"aes-256-ctr", &shadowstream::AESCTR, 32},
    {"aes-128-cfb", &shadowstream::AESCFB, 16},   {"aes-256-cfb", &shadowstream::AESCFB, 32},
    {"chacha20-ietf", &shadowstream::Chacha20IETF, 32}, {"chacha20", &shadowstream::ChaCha20, 32},
    {"xchacha20", &shadowstream::Xchacha20, 32},  {"rc4-md5", &shadowstream::RC4MD5, 16},
};

void BM_Keystream(benchmark::State& s, const streamMethod* m, size_t size) {
  auto c = m->make(Bytes(m->keyLen, 0x42));
  if (!c) std::abort();
  // The IV is consumed once, here. The stream then runs on across iterations, and since the buffer
  // is both input and output, its content changes with each pass.
  auto st = (*c)->Encrypter(Bytes((*c)->IVSize(), 0x17));
  if (!st) std::abort();
  Bytes buf(size, 0x61);
  allocCount count;
  for (auto _ : s) {
    (*st)->XORKeyStream(buf.data(), buf.data(), size);
    benchmark::DoNotOptimize(buf.data());
  }
  count.Report(s);
  s.SetBytesProcessed(static_cast<int64_t>(s.iterations() * size));
}

// Takes every datagram and drops it.
class sinkPacketConn final : public net::PacketConn {
 public:
  // Reading ends at once with EOF; the benchmark only writes.
  net::Task<Result<std::pair<size_t, HostPort>>> ReadFrom(std::span<std::byte>) override { co_return Fail(ErrEOF()); }
  // Reports the full length as written, so the connection on top sees a success without any socket
  // cost.
  net::Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const HostPort&) override { co_return b.size(); }
  Error Close() override { return {}; }
  HostPort LocalAddr() const override { return HostPort(IP::V4(127, 0, 0, 1), 40000); }
  Error SetReadDeadline(net::Deadline) override { return {}; }
  Error SetWriteDeadline(net::Deadline) override { return {}; }
};

// Spreads the cost of spawning a coroutine and waiting on its future over 256 datagrams.
constexpr int kBatch = 256;

// Both parameters are taken by value, so the coroutine frame owns them while it runs on another
// thread. A failed write is left out of the result but does not end the batch.
net::Task<int> writeBatch(net::PacketConnPtr pc, std::vector<std::byte> payload) {
  int ok = 0;
  const HostPort to(IP::V4(127, 0, 0, 1), 53);
  for (int i = 0; i < kBatch; ++i) {
    auto r = co_await pc->WriteTo(payload, to);
    if (r) ++ok;
  }
  co_return ok;
}

// Datagrams sealed per second by the packet connection of an engine method, a batch per coroutine.
void BM_PacketWrite(benchmark::State& s, const char* name, size_t size) {
  std::string password = "bench pass";
  // The 2022 methods take a base64 key of exact length instead of a free passphrase: 16 bytes when
  // the name contains "aes-128", otherwise 32, as for 2022-blake3-chacha20-poly1305.
  if (std::string_view(name).starts_with("2022-")) {
    const size_t n = std::string_view(name).find("aes-128") != std::string_view::npos ? 16 : 32;
    password = EncodeBase64(Bytes(n, 0x42), Base64::Std);
  }
  auto m = engine::NewMethod(name, password, nullptr);
  if (!m) {
    s.SkipWithError(m.error().Text().c_str());
    return;
  }
  auto pc = (*m)->DialPacketConn(std::make_shared<sinkPacketConn>(), HostPort(IP::V4(127, 0, 0, 1), 8388));
  const std::vector<std::byte> payload(size, std::byte{0x61});
  allocCount count;
  int64_t sent = 0;
  for (auto _ : s) {
    // get() blocks until the batch is done, so batches do not overlap. The payload is copied into
    // the coroutine on each iteration, and that allocation is part of the reported count, shared
    // out over the batch.
    sent += boost::asio::co_spawn(runtime::Strand(), writeBatch(pc, payload), boost::asio::use_future).get();
  }
  const double n = static_cast<double>(s.iterations());
  count.Report(s);
  // Report divided by iterations, and one iteration is a whole batch: 512 allocations per
  // iteration become 2 per datagram.
  s.counters["allocs"] /= kBatch;
  s.counters["ossl_allocs"] /= kBatch;
  // A rate over wall time, given UseRealTime below. It uses the writes that succeeded, whereas the
  // byte count assumes that every datagram went out.
  s.counters["datagrams"] = benchmark::Counter(static_cast<double>(sent), benchmark::Counter::kIsRate);
  s.SetBytesProcessed(static_cast<int64_t>(n * kBatch * static_cast<double>(size)));
}

// Runs during static initialisation, so the benchmarks are registered before main looks for them.
// The pointers handed over stay valid because the tables have static storage and the names are
// literals.
const bool kRegistered = [] {
  for (const auto& m : kAead) {
    for (size_t size : {size_t{16383}, size_t{1024}}) {
      // Names follow operation/method/size, as in "seal/aes-128-gcm/16383", so a filter can pick
      // out one method or one size.
      benchmark::RegisterBenchmark(("seal/" + std::string(m.name) + "/" + std::to_string(size)).c_str(), BM_Seal, &m,
                                   size);
      benchmark::RegisterBenchmark(("open/" + std::string(m.name) + "/" + std::to_string(size)).c_str(), BM_Open, &m,
                                   size);
    }
  }
  for (const auto& m : kStream) {
    for (size_t size : {size_t{16383}, size_t{1024}})
      benchmark::RegisterBenchmark(("keystream/" + std::string(m.name) + "/" + std::to_string(size)).c_str(),
                                   BM_Keystream, &m, size);
  }
  for (const char* name : {"aes-128-gcm", "chacha20-ietf-poly1305", "aes-128-ctr", "aes-128-gcm-siv", "aegis-128l",
                           "2022-blake3-aes-128-gcm", "2022-blake3-chacha20-poly1305",
                           "2022-blake3-chacha8-poly1305"})
    // The seals run on the io thread: the main thread's CPU time would say nothing.
    benchmark::RegisterBenchmark(("packet_write/" + std::string(name) + "/1024").c_str(), BM_PacketWrite, name,
                                 size_t{1024})
        ->UseRealTime();
  return true;
}();

}  // namespace
}  // namespace korvel::shadowsocks

BENCHMARK_MAIN();
