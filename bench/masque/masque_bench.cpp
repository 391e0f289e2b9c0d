// IPv4/UDP packets of 1200 bytes into the TUN of a namespace this benchmark makes, counted by a UDP socket inside
// it: through a connect-ip tunnel to the tests' double over HTTP/3 (HTTP datagrams) and over HTTP/2 (capsules),
// the double writing them into the TUN, and beside them written straight into the same TUN. MiB/s counts what
// the namespace's socket took (whole packets). Needs root for the namespace.
//
// Figures, g++ 12 Release (-O2), cores 2-14 of a machine shared with other builds (load 17-19), two runs, MiB/s
// the namespace took: over HTTP/3 to the double 1.2-2.7 (1-2 % of what was written: datagrams have no flow
// control, and most are dropped on the way to the double, which takes them one at a time), over HTTP/2 1.7-2.6
// (all delivered: the writer waits for the stream), straight into the TUN 144-229 (72-90 % delivered).

#include <benchmark/benchmark.h>
#include <net/if.h>  // before the double's <linux/if.h>, which then leaves its names alone
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <thread>

#include "korvel/common/base/runtime.h"
#include "korvel/common/net/socket.h"
#include "korvel/transport/masque/masque.h"
#include "korvel/transport/masque/packets.h"
#include "tests/korvel/transport/masque/double.h"

using namespace korvel;

namespace {

template <class T>
T await(net::Task<T> t) {
  std::promise<T> p;
  auto f = p.get_future();
  runtime::Spawn([](net::Task<T> t, std::promise<T>* p) -> net::Task<void> { p->set_value(co_await std::move(t)); }(
      std::move(t), &p));
  return f.get();
}

constexpr size_t kPacket = 1200;
constexpr uint16_t kSinkPort = 9000;
constexpr int kBatch = 1000;

// From the tunnel's address to the namespace's socket.
std::vector<uint8_t> packet() {
  std::vector<uint8_t> p(kPacket, 0xab);
  const uint8_t ip[20] = {0x45, 0, uint8_t(kPacket >> 8), uint8_t(kPacket), 0, 0, 0x40, 0, 64, 17, 0, 0,
                          10, 7, 0, 2, 10, 7, 0, 1};
  std::copy(std::begin(ip), std::end(ip), p.begin());
  const uint16_t sum = masque::ipv4HeaderChecksum(masque::View(p.data(), 20));
  p[10] = uint8_t(sum >> 8), p[11] = uint8_t(sum);
  const size_t udp = kPacket - 20;
  const uint8_t u[8] = {0x9c, 0x40, uint8_t(kSinkPort >> 8), uint8_t(kSinkPort), uint8_t(udp >> 8), uint8_t(udp), 0, 0};
  std::copy(std::begin(u), std::end(u), p.begin() + 20);
  return p;
}

// The namespace with its TUN and a UDP socket inside that counts the bytes of the packets it takes.
struct Site {
  masquetest::TunNamespace tun{"b", "10.7.0.1", "10.7.0.2"};
  std::atomic<uint64_t> bytes{0};
  std::atomic<bool> stop{false};
  std::thread counter;

  Site() {
    if (!tun.Ready()) return;
    tun.Record(false);
    std::promise<bool> bound;
    auto ready = bound.get_future();
    counter = std::thread([this, &bound] {
      int ns = ::open(("/run/netns/" + tun.Namespace()).c_str(), O_RDONLY | O_CLOEXEC);
      int fd = -1;
      if (ns >= 0 && ::setns(ns, CLONE_NEWNET) == 0) fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (ns >= 0) ::close(ns);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(kSinkPort);
      a.sin_addr.s_addr = htonl(0x0a070001);
      int buf = 8 << 20;
      if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof buf);
      const bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      bound.set_value(ok);
      if (!ok) return;
      std::vector<uint8_t> b(65536);
      while (!stop) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        ssize_t n = ::recv(fd, b.data(), b.size(), 0);
        if (n > 0) bytes += uint64_t(n) + 28;
      }
      ::close(fd);
    });
    ok = ready.get();
  }
  ~Site() {
    stop = true;
    if (counter.joinable()) counter.join();
  }
  bool ok = false;
};

