// A download over one stream on loopback, measured alike through a relayed TUIC version 5 stream (own client,
// own server, the server end writing the bytes) and through a raw QUIC stream of the same QUIC layer; UDP
// round trips per second through a native-mode association; fragment reassembly per second.
// Run on idle cores: taskset -c 2-14 ./korvel_tuic_bench; TUIC_BENCH_MIB sets the download size (default 256).
//
// Figures, 256 MiB, g++ 12 Release build, cores 2-14 of a machine shared with other builds (load 5-8):
//   relayed v5 stream       283-287 MiB/s     raw QUIC stream        287-320 MiB/s
//   UDP round trips, native mode: 100 B 1.5k/s, 1200 B 1.3k/s, 2500 B (three fragments each way) 0.9k/s
//   reassembly: 4.8 M fragments/s (three per payload)
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "korvel/common/base/first_of.h"
#include "korvel/common/net/socket.h"
#include "korvel/transport/tuic/server.h"
#include "tests/support/await.h"
#include "tests/support/test_certs.h"

namespace {

using namespace korvel;
using namespace std::chrono_literals;

// An unset variable, text that strtoull can't read and a plain 0 all give 0 and fall back to 256.
// The shift by 20 turns MiB into bytes, so the default is 268,435,456.
const uint64_t kSize = [] {
  const char* e = std::getenv("TUIC_BENCH_MIB");
  uint64_t mib = e ? std::strtoull(e, nullptr, 10) : 0;
  return (mib ? mib : 256) << 20;
}();

const utils::UUID kUser = utils::UUIDMap("5e0b2a51-7c36-4f4e-9a0d-3f1b8c2d4e6f");

// The static local makes the certificate once, on first use, and the TUIC and raw QUIC servers
// then share it. The result is null if the PEM pair doesn't load.
ca::KeyPairPtr pair() {
  static ca::KeyPairPtr p = [] {
    testsupport::TestCert c = testsupport::MakeCert("localhost", nullptr, false, -1, 1);
    auto kp = ca::X509KeyPair(c.CertPEM(), c.KeyPEM());
    return kp ? *kp : nullptr;
  }();
  return p;
}

// Sends n bytes in 64 KiB pieces, 4096 of them for 256 MiB, with a shorter last piece if n isn't a
// multiple. A failed write also leads to CloseWrite, so the reader gets a short count instead of
// waiting on. Holding the ConnPtr by value keeps the connection alive while this runs as a spawned
// task.
net::Task<void> writeAll(net::ConnPtr c, uint64_t n) {
  std::vector<std::byte> buf(64 * 1024, std::byte{0x5a});
  while (n > 0) {
    size_t k = size_t(std::min<uint64_t>(n, buf.size()));
    if (!co_await c->Write(std::span(buf).first(k))) break;
    n -= k;
  }
  c->CloseWrite();
}

// Every read error counts as the end of the stream, so a broken transfer shows only as a count
// that is too small. That is why report() compares it with kSize.
net::Task<uint64_t> readAll(net::ConnPtr c) {
  std::vector<std::byte> buf(64 * 1024);
  uint64_t got = 0;
  for (;;) {
    auto r = co_await c->Read(buf);
    if (!r) co_return got;
    got += *r;
  }
}

// The server certificate is generated at run time, so the client skips verification. The ALPN
// value has to match the one both servers offer, or the handshake fails.
quic::ClientTLS clientTLS() {
  auto trust = std::make_shared<ca::TLSConfig>();
  trust->InsecureSkipVerify = true;
  quic::ClientTLS t;
  t.config = trust;
  t.serverName = "localhost";
  t.alpn = {"h3"};
  return t;
}

std::shared_ptr<tuic::Server> tuicServer() {
  tuic::ServerOption o;
  o.Tls.certificate = pair();
  o.Tls.alpn = {"h3"};
  o.Users[kUser.bytes] = "pw";
  // Ignores the requested destination and answers with the download itself. The writer is spawned,
  // so the handler returns at once while the bytes are still going out.
  o.HandleTcp = [](net::ConnPtr c, tuic::v5::Bytes, std::string) -> net::Task<Error> {
    runtime::Spawn(writeAll(c, kSize));
    co_return Error();
  };
  // Echoes the payload with the requested destination as its source, so nothing is sent on to that
  // address.
  o.HandleUdp = [](tuic::v5::Bytes dst, constant::UDPPacketPtr p, tuic::UDPSource, std::string) -> net::Task<Error> {
    // Skips byte 0, takes bytes 1 to 4 as an IPv4 address and bytes 5 and 6 as a big-endian port:
    // 0 and 53 give 0 << 8 | 53 = 53. Only IPv4 destinations fit this layout, which is why the UDP
    // benchmark sends to one.
    HostPort from(IP::FromBytes(dst.data() + 1, 4), uint16_t(dst[5] << 8 | dst[6]));
    auto w = co_await p->WriteBack(p->Data(), from);
    co_return w ? Error() : w.error();
  };
  auto pc = net::ListenUDP(HostPort(*IP::Parse("127.0.0.1"), 0));
  auto s = *tuic::Server::NewServer(std::move(o), *pc);
  // The server goes in as a parameter because parameters are copied into the coroutine frame,
  // whereas captures would die with the temporary lambda.
  runtime::Spawn([](std::shared_ptr<tuic::Server> s) -> net::Task<void> { co_await s->Serve(); }(s));
  return s;
}

// Each dial binds a new UDP socket on a port the system picks.
tuic::v5::DialFunc dialTo(HostPort addr) {
  return [addr](ContextPtr) -> net::Task<Result<quic::QuicConnPtr>> {
    auto pc = net::ListenUDP(HostPort(*IP::Parse("127.0.0.1"), 0));
    if (!pc) co_return Fail(pc.error());
    quic::Config cfg;
    // Native-mode UDP travels in QUIC datagrams, so they have to be enabled on the connection.
    cfg.enableDatagrams = true;
    co_return co_await quic::QuicConn::Dial(*pc, addr, clientTLS(), cfg);
  };
}

// A short transfer marks the run as failed. The rate is worked out from kSize, not from got: 256
// MiB in 0.8 s gives 320 MiB/s.
void report(benchmark::State& state, double seconds, uint64_t got) {
  if (got != kSize) state.SkipWithError("short download");
  state.SetIterationTime(seconds);
  state.counters["MiB_per_s"] = double(kSize) / (1 << 20) / seconds;
  state.SetBytesProcessed(int64_t(kSize));
}

void BM_TuicStream(benchmark::State& state) {
  auto srv = tuicServer();
  tuic::v5::ClientOption opt;
  opt.Uuid = kUser;
  opt.Password = "pw";
  auto client = tuic::v5::NewClient(opt, false, dialTo(srv->Addr()));
  constant::Metadata m;
  m.Host = "download.test";
  m.DstPort = 80;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    // Opening the relayed stream falls inside the timed span, as does the Close below. A failed
    // dial leaves got at 0, which report() turns into an error.
    auto c = testsupport::await(client->DialContext(Context::Background(), m));
    uint64_t got = c ? testsupport::await(readAll(*c)) : 0;
    if (c) (*c)->Close();
    report(state, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), got);
  }
  client.reset();
  srv->Close();
}

