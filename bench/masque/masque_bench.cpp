// IP packets of 1200 bytes written into a connect-ip tunnel on loopback, to a sink of ours on the other end: over
// HTTP/3 (HTTP datagrams) and HTTP/2 (capsules), and beside them the bare loopback UDP socket the HTTP/3 carrier
// runs on. MiB/s counts what the sink took.
// g++ 12 inlines the coroutine frame's sized delete and reports it against the frame's new.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <future>
#include <thread>

#include "korvel/common/base/base64.h"
#include "korvel/common/base/first_of.h"
#include "korvel/common/base/runtime.h"
#include "korvel/common/net/socket.h"
#include "korvel/component/ca/ca.h"
#include "korvel/component/http/server.h"
#include "korvel/component/tls/server_conn.h"
#include "korvel/transport/masque/masque.h"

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

std::string der(int (*i2d)(const EVP_PKEY*, unsigned char**), EVP_PKEY* k) {
  unsigned char* p = nullptr;
  int n = i2d(k, &p);
  std::string s(reinterpret_cast<char*>(p), size_t(n));
  OPENSSL_free(p);
  return s;
}

std::vector<uint8_t> packet() {
  std::vector<uint8_t> p(1200, 0xab);
  p[0] = 0x45, p[2] = uint8_t(p.size() >> 8), p[3] = uint8_t(p.size()), p[8] = 64, p[9] = 17;
  return p;
}

// The far end: takes the tunnel and counts the packets it carries.
struct Sink {
  std::atomic<uint64_t> bytes{0};
  std::shared_ptr<quic::Listener> ql;
  std::shared_ptr<net::Listener> tl;
  masque::KeyPtr clientKey, serverKey;
  ca::TLSConfigPtr tls;

  explicit Sink(bool h2) {
    auto pair = ca::NewRandomTLSKeyPair("p256");
    tls::ServerOptions so;
    so.certificate = *ca::X509KeyPair(pair->Certificate, pair->PrivateKey);
    so.alpn = {h2 ? "h2" : "h3"};
    so.clientAuth = tls::ClientAuthType::RequireAnyClientCert;
    EVP_PKEY* ck = EVP_EC_gen("P-256");
    clientKey = *masque::ParsePrivateKey(EncodeBase64(der(i2d_PrivateKey, ck), Base64::Std));
    EVP_PKEY_free(ck);
    BIO* b = BIO_new_mem_buf(pair->Certificate.data(), int(pair->Certificate.size()));
    X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    serverKey = *masque::ParsePublicKey(EncodeBase64(der(i2d_PUBKEY, X509_get0_pubkey(x)), Base64::Std));
    X509_free(x);
    tls = *masque::PrepareTlsConfig(clientKey, serverKey, "masque.test", false);
    http::Handler h = [this](http::ResponseWriter& w, http::ServerRequest& r) -> net::Task<void> {
      w.WriteHeader(200);
      co_await w.Flush();
      if (auto* sw = dynamic_cast<http3::StreamWriter*>(&w)) {
        for (;;) {
          auto d = co_await sw->ReceiveDatagram();
          if (!d) co_return;
          bytes += d->size() - 1;
        }
      }
      masque::CapsuleReader rd(r.Body);
      for (;;) {
        auto c = co_await rd.Next(true);
        if (!c) co_return;
        bytes += c->value.size();
      }
    };
    if (h2) {
      tl = *net::ListenTCP(HostPort(*IP::Parse("127.0.0.1"), 0));
      runtime::Spawn([](std::shared_ptr<net::Listener> l, tls::ServerOptions so, http::Handler h) -> net::Task<void> {
        for (;;) {
          auto c = co_await l->Accept();
          if (!c) co_return;
          runtime::Spawn([](net::ConnPtr raw, tls::ServerOptions so, http::Handler h) -> net::Task<void> {
            auto t = tls::Server(raw, so);
            if (co_await t->Handshake()) co_return;
            co_await http::ServeH2(t, h);
          }(*c, so, h));
        }
      }(tl, so, h));
    } else {
      quic::Config cfg;
      cfg.enableDatagrams = true;
      ql = *quic::Listener::Listen(*net::ListenUDP(HostPort(*IP::Parse("127.0.0.1"), 0)), so, cfg);
      http3::Options ho;
      ho.settings = {{http3::SettingH3Datagram, 1}};
      runtime::Spawn(http3::ServeListener(ql, h, [ho](const quic::QuicConnPtr&) { return ho; }));
    }
  }
  ~Sink() {
    if (ql) ql->Close();
    if (tl) tl->Close();
  }
};

