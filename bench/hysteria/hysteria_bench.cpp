// A download on loopback measured alike through the "hysteria" outbound to the test node (plain UDP and XPlus),
// through a relayed TUIC version 5 stream and through a raw QUIC stream of the same QUIC layer; XPlus per datagram.
// Run on idle cores: taskset -c 2-14 ./korvel_hysteria_bench; HYSTERIA_BENCH_MIB sets the size (default 256),
// HYSTERIA_BENCH_MBPS the rate the node grants (default 4000 Mbit/s).
//
// Figures, g++ 12 Release (-O2), cores 2-14 of a machine shared with other builds:
//   256 MiB, load 20-27: hysteria plain 116 MiB/s, TUIC v5 stream 116-127 MiB/s, raw QUIC stream 113-114 MiB/s
//   32 MiB, load 4-5, MiB/s before / after UDP reads took queued datagrams at once and QUIC enlarged the
//   buffers of the socket under a layered one: plain 95 / 107, XPlus 7.0 / 19.2, WeChat-video 6.1 / 43.2,
//   hopping 7.2 / 45.7; before, every layered socket lost datagrams to its default receive buffer and paid a
//   round through the reactor per datagram read. XPlus stays below the others: its per-datagram cost below.
//   XPlus per datagram: obfuscate 6.2 us (100 B) and 5.6-8.4 us (1252 B), most of it the salt from the system's
//   random source; deobfuscate 0.9-1.7 us (100 B) and 3.0-3.6 us (1252 B)
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>

#include "korvel/adapter/outbound/hysteria.h"
#include "korvel/common/net/socket.h"
#include "korvel/transport/hysteria/obfs/obfs.h"
#include "korvel/transport/tuic/server.h"
#include "tests/support/await.h"
#include "tests/support/hysteria_node.h"

namespace {

using namespace korvel;
using namespace std::chrono_literals;

uint64_t envOr(const char* name, uint64_t def) {
  const char* e = std::getenv(name);
  uint64_t v = e ? std::strtoull(e, nullptr, 10) : 0;
  return v ? v : def;
}
const uint64_t kSize = envOr("HYSTERIA_BENCH_MIB", 256) << 20;
const uint64_t kGrant = envOr("HYSTERIA_BENCH_MBPS", 4000) * 125000;

net::Task<void> writeAll(net::ConnPtr c, uint64_t n) {
  std::vector<std::byte> buf(64 * 1024, std::byte{0x5a});
  while (n > 0) {
    size_t k = size_t(std::min<uint64_t>(n, buf.size()));
    if (!co_await c->Write(std::span(buf).first(k))) break;
    n -= k;
  }
  c->CloseWrite();
}

net::Task<uint64_t> readAll(net::ConnPtr c) {
  std::vector<std::byte> buf(64 * 1024);
  uint64_t got = 0;
  for (;;) {
    auto r = co_await c->Read(buf);
    if (!r) co_return got;
    got += *r;
  }
}

void report(benchmark::State& state, double seconds, uint64_t got) {
  if (got != kSize) state.SkipWithError("short download");
  state.SetIterationTime(seconds);
  state.counters["MiB_per_s"] = double(kSize) / (1 << 20) / seconds;
  state.SetBytesProcessed(int64_t(kSize));
}

// A loopback TCP source that sends kSize bytes to everyone who connects.
net::ListenerPtr source() {
  auto l = *net::ListenTCP(HostPort(IP::V4(127, 0, 0, 1), 0));
  runtime::Spawn([](net::ListenerPtr l) -> net::Task<void> {
    for (;;) {
      auto c = co_await l->Accept();
      if (!c) co_return;
      runtime::Spawn(writeAll(*c, kSize));
    }
  }(l));
  return l;
}

void hysteriaDownload(benchmark::State& state, const std::string& obfs, bool wechat = false, bool hop = false) {
  auto src = source();
  testsupport::hynode::Node node({.grant = kGrant,
                                  .obfs = obfs,
                                  .wechat = wechat,
                                  .ports = hop ? 3 : 1,
                                  .direct = obfs.empty() && !wechat && !hop});
  outbound::HysteriaOption o;
  o.Name = "bench";
  o.Server = "127.0.0.1";
  o.Port = node.Port();
  o.Up = "10000";
  o.Down = "10000";
  o.AuthString = "secret";
  o.SNI = "localhost";
  o.Fingerprint = testsupport::hynode::NodeFingerprint();
  o.Obfs = obfs;
  if (wechat) o.Protocol = "wechat-video";
  if (hop) {
    o.Ports = node.PortSet();
    o.HopInterval = 1;
  }
  auto h = *outbound::NewHysteria(o);
  auto m = std::make_shared<constant::Metadata>();
  m->DstIP = IP::V4(127, 0, 0, 1);
  m->DstPort = src->Addr().Port();
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto c = testsupport::await(h->DialContext(Context::Background(), m));
    uint64_t got = c ? testsupport::await(readAll(*c)) : 0;
    if (c) (*c)->Close();
    report(state, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), got);
  }
  h->Close();
  src->Close();
}

