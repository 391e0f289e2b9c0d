// Packet-up posts on loopback: one session's download held open while 1 KiB posts go out one after another
// (each waits for its 200), over HTTP/2 and over HTTP/1.1 with kept-alive connections; the time per iteration is
// one post's latency, items/s the posts per second. The server drains what its connection reads.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "korvel/common/base/runtime.h"
#include "korvel/common/net/socket.h"
#include "korvel/component/http/server.h"
#include "korvel/transport/xhttp/xhttp.h"

namespace korvel::xhttp {
namespace {

// Starts the coroutine on the executor from runtime::Strand() and blocks the calling benchmark
// thread until the future is ready; an exception thrown inside the coroutine comes out of get().
template <class T>
T await(net::Task<T> t) {
  return boost::asio::co_spawn(runtime::Strand(), std::move(t), boost::asio::use_future).get();
}

// Reuses one 64 KiB buffer and discards what it holds; the loop ends at the first Read that yields
// no value.
net::Task<void> drain(net::ConnPtr c) {
  std::vector<std::byte> b(65536);
  for (;;) {
    auto n = co_await c->Read(b);
    if (!n) break;
  }
  c->Close();
}

// Each connection gets its own spawned task, so the long download does not keep the loop from
// accepting the posts' connections. A failed Accept ends the loop.
net::Task<void> acceptLoop(net::ListenerPtr l, http::Handler h) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    runtime::Spawn(http::ServeConn(*c, h));
  }
}

void BM_PacketPost(benchmark::State& state) {
  const std::string alpn = state.range(0) ? "h2" : "http/1.1";
  Config sc;
  auto handler = *NewServerHandler(sc, drain, nullptr);
  auto l = *net::ListenTCP(*HostPort::Parse("127.0.0.1:0"));
  const std::string addr = "127.0.0.1:" + std::to_string(l->Addr().Port());
  auto loop = boost::asio::co_spawn(runtime::Strand(), acceptLoop(l, handler), boost::asio::use_future);
  DialRawFunc dial = [addr](ContextPtr) -> net::Task<Result<net::ConnPtr>> {
    co_return co_await net::DialTCP(*HostPort::Parse(addr));
  };
  // Hands the TCP connection back unchanged, so no TLS runs although build() writes https URLs.
  WrapTLSFunc plain = [](ContextPtr, net::ConnPtr c, bool) -> net::Task<Result<net::ConnPtr>> { co_return c; };
  auto t = NewTransport(dial, plain, nullptr, {alpn}, std::chrono::seconds(0));
  // The download has a transport of its own, so the posts sent through t do not share a connection
  // with it.
  auto dt = NewTransport(dial, plain, nullptr, {alpn}, std::chrono::seconds(0));
  Config cc;
  cc.Host = addr;
  const std::string sid = newSessionID();
  auto build = [&](std::string method) {
    Request r;
    r.Method = std::move(method);
    r.Url = *http::URL::Parse("https://" + addr + "/");
    return r;
  };
  auto down = build("GET");
  cc.FillDownloadRequest(down, sid);
  auto resp = await(dt->RoundTrip(Context::Background(), std::move(down)));
  if (!resp || resp->StatusCode != 200) {
    state.SkipWithError("download refused");
    return;
  }
  const std::string payload(1024, 'p');
  // Numbers the packets of the session from 0: the first post carries "0", the next "1".
  uint64_t seq = 0;
  for (auto _ : state) {
    auto post = build("POST");
    cc.FillPacketRequest(post, sid, std::to_string(seq++), payload);
    auto r = await(t->RoundTrip(Context::Background(), std::move(post)));
    if (!r || r->StatusCode != 200) {
      state.SkipWithError("post failed");
      break;
    }
    (void)await(r->Body->ReadAll());
    // The body has been read to its end by now; over HTTP/1.1 a connection can carry the next post
    // only after that.
    r->Body->Close();
  }
  state.SetItemsProcessed(state.iterations());
  resp->Body->Close();
  httputils::CloseTransport(*t);
  httputils::CloseTransport(*dt);
  // Must come before the wait: closing the listener makes the pending Accept fail, which lets
  // acceptLoop return.
  l->Close();
  loop.wait();
}
// Real time, because the benchmark thread mostly sleeps in await() and its CPU time would miss the
// work.
BENCHMARK(BM_PacketPost)->Arg(1)->Arg(0)->ArgName("h2")->UseRealTime()->MinTime(2);

}  // namespace
}  // namespace korvel::xhttp

BENCHMARK_MAIN();
