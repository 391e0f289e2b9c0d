// g++ 12 inlines the coroutine frame's sized delete and reports it against the frame's new.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

// Bytes per second of one AnyTLS stream between a client and a server session over TLS 1.3 on loopback, next to
// the same TLS 1.3 connection pair (OpenSSL through the kernel's TLS client and server connections) measured the
// same way; and the in-memory pipe's hand-off of one 16 KiB chunk.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>

#include "../../tests/support/test_certs.h"
#include "korvel/adapter/inbound/listen.h"
#include "korvel/transport/anytls/session/session.h"
#include "korvel/common/base/runtime.h"
#include "korvel/common/net/deadline/pipe.h"
#include "korvel/common/net/socket.h"
#include "korvel/listener/config/tls_server.h"
#include "korvel/transport/tls/tls.h"

namespace korvel::anytls {
namespace {

constexpr size_t kChunk = 32 * 1024;
constexpr size_t kPerIteration = 64 * 1024 * 1024;

template <class T>
T await(boost::asio::awaitable<T> a) {
  return boost::asio::co_spawn(runtime::Strand(), std::move(a), boost::asio::use_future).get();
}

// Writes kPerIteration bytes on `w` while a second task reads them from `r`.
void pump(benchmark::State& state, net::ConnPtr w, net::ConnPtr r) {
  std::vector<std::byte> out(kChunk, std::byte{0x61});
  for (auto _ : state) {
    auto reader = boost::asio::co_spawn(
        runtime::Strand(),
        [r]() -> net::Task<size_t> {
          std::vector<std::byte> in(kChunk);
          size_t got = 0;
          while (got < kPerIteration) {
            auto n = co_await r->Read(in);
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
    if (!writer.get() || reader.get() != kPerIteration) state.SkipWithError("transfer failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPerIteration));
}

// A TLS 1.3 connection pair on loopback through the kernel's own TLS server and client connections.
std::pair<net::ConnPtr, net::ConnPtr> tlsPair(benchmark::State& state, std::shared_ptr<void>& keep) {
  auto cert = testsupport::MakeCert("bench", nullptr, false, -1, 2, "IP:127.0.0.1");
  auto raw = inbound::ListenContext(Context::Background(), "tcp", "127.0.0.1:0");
  if (!raw) return state.SkipWithError("listen"), std::pair<net::ConnPtr, net::ConnPtr>{};
  listener::TLSServerConfig sc;
  auto loader = ca::NewTLSKeyPairLoader(cert.CertPEM(), cert.KeyPEM());
  if (!loader) return state.SkipWithError(loader.error().Text().c_str()), std::pair<net::ConnPtr, net::ConnPtr>{};
  sc.Certificate = std::move(*loader);
  auto tl = listener::NewTLSListener(*raw, std::move(sc));
  if (!tl) return state.SkipWithError(tl.error().Text().c_str()), std::pair<net::ConnPtr, net::ConnPtr>{};
  keep = *tl;
  auto accepted = boost::asio::co_spawn(runtime::Strand(), (*tl)->Accept(), boost::asio::use_future);
  auto tcp = await(net::DialTCP((*raw)->Addr()));
  if (!tcp) return state.SkipWithError("dial"), std::pair<net::ConnPtr, net::ConnPtr>{};
  tls::TLSConfig tc;
  tc.Host = "127.0.0.1";
  tc.SkipCertVerify = true;
  // The server connection shakes hands on its first write or read: an empty write runs it beside the client's.
  auto client = boost::asio::co_spawn(runtime::Strand(), tls::StreamTLSConn(Context::Background(), *tcp, tc),
                                      boost::asio::use_future);
  auto s = accepted.get();
  if (s) (void)await((*s)->Write({}));
  auto c = client.get();
  if (!c || !s) return state.SkipWithError("handshake"), std::pair<net::ConnPtr, net::ConnPtr>{};
  return {*c, *s};
}

// One stream of a client session to a server session over that TLS pair: framing, shaping of the first
// packets, the receive loop and the pipe hand-off to the stream's reader.
void BM_AnyTLSStream(benchmark::State& state) {
  std::shared_ptr<void> keep;
  auto [c, s] = tlsPair(state, keep);
  if (!c) return;
  std::promise<session::StreamPtr> opened;
  auto srv = session::Session::NewServerSession(s, std::make_shared<padding::Holder>(),
                                                [&opened](session::StreamPtr st) -> net::Task<void> {
                                                  opened.set_value(st);
                                                  co_return;
                                                });
  runtime::Spawn(srv->Run());
  auto cli = session::Session::NewClientSession(c, std::make_shared<padding::Holder>());
  await(cli->Run());
  auto st = await(cli->OpenStream(nullptr));
  if (!st) return state.SkipWithError(st.error().Text().c_str());
  std::byte one[1] = {std::byte{1}};
  (void)await((*st)->Write(one));
  auto far = opened.get_future().get();
  std::byte got[1];
  (void)await(far->Read(got));
  pump(state, *st, far);
  cli->Close();
  srv->Close();
}
BENCHMARK(BM_AnyTLSStream)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TLS13Loopback(benchmark::State& state) {
  std::shared_ptr<void> keep;
  auto [c, s] = tlsPair(state, keep);
  if (!c) return;
  pump(state, c, s);
  c->Close();
  s->Close();
}
BENCHMARK(BM_TLS13Loopback)->Unit(benchmark::kMillisecond)->UseRealTime();

// One 16 KiB write taken by one read: the cost of a hand-off between a session's receive loop and a stream.
void BM_PipeHandoff16K(benchmark::State& state) {
  auto [w, r] = net::deadline::Pipe();
  std::vector<std::byte> out(16 * 1024, std::byte{1});
  const int64_t n = 4096;
  for (auto _ : state) {
    auto reader = boost::asio::co_spawn(
        runtime::Strand(),
        [r = r]() -> net::Task<int64_t> {
          std::vector<std::byte> in(16 * 1024);
          int64_t got = 0;
          for (int64_t i = 0; i < n; ++i) {
            auto k = co_await r->Read(in);
            if (!k) break;
            ++got;
          }
          co_return got;
        },
        boost::asio::use_future);
    auto writer = boost::asio::co_spawn(
        runtime::Strand(),
        [w = w, &out]() -> net::Task<void> {
          for (int64_t i = 0; i < n; ++i)
            if (!co_await w->Write(out)) co_return;
        },
        boost::asio::use_future);
    writer.get();
    if (reader.get() != n) state.SkipWithError("hand-off failed");
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.SetBytesProcessed(state.iterations() * n * 16 * 1024);
}
BENCHMARK(BM_PipeHandoff16K)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace korvel::anytls

BENCHMARK_MAIN();
