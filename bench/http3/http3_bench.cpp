// Queries per second of DNS over HTTP/3 (gtlsserver's canned answer) and DNS over QUIC (a loopback server on our
// QUIC listener) beside DNS over HTTP/2 and DNS over TLS (loopback unbound), each thread asking one query at a
// time on a warm client; and MiB/s one way through an HTTP/3 CONNECT tunnel beside a raw QUIC stream and beside
// XHTTP (stream-one) over HTTP/3 and over cleartext HTTP/2, own client to own server on loopback.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "korvel/common/base/runtime.h"
#include "korvel/common/net/socket.h"
#include "korvel/component/ca/ca.h"
#include "korvel/dns/client.h"
#include "korvel/transport/http3/http3.h"
#include "korvel/transport/quic/quic.h"
#include "korvel/transport/xhttp/xhttp.h"
#include "tests/korvel/dns/testutil.h"
#include "tests/korvel/dns/unbound.h"
#include "tests/korvel/transport/quic/interop.h"
#include "tests/korvel/transport/quic/link.h"

namespace korvel {
namespace {

namespace asio = boost::asio;

// Each call gets a strand of its own on the shared executor and blocks the caller until the
// coroutine has ended, so benchmark threads calling it together do not queue behind one strand.
template <class T>
T sync(net::Task<T> t) {
  return asio::co_spawn(asio::make_strand(runtime::Executor()), std::move(t), asio::use_future).get();
}

// ---- DNS ----------------------------------------------------------------------------------------------------

dns::test::unboundPeer* unbound() {
  // The initialiser runs once, whatever the number of calls, and a missing program is remembered
  // as null.
  static dns::test::unboundPeer* p = [] {
    if (!dns::test::unboundPeer::Installed()) return static_cast<dns::test::unboundPeer*>(nullptr);
    auto* u = new dns::test::unboundPeer();
    // The peer's root joins the trusted certificates, so the DoT and HTTP/2 clients verify it as
    // usual and need no extra parameter.
    ca::AddCertificate(u->RootPEM());
    return u;
  }();
  return p && p->Started() ? p : nullptr;
}

// Stopped by main, which also removes its folder.
quic::interop::NgServer* gtlsServer = nullptr;

quic::interop::NgServer* gtls() {
  // One initialiser sets both pointers: the static makes it run once, and the global gives main
  // something to delete. Both stay null when the programs are absent.
  static quic::interop::NgServer* s = gtlsServer = [] {
    if (!quic::interop::havePeers()) return static_cast<quic::interop::NgServer*>(nullptr);
    auto* n = new quic::interop::NgServer("");
    dns::Msg a = dns::test::Reply(dns::test::Query("a.test", dns::TypeA), {{dns::TypeA, 60, dns::test::A("192.0.2.1")}});
    // The answer is one fixed file, so it cannot repeat a query's ID; 0 is the ID customarily used
    // for DNS over HTTPS.
    dns::SetMsgID(a, 0);
    // The file's place under htdocs is the path of the URL that dnsClient builds, /dns-query.
    n->dir.Write("htdocs/dns-query", std::string(a.begin(), a.end()));
    return n;
  }();
  return s;
}

// A DoQ server: each stream's query answered with an A record.
struct doqServer {
  std::shared_ptr<quic::Listener> l;
  doqServer() {
    // Port 0 lets the system pick a free port; Addr() reads the real one back from the listener.
    auto pc = net::ListenUDP(HostPort(*IP::Parse("127.0.0.1"), 0));
    tls::ServerOptions so;
    so.certificate = quic::testlink::PairOf(quic::testlink::cert());
    so.alpn = {"doq"};
    l = *quic::Listener::Listen(*pc, so, {});
    // Three levels of tasks follow: accept takes connections, conn takes the streams of one,
    // stream answers one query. Each is spawned, so a slow query holds up neither its connection
    // nor the listener, and each owns a handle to what it works on.
    runtime::Spawn(accept(l));
  }
  static net::Task<void> accept(std::shared_ptr<quic::Listener> l) {
    for (;;) {
      auto c = co_await l->Accept();
      if (!c) co_return;
      runtime::Spawn(conn(*c));
    }
  }
  static net::Task<void> conn(quic::QuicConnPtr c) {
    for (;;) {
      auto st = co_await c->AcceptStream();
      if (!st) co_return;
      runtime::Spawn(stream(*st));
    }
  }
  // Reads until the client ends its side, answers, then ends its own side, which tells the client
  // that the answer is complete.
  static net::Task<void> stream(quic::StreamPtr st) {
    std::string in;
    std::vector<std::byte> buf(4096);
    for (;;) {
      auto n = co_await st->Read(buf);
      if (!n) break;
      in.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    // A message starts with its length in two bytes. Anything shorter is dropped unanswered, which
    // also keeps the begin() + 2 below within the string.
    if (in.size() < 2) co_return;
    dns::Msg q(in.begin() + 2, in.end());
    dns::Msg a = dns::test::Reply(q, {{dns::TypeA, 60, dns::test::A("198.51.100.1")}});
    // The length goes out high byte first: 300 bytes give 0x01 0x2C.
    std::string out{char(a.size() >> 8), char(a.size())};
    out.append(a.begin(), a.end());
    co_await st->Write(std::as_bytes(std::span(out.data(), out.size())));
    st->CloseWrite();
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(l->Addr().Port()); }
};

// Picks the peer and the client's settings by kind; any string other than the three tested ends up
// at the DoQ server. Null means that the outside program is missing or did not start.
dns::dnsClientPtr dnsClient(const std::string& kind) {
  dns::NameServer ns;
  if (kind == "dot" || kind == "doh2") {
    auto* u = unbound();
    if (!u) return nullptr;
    ns.Net = kind == "dot" ? "tls" : "https";
    ns.Addr = kind == "dot" ? u->TLSAddr() : u->HTTPSURL();
  } else if (kind == "doh3") {
    auto* g = gtls();
    if (!g) return nullptr;
    ns.Net = "https";
    ns.Addr = "https://127.0.0.1:" + std::to_string(g->port) + "/dns-query";
    // "h3" separates this from the "doh2" case, which uses the same "https" scheme. This server's
    // certificate is not added to the trusted ones, so verification is switched off for the
    // loopback peer.
    ns.Params = {{"h3", "true"}, {"skip-cert-verify", "true"}};
  } else {
    // Never destroyed: the kernel's threads outlive the benchmark's statics.
    static doqServer* srv = new doqServer;
    ns.Net = "quic";
    ns.Addr = srv->Addr();
    ns.Params = {{"skip-cert-verify", "true"}};
  }
  // One server goes in, so the first client of the list is the one wanted.
  return dns::transform({ns}, nullptr).front();
}

// All threads of a run, and later runs of the same kind, share one client, so with eight threads
// the queries compete for its connections.
void runDNS(benchmark::State& state, const std::string& kind) {
  static std::mutex mu;
  static auto* clients = new std::map<std::string, dns::dnsClientPtr>;
  dns::dnsClientPtr c;
  {
    // The lock covers only finding or making the client, so eight threads starting together make
    // one. It is released before any query; otherwise the threads would take turns. A kind that
    // gave null is tried again on the next call.
    std::lock_guard lk(mu);
    auto& slot = (*clients)[kind];
    if (!slot) slot = dnsClient(kind);
    c = slot;
  }
  if (!c) return state.SkipWithError("peer not installed");
  auto q = *dns::NewQuery("a.test", dns::TypeA);
  // The first query may have to connect and shake hands; asking it before the loop keeps that out
  // of the time.
  if (!sync(c->ExchangeContext(Context::Background(), q))) return state.SkipWithError("warm-up query failed");
  for (auto _ : state) {
    auto r = sync(c->ExchangeContext(Context::Background(), q));
    if (!r) return state.SkipWithError(r.error().Text().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_DoT(benchmark::State& s) { runDNS(s, "dot"); }
void BM_DoH2(benchmark::State& s) { runDNS(s, "doh2"); }
void BM_DoH3(benchmark::State& s) { runDNS(s, "doh3"); }
void BM_DoQ(benchmark::State& s) { runDNS(s, "doq"); }
BENCHMARK(BM_DoT)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_DoH2)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_DoH3)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_DoQ)->Threads(1)->Threads(8)->UseRealTime();

// ---- bulk -------------------------------------------------------------------------------------------------

constexpr size_t kChunk = 64 * 1024;
// 8 MiB, 128 chunks of 64 KiB.
constexpr size_t kPerIteration = 8 << 20;

// Reads c to its end, counting.
net::Task<size_t> drain(std::shared_ptr<net::Conn> c) {
  // The end of the stream and an error both stop the loop alike; the caller tells them apart by
  // comparing the count.
  std::vector<std::byte> buf(kChunk);
  size_t n = 0;
  for (;;) {
    auto r = co_await c->Read(buf);
    if (!r) co_return n;
    n += *r;
  }
}

net::Task<bool> pour(std::shared_ptr<net::Conn> c, size_t total) {
  std::vector<std::byte> buf(kChunk, std::byte{7});
  // The last write is cut to what is left: for a total of 100 KiB the writes are 64 and 36 KiB.
  for (size_t off = 0; off < total; off += kChunk)
    if (!co_await c->Write(std::span(buf.data(), std::min(kChunk, total - off)))) co_return false;
  // Ends the sending side once everything is written. Without it a drain on the other side would
  // wait for more data forever.
  c->CloseWrite();
  co_return true;
}

// A listener and one connected client on loopback, each on its own UDP socket. Both sides get the
// same ALPN list, since the handshake needs a protocol they share, and the client trusts exactly
// the certificate the listener presents.
struct quicPair {
  std::shared_ptr<quic::Listener> l;
  quic::QuicConnPtr client;
  explicit quicPair(std::vector<std::string> alpn) {
    auto pc = net::ListenUDP(HostPort(*IP::Parse("127.0.0.1"), 0));
    tls::ServerOptions so;
    so.certificate = quic::testlink::PairOf(quic::testlink::cert());
    so.alpn = alpn;
    l = *quic::Listener::Listen(*pc, so, {});
    auto cpc = net::ListenUDP(HostPort(*IP::Parse("127.0.0.1"), 0));
    quic::ClientTLS t;
    t.config = quic::testlink::Trusting(quic::testlink::cert());
    t.serverName = "localhost";
    t.alpn = alpn;
    client = *sync(quic::QuicConn::Dial(*cpc, l->Addr(), t, {}));
  }
  ~quicPair() {
    client->CloseWithError(0, "");
    l->Close();
  }
};

void BM_RawQUICStream(benchmark::State& state) {
  quicPair p({"raw"});
  // The dial in the constructor has already finished, so this takes the server's end of that same
  // connection; it is reused by all iterations.
  auto server = sync(p.l->Accept());
  if (!server) return state.SkipWithError("no connection");
  for (auto _ : state) {
    quic::StreamPtr st = *sync(p.client->OpenStreamSync());
    // Started before AcceptStream because opening a QUIC stream sends nothing by itself: the
    // server learns of it from the first data. It also has to run beside the drain, since flow
    // control would stop a writer nobody reads from.
    auto writing = asio::co_spawn(asio::make_strand(runtime::Executor()), pour(st, kPerIteration), asio::use_future);
    auto in = *sync((*server)->AcceptStream());
    size_t n = sync(drain(in));
    // The writer is joined before the next round, so no two transfers overlap.
    writing.get();
    if (n != kPerIteration) return state.SkipWithError("short read");
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kPerIteration));
}
BENCHMARK(BM_RawQUICStream)->UseRealTime()->Unit(benchmark::kMillisecond);

// The server drains each tunnel and answers with the count.
net::Task<void> sink(http::ResponseWriter& w, http::ServerRequest& r) {
  w.WriteHeader(200);
  // The headers have to leave before the first read. The client sends data only after the response
  // to its CONNECT, so holding them back would leave both sides waiting.
  co_await w.Flush();
  std::vector<std::byte> buf(kChunk);
  for (;;)
    if (!co_await r.Body->Read(buf)) break;
}

void BM_HTTP3Tunnel(benchmark::State& state) {
  quicPair p({"h3"});
  // The listener is passed as an argument, not captured: the lambda is a temporary, while an
  // argument lives in the coroutine's own frame. A single connection is served, which carries the
  // tunnels of all iterations.
  runtime::Spawn([](std::shared_ptr<quic::Listener> l) -> net::Task<void> {
    auto c = co_await l->Accept();
    if (c) co_await http3::ServeConn(*c, sink);
  }(p.l));
  auto h = *http3::Client::New(p.client);
  for (auto _ : state) {
    http3::ConnectRequest req;
    req.authority = "bench:1";
    auto r = sync(h->Connect(Context::Background(), req));
    if (!r || !r->tunnel) return state.SkipWithError("CONNECT failed");
    if (!sync(pour(r->tunnel, kPerIteration))) return state.SkipWithError("write failed");
    // The server's side ends when sink returns, after it has read the tunnel to its end. Waiting
    // for that puts the delivery of all bytes inside the time, not just their hand-over to send
    // buffers.
    sync(drain(r->tunnel));
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kPerIteration));
}
BENCHMARK(BM_HTTP3Tunnel)->UseRealTime()->Unit(benchmark::kMillisecond);

// Copies c back to itself until its end.
net::Task<void> echo(net::ConnPtr c) {
  std::vector<std::byte> buf(kChunk);
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n || !co_await c->Write(std::span(buf.data(), *n))) break;
  }
  c->Close();
}