Site& site() {
  static Site s;
  return s;
}

// Runs batches for the benchmark's time; what the namespace took meanwhile is the rate.
template <class Batch>
void measure(benchmark::State& state, Batch batch) {
  auto& s = site();
  const uint64_t before = s.bytes.load();
  uint64_t sent = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (auto e = batch()) return state.SkipWithError(e.Text().c_str());
    sent += kPacket * kBatch;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Stragglers still on their way are not the loop's.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const uint64_t got = s.bytes.load() - before;
  state.counters["MiB_per_s"] = double(got) / 1048576 / seconds;
  state.counters["delivered"] = double(got) / double(sent ? sent : 1);
}

net::Task<Error> writeBatch(masque::IpConnPtr conn, std::vector<uint8_t> p) {
  for (int i = 0; i < kBatch; ++i) {
    auto copy = p;
    auto r = co_await conn->WritePacket(copy);
    if (!r) co_return r.error();
  }
  co_return Error();
}

ca::TLSConfigPtr clientTLS(const masquetest::Double& d) {
  static const auto client = masquetest::EcKey::Make();
  auto key = *masque::ParsePrivateKey(client.privateB64);
  return *masque::PrepareTlsConfig(key, *masque::ParsePublicKey(d.PublicKey()), "masque.test", false);
}

masquetest::Double::Options doubleOptions(bool h2) {
  masquetest::Double::Options o;
  o.h2 = h2;
  return o;
}

void BM_MasqueHTTP3ToDouble(benchmark::State& state) {
  if (!site().ok) return state.SkipWithError("network namespaces are not available");
  masquetest::Double d(site().tun, doubleOptions(false));
  quic::Config cfg;
  cfg.enableDatagrams = true;
  quic::ClientTLS t;
  t.config = clientTLS(d);
  t.serverName = "masque.test";
  t.alpn = {"h3"};
  auto pc = net::ListenUDP(HostPort(*IP::Parse("127.0.0.1"), 0));
  auto q = await(quic::QuicConn::Dial(*pc, HostPort(*IP::Parse("127.0.0.1"), d.Port()), t, cfg));
  if (!q) return state.SkipWithError(q.error().Text().c_str());
  auto tun = await(masque::ConnectTunnel(Context::Background(), *q, "https://masque.test/"));
  if (!tun) return state.SkipWithError(tun.error().Text().c_str());
  auto conn = tun->conn;
  measure(state, [&] { return await(writeBatch(conn, packet())); });
  tun->conn->Close();
  tun->transport->Close();
}
BENCHMARK(BM_MasqueHTTP3ToDouble)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_MasqueHTTP2ToDouble(benchmark::State& state) {
  if (!site().ok) return state.SkipWithError("network namespaces are not available");
  masquetest::Double d(site().tun, doubleOptions(true));
  auto tc = std::make_shared<ca::TLSConfig>(*clientTLS(d));
  tc->NextProtos = {"h2"};
  masque::H2Transport h2;
  const HostPort addr(*IP::Parse("127.0.0.1"), d.Port());
  h2.dial = [tc, addr](ContextPtr) -> net::Task<Result<net::ConnPtr>> {
    auto raw = co_await net::DialTCP(addr);
    if (!raw) co_return Fail(raw.error());
    auto c = co_await ca::Client(*raw, tc);
    if (!c) co_return Fail(c.error());
    co_return net::ConnPtr(*c);
  };
  auto tun = await(masque::ConnectTunnelH2(Context::Background(), h2, "https://masque.test/"));
  if (!tun) return state.SkipWithError(tun.error().Text().c_str());
  auto conn = tun->conn;
  measure(state, [&] { return await(writeBatch(conn, packet())); });
  tun->conn->Close();
  tun->transport->Close();
}
BENCHMARK(BM_MasqueHTTP2ToDouble)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same packets written straight into the TUN, as the double writes them.
void BM_BareTUN(benchmark::State& state) {
  if (!site().ok) return state.SkipWithError("network namespaces are not available");
  const auto p = packet();
  measure(state, [&] {
    for (int i = 0; i < kBatch; ++i) site().tun.Inject(p);
    return Error();
  });
}
BENCHMARK(BM_BareTUN)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