constexpr int kBatch = 1000;

// One iteration: a batch of packets written from one task.
net::Task<Error> writeBatch(masque::IpConnPtr conn, std::vector<uint8_t> p) {
  for (int i = 0; i < kBatch; ++i) {
    auto copy = p;
    auto r = co_await conn->WritePacket(copy);
    if (!r) co_return r.error();
  }
  co_return Error();
}

// Writes batches for the benchmark's time and reports what arrived.
void run(benchmark::State& state, masque::IpConnPtr conn, Sink& sink) {
  auto p = packet();
  uint64_t sent = 0;
  for (auto _ : state) {
    if (auto e = await(writeBatch(conn, p))) return state.SkipWithError(e.Text().c_str());
    sent += p.size() * kBatch;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  state.counters["MiB/s"] = benchmark::Counter(double(sink.bytes.load()) / 1048576, benchmark::Counter::kIsRate);
  state.counters["delivered"] = double(sink.bytes.load()) / double(sent ? sent : 1);
}

void BM_ConnectIPOverHTTP3(benchmark::State& state) {
  Sink sink(false);
  quic::Config cfg;
  cfg.enableDatagrams = true;
  cfg.initialPacketSize = 1242;
  quic::ClientTLS t;
  t.config = sink.tls;
  t.serverName = "masque.test";
  t.alpn = {"h3"};
  auto pc = net::ListenUDP(HostPort(*IP::Parse("127.0.0.1"), 0));
  auto q = await(quic::QuicConn::Dial(*pc, sink.ql->Addr(), t, cfg));
  if (!q) return state.SkipWithError(q.error().Text().c_str());
  auto tun = await(masque::ConnectTunnel(Context::Background(), *q, "https://masque.test/"));
  if (!tun) return state.SkipWithError(tun.error().Text().c_str());
  run(state, tun->conn, sink);
  tun->conn->Close();
  tun->transport->Close();
}
BENCHMARK(BM_ConnectIPOverHTTP3)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_ConnectIPOverHTTP2(benchmark::State& state) {
  Sink sink(true);
  auto tc = std::make_shared<ca::TLSConfig>(*sink.tls);
  tc->NextProtos = {"h2"};
  masque::H2Transport h2;
  const HostPort addr = sink.tl->Addr();
  h2.dial = [tc, addr](ContextPtr) -> net::Task<Result<net::ConnPtr>> {
    auto raw = co_await net::DialTCP(addr);
    if (!raw) co_return Fail(raw.error());
    auto c = co_await ca::Client(*raw, tc);
    if (!c) co_return Fail(c.error());
    co_return net::ConnPtr(*c);
  };
  auto tun = await(masque::ConnectTunnelH2(Context::Background(), h2, "https://masque.test/"));
  if (!tun) return state.SkipWithError(tun.error().Text().c_str());
  run(state, tun->conn, sink);
  tun->conn->Close();
  tun->transport->Close();
}
BENCHMARK(BM_ConnectIPOverHTTP2)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The same packets on the bare loopback UDP socket, to a reader that counts them.
void BM_BareLoopbackUDP(benchmark::State& state) {
  auto rx = net::ListenUDP(HostPort(*IP::Parse("127.0.0.1"), 0));
  auto tx = net::ListenUDP(HostPort(*IP::Parse("127.0.0.1"), 0));
  auto bytes = std::make_shared<std::atomic<uint64_t>>(0);
  runtime::Spawn([](net::EnhancePacketConnPtr rx, std::shared_ptr<std::atomic<uint64_t>> bytes) -> net::Task<void> {
    std::vector<std::byte> buf(2048);
    for (;;) {
      auto got = co_await rx->ReadFrom(buf);
      if (!got) co_return;
      *bytes += got->first;
    }
  }(*rx, bytes));
  auto p = packet();
  const HostPort to = (*rx)->LocalAddr();
  auto batch = [](net::EnhancePacketConnPtr tx, std::vector<uint8_t> p, HostPort to) -> net::Task<Error> {
    for (int i = 0; i < kBatch; ++i) {
      auto w = co_await tx->WriteTo(std::as_bytes(std::span(p)), to);
      if (!w) co_return w.error();
    }
    co_return Error();
  };
  for (auto _ : state) {
    if (auto e = await(batch(*tx, p, to))) return state.SkipWithError(e.Text().c_str());
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  (*rx)->Close();
  state.counters["MiB/s"] = benchmark::Counter(double(bytes->load()) / 1048576, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BareLoopbackUDP)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