// The connection is dialled before the loop, so its handshake is not timed; each iteration opens a
// new stream on it. The server end uses the same writeAll as the relayed case, which keeps the two
// figures comparable.
void BM_RawQuicStream(benchmark::State& state) {
  auto pc = net::ListenUDP(HostPort(*IP::Parse("127.0.0.1"), 0));
  tls::ServerOptions so;
  so.certificate = pair();
  so.alpn = {"h3"};
  auto l = *quic::Listener::Listen(*pc, so, {});
  runtime::Spawn([](std::shared_ptr<quic::Listener> l) -> net::Task<void> {
    for (;;) {
      auto c = co_await l->Accept();
      if (!c) co_return;
      // One task for each connection and one for each stream; the loops end when an accept fails.
      runtime::Spawn([](quic::QuicConnPtr c) -> net::Task<void> {
        for (;;) {
          auto s = co_await c->AcceptStream();
          if (!s) co_return;
          runtime::Spawn(writeAll(*s, kSize));
        }
      }(*c));
    }
  }(l));
  auto upc = net::ListenUDP(HostPort(*IP::Parse("127.0.0.1"), 0));
  auto c = *testsupport::await(quic::QuicConn::Dial(*upc, l->Addr(), clientTLS(), {}));
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto s = *c->OpenStream();
    // The peer sees the stream with its first byte.
    uint8_t one[1] = {1};
    testsupport::await(s->Write(std::as_bytes(std::span(one))));
    uint64_t got = testsupport::await(readAll(s));
    report(state, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), got);
  }
  c->CloseWithError(0, "");
  l->Close();
}