// Reads exactly n bytes.
net::Task<bool> readExactly(net::ConnPtr c, size_t n) {
  std::vector<std::byte> buf(kChunk);
  while (n > 0) {
    // The read is capped at what is still missing, so nothing beyond n is taken from the
    // connection. With n = 0 it succeeds without reading.
    auto r = co_await c->Read(std::span(buf.data(), std::min(kChunk, n)));
    if (!r) co_return false;
    n -= *r;
  }
  co_return true;
}

// XHTTP stream-one through the client and the server handler, echoed (bytes counted one way); h2 over loopback
// TCP, h3 over loopback QUIC.
void runXHTTP(benchmark::State& state, bool h3) {
  xhttp::Config sc;
  sc.Path = "/x";
  auto handler = *xhttp::NewServerHandler(
      sc, [](net::ConnPtr c) -> net::Task<void> { co_await echo(c); }, nullptr, {});
  // Only one of the two dial functions is filled in, by the branch for h3 or h2; the other stays
  // empty, and the ALPN list given to NewTransport matches the filled one.
  xhttp::DialQUICFunc dq;
  xhttp::DialRawFunc dr;
  std::shared_ptr<quic::Listener> ql;
  net::ListenerPtr tl;
  if (h3) {
    auto pc = net::ListenUDP(HostPort(*IP::Parse("127.0.0.1"), 0));
    tls::ServerOptions so;
    so.certificate = quic::testlink::PairOf(quic::testlink::cert());
    so.alpn = {"h3"};
    ql = *quic::Listener::Listen(*pc, so, {});
    runtime::Spawn(http3::ServeListener(ql, handler));
    HostPort to = ql->Addr();
    // The address is captured by value, because the client may dial long after this branch has
    // ended. Each dial opens a UDP socket of its own.
    dq = [to](ContextPtr, xhttp::QUICSettings) -> net::Task<Result<quic::QuicConnPtr>> {
      auto cpc = net::ListenUDP(HostPort(*IP::Parse("127.0.0.1"), 0));
      quic::ClientTLS t;
      t.config = quic::testlink::Trusting(quic::testlink::cert());
      t.serverName = "localhost";
      t.alpn = {"h3"};
      auto op = quic::QuicConn::Dial(*cpc, to, std::move(t), quic::Config{});
      co_return co_await std::move(op);
    };
  } else {
    tl = *net::ListenTCP(*HostPort::Parse("127.0.0.1:0"));
    // Accepts until the listener is closed, with a task per connection. The lambda captures
    // nothing and takes both handles as arguments, so they stay valid in the coroutine's frame.
    runtime::Spawn([](net::ListenerPtr l, http::Handler h) -> net::Task<void> {
      for (;;) {
        auto c = co_await l->Accept();
        if (!c) co_return;
        runtime::Spawn(http::ServeConn(*c, h));
      }
    }(tl, handler));
    HostPort to = tl->Addr();
    dr = [to](ContextPtr) -> net::Task<Result<net::ConnPtr>> { co_return co_await net::DialTCP(to); };
  }
  // Hands the connection back unchanged: no TLS is put around the TCP connection, so HTTP/2 runs
  // in cleartext.
  auto wrap = [](ContextPtr, net::ConnPtr c, bool) -> net::Task<Result<net::ConnPtr>> { co_return c; };
  auto cc = std::make_shared<xhttp::Config>();
  cc->Path = "x";
  cc->Mode = "stream-one";
  cc->Host = "localhost";
  xhttp::ClientOptions o;
  o.Cfg = cc;
  std::vector<std::string> alpn{h3 ? "h3" : "h2"};
  o.Upload = [dr, wrap, dq, alpn] { return xhttp::NewTransport(dr, wrap, dq, alpn, std::chrono::seconds(0)); };
  auto client = *xhttp::Client::New(std::move(o));
  for (auto _ : state) {
    auto c = sync(client->Dial(Context::Background()));
    if (!c) return state.SkipWithError(c.error().Text().c_str());
    // Writing and reading have to overlap: the server sends each piece back at once, and if nobody
    // read the echo its writes would block, then its reads, and at last this writer.
    auto writing = asio::co_spawn(asio::make_strand(runtime::Executor()), pour(*c, kPerIteration), asio::use_future);
    bool ok = sync(readExactly(*c, kPerIteration));
    // The writer is finished before Close, so the connection is not closed under a write in
    // progress.
    writing.get();
    (*c)->Close();
    if (!ok) return state.SkipWithError("short echo");
  }
  // Each byte crosses loopback twice but is counted once, so the figure can stand beside the
  // one-way tunnel and raw stream.
  state.SetBytesProcessed(int64_t(state.iterations() * kPerIteration));
  client->Close();
  if (ql) ql->Close();
  if (tl) tl->Close();
}
void BM_XHTTPOverH3(benchmark::State& s) { runXHTTP(s, true); }
void BM_XHTTPOverH2(benchmark::State& s) { runXHTTP(s, false); }
BENCHMARK(BM_XHTTPOverH3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XHTTPOverH2)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvel

// The kernel's threads are joined before the statics go.
int main(int argc, char** argv) {
  // The usual BENCHMARK_MAIN is spelled out here to have a place for the cleanup after the last
  // benchmark.
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Still null when no DNS over HTTP/3 benchmark ran or its programs are absent; deleting null
  // does nothing.
  delete korvel::gtlsServer;
  korvel::runtime::Shutdown();
  return 0;
}