void BM_HysteriaPlain(benchmark::State& state) { hysteriaDownload(state, ""); }
void BM_HysteriaXPlus(benchmark::State& state) { hysteriaDownload(state, "bench obfs key"); }
// The WeChat-video header alone: a layered socket on both sides without XPlus.
void BM_HysteriaWeChat(benchmark::State& state) { hysteriaDownload(state, "", true); }
// A port set of three, a hop every second, no XPlus.
void BM_HysteriaHop(benchmark::State& state) { hysteriaDownload(state, "", false, true); }

quic::ClientTLS clientTLS(std::string alpn) {
  auto trust = std::make_shared<ca::TLSConfig>();
  trust->InsecureSkipVerify = true;
  quic::ClientTLS t;
  t.config = trust;
  t.serverName = "localhost";
  t.alpn = {std::move(alpn)};
  return t;
}

ca::KeyPairPtr pair() {
  static auto kp = *ca::X509KeyPair(testsupport::hynode::nodeCert().CertPEM(), testsupport::hynode::nodeCert().KeyPEM());
  return kp;
}

void BM_TuicStream(benchmark::State& state) {
  const utils::UUID user = utils::UUIDMap("5e0b2a51-7c36-4f4e-9a0d-3f1b8c2d4e6f");
  tuic::ServerOption so;
  so.Tls.certificate = pair();
  so.Tls.alpn = {"h3"};
  so.Users[user.bytes] = "pw";
  so.HandleTcp = [](net::ConnPtr c, tuic::v5::Bytes, std::string) -> net::Task<Error> {
    runtime::Spawn(writeAll(c, kSize));
    co_return Error();
  };
  auto spc = net::ListenUDP(HostPort(IP::V4(127, 0, 0, 1), 0));
  auto srv = *tuic::Server::NewServer(std::move(so), *spc);
  runtime::Spawn([](std::shared_ptr<tuic::Server> s) -> net::Task<void> { co_await s->Serve(); }(srv));
  tuic::v5::ClientOption opt;
  opt.Uuid = user;
  opt.Password = "pw";
  HostPort addr = srv->Addr();
  auto client = tuic::v5::NewClient(opt, false, [addr](ContextPtr) -> net::Task<Result<quic::QuicConnPtr>> {
    auto pc = net::ListenUDP(HostPort(IP::V4(127, 0, 0, 1), 0));
    if (!pc) co_return Fail(pc.error());
    quic::Config cfg;
    cfg.enableDatagrams = true;
    co_return co_await quic::QuicConn::Dial(*pc, addr, clientTLS("h3"), cfg);
  });
  constant::Metadata m;
  m.Host = "download.test";
  m.DstPort = 80;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto c = testsupport::await(client->DialContext(Context::Background(), m));
    uint64_t got = c ? testsupport::await(readAll(*c)) : 0;
    if (c) (*c)->Close();
    report(state, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), got);
  }
  client.reset();
  srv->Close();
}

void BM_RawQuicStream(benchmark::State& state) {
  auto pc = net::ListenUDP(HostPort(IP::V4(127, 0, 0, 1), 0));
  tls::ServerOptions so;
  so.certificate = pair();
  so.alpn = {"h3"};
  auto l = *quic::Listener::Listen(*pc, so, {});
  runtime::Spawn([](std::shared_ptr<quic::Listener> l) -> net::Task<void> {
    for (;;) {
      auto c = co_await l->Accept();
      if (!c) co_return;
      runtime::Spawn([](quic::QuicConnPtr c) -> net::Task<void> {
        for (;;) {
          auto s = co_await c->AcceptStream();
          if (!s) co_return;
          runtime::Spawn(writeAll(*s, kSize));
        }
      }(*c));
    }
  }(l));
  auto upc = net::ListenUDP(HostPort(IP::V4(127, 0, 0, 1), 0));
  auto c = *testsupport::await(quic::QuicConn::Dial(*upc, l->Addr(), clientTLS("h3"), {}));
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto s = *c->OpenStream();
    uint8_t one[1] = {1};
    testsupport::await(s->Write(std::as_bytes(std::span(one))));
    uint64_t got = testsupport::await(readAll(s));
    report(state, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), got);
  }
  c->CloseWithError(0, "");
  l->Close();
}

void BM_XPlusObfuscate(benchmark::State& state) {
  hysteria::obfs::XPlusObfuscator x(std::vector<uint8_t>{'k', 'e', 'y'});
  std::vector<uint8_t> in(size_t(state.range(0)), 7), out(in.size() + 16);
  for (auto _ : state) benchmark::DoNotOptimize(x.Obfuscate(in, out));
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_XPlusDeobfuscate(benchmark::State& state) {
  hysteria::obfs::XPlusObfuscator x(std::vector<uint8_t>{'k', 'e', 'y'});
  std::vector<uint8_t> in(size_t(state.range(0)), 7), sealed(in.size() + 16), out(in.size());
  x.Obfuscate(in, sealed);
  for (auto _ : state) benchmark::DoNotOptimize(x.Deobfuscate(sealed, out));
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

BENCHMARK(BM_HysteriaPlain)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_HysteriaXPlus)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_HysteriaWeChat)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_HysteriaHop)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_TuicStream)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RawQuicStream)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_XPlusObfuscate)->Arg(100)->Arg(1252);
BENCHMARK(BM_XPlusDeobfuscate)->Arg(100)->Arg(1252);

}  // namespace

BENCHMARK_MAIN();