// Only one payload is in flight at a time, so the figure reflects round-trip latency rather than
// throughput.
void BM_TuicUdpRoundTrips(benchmark::State& state) {
  auto srv = tuicServer();
  tuic::v5::ClientOption opt;
  opt.Uuid = kUser;
  opt.Password = "pw";
  auto client = tuic::v5::NewClient(opt, true, dialTo(srv->Addr()));
  auto pc = *testsupport::await(client->ListenPacket(Context::Background(), constant::Metadata{}));
  HostPort to(*IP::Parse("10.0.0.1"), 53);
  // The receive buffer has to hold the largest payload registered below, 2500 bytes.
  std::vector<std::byte> payload(size_t(state.range(0)), std::byte{7}), buf(4096);
  int64_t n = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    testsupport::await(pc->WriteTo(payload, to));
    // QUIC does not resend lost datagrams, so without the timeout a single loss would block the
    // benchmark for good.
    auto r = testsupport::await(WithTimeout(pc->ReadFrom(buf), 5s));
    if (!r) {
      state.SkipWithError("lost");
      break;
    }
    ++n;
  }
  // Wall time: the benchmark thread only waits, so its CPU time says nothing here.
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  state.counters["round_trips_per_s"] = double(n) / wall;
  pc->Close();
  client.reset();
  srv->Close();
}

void BM_Feed(benchmark::State& state) {
  tuic::v5::deFragger d;
  std::vector<tuic::v5::Packet> frags(3);
  for (int i = 0; i < 3; ++i) {
    frags[i].FRAG_TOTAL = 3;
    frags[i].FRAG_ID = uint8_t(i);
    // 1170 + 1170 + 160 = 2500 bytes, the largest payload of the round-trip benchmark.
    frags[i].DATA.assign(i < 2 ? 1170 : 160, uint8_t{1});
  }
  uint16_t id = 0;
  int64_t whole = 0;
  for (auto _ : state) {
    // A new id for each payload keeps its fragments apart from those of the one before; it wraps
    // from 65535 to 0.
    ++id;
    for (auto& f : frags) {
      f.PKT_ID = id;
      auto out = d.Feed(f);
      if (out) ++whole;
      benchmark::DoNotOptimize(out);
    }
  }
  // Counts fragments, three per iteration, not whole payloads.
  state.counters["feeds_per_s"] = benchmark::Counter(double(state.iterations() * 3), benchmark::Counter::kIsRate);
  state.counters["payloads"] = double(whole);
}

// Manual time takes the seconds set in report(). The fixed count of three iterations moves 768 MiB
// at the default size.
BENCHMARK(BM_TuicStream)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawQuicStream)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TuicUdpRoundTrips)->Arg(100)->Arg(1200)->Arg(2500)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Feed);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Comes last because the benchmarks spawn their tasks on this runtime.
  runtime::Shutdown();
}
